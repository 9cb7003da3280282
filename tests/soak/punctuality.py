#!/usr/bin/env python3
"""Measures how punctually a busy minute starts: TASKS every-minute tasks,
each writing the time it starts (date +%s.%N) to one file, for MINUTES
minutes; prints, for each minute, how long after the minute's boundary its
first and its last start came.

usage: tests/soak/punctuality.py [--tasks N] [--minutes N] [--program PATH]
  natively, build/native/orbilet by default.
"""

import argparse
import collections
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=200)
    parser.add_argument("--minutes", type=int, default=4)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/orbilet"))
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="orbilet-punctuality-")
    try:
        with open(os.path.join(folder, "orbilet.ini"), "w") as f:
            for i in range(args.tasks):
                f.write("* * * * * date +%%s.%%N >> starts.txt # %d\n" % i)
        proc = subprocess.Popen([args.program], cwd=folder, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # Whole minutes after the first boundary, and a few seconds for
            # the last batch to end.
            time.sleep(60 - time.time() % 60 + 60 * args.minutes + 5)
        finally:
            proc.kill()
            proc.wait()
        minutes = collections.defaultdict(list)
        with open(os.path.join(folder, "starts.txt")) as f:
            for line in f:
                stamp = float(line)
                minutes[int(stamp // 60)].append(stamp % 60)
        print("%d every-minute tasks: per minute, its first and last start after the boundary" % args.tasks)
        for minute in sorted(minutes)[: args.minutes + 1]:
            starts = minutes[minute]
            print("  %s: %d starts, first +%.0f ms, last +%.0f ms"
                  % (time.strftime("%H:%M", time.localtime(minute * 60)), len(starts),
                     min(starts) * 1000, max(starts) * 1000))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
