#!/usr/bin/env python3
"""Measures how punctually a busy minute starts: TASKS every-minute tasks,
each writing the time it starts (date +%s.%N) to one file, for MINUTES
minutes; prints, for each minute, how long after the minute's boundary its
first, its median and its last start came.

With --cluster MEMBERS, the daemons share the schedule through an etcd of
that many members started here on loopback, and --daemons N runs N of them
(in N folders, one starts file): each start then waited for its claim.

usage: tests/soak/punctuality.py [--tasks N] [--minutes N] [--program PATH]
                                 [--cluster MEMBERS] [--daemons N]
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=200)
    parser.add_argument("--minutes", type=int, default=4)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/orbilet"))
    parser.add_argument("--cluster", type=int, default=0)
    parser.add_argument("--daemons", type=int, default=1)
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="orbilet-punctuality-")
    starts = os.path.join(folder, "starts.txt")
    etcd = None
    procs = []
    try:
        options = []
        if args.cluster:
            from etcd_stack import Etcd
            etcd = Etcd(members=args.cluster)
            options = ["--cluster", etcd.urls(), "--cluster-name", "punctuality"]
        for n in range(args.daemons):
            home = os.path.join(folder, "d%d" % n)
            os.mkdir(home)
            with open(os.path.join(home, "orbilet.ini"), "w") as f:
                for i in range(args.tasks):
                    f.write("* * * * * date +%%s.%%N >> %s # %d\n" % (starts, i))
            procs.append(subprocess.Popen([args.program] + options + (["--node", "d%d" % n] if args.cluster else []), cwd=home,
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        # Whole minutes after the first boundary, and a few seconds for the
        # last batch to end.
        time.sleep(60 - time.time() % 60 + 60 * args.minutes + 5)
    finally:
        for proc in procs:
            proc.kill()
            proc.wait()
        if etcd:
            etcd.stop()
    try:
        minutes = collections.defaultdict(list)
        with open(starts) as f:
            for line in f:
                stamp = float(line)
                minutes[int(stamp // 60)].append(stamp % 60)
        print("%d every-minute tasks%s: per minute, its first, median and last start after the boundary"
              % (args.tasks, " on %d daemons sharing an etcd of %d" % (args.daemons, args.cluster)
                 if args.cluster else ""))
        for minute in sorted(minutes)[: args.minutes + 1]:
            times = sorted(minutes[minute])
            print("  %s: %d starts, first +%.1f ms, median +%.1f ms, last +%.1f ms"
                  % (time.strftime("%H:%M", time.localtime(minute * 60)), len(times),
                     times[0] * 1000, times[len(times) // 2] * 1000, times[-1] * 1000))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
