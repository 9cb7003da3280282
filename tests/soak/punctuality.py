#!/usr/bin/env python3
"""Measures how punctually a busy minute starts: TASKS every-minute tasks,
each writing the time it starts (date +%s.%N) to one file, for MINUTES
minutes; prints, for each minute, how long after the minute's boundary its
first, its median and its last start came.

With --cluster MEMBERS, the daemons share the schedule through an etcd of
that many members started here on loopback, and --daemons N runs N of them
(in N folders, one starts file): each start then waited for its claim.
With --beside, one more daemon runs the same tasks on its own, without the
cluster, in the same minutes, as the baseline; each minute then shows both,
and what the cluster added to the median start.

usage: tests/soak/punctuality.py [--tasks N] [--minutes N] [--program PATH]
                                 [--cluster MEMBERS] [--daemons N] [--beside]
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
    parser.add_argument("--beside", action="store_true")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="orbilet-punctuality-")
    starts = os.path.join(folder, "starts.txt")
    alone = os.path.join(folder, "alone.txt")
    etcd = None
    procs = []
    try:
        options = []
        if args.cluster:
            from etcd_stack import Etcd
            etcd = Etcd(members=args.cluster)
            options = ["--cluster", etcd.urls(), "--cluster-name", "punctuality"]
        homes = [("d%d" % n, starts, options + (["--node", "d%d" % n] if args.cluster else []))
                 for n in range(args.daemons)]
        if args.beside:
            homes.append(("alone", alone, []))
        for name, written, flags in homes:
            home = os.path.join(folder, name)
            os.mkdir(home)
            with open(os.path.join(home, "orbilet.ini"), "w") as f:
                for i in range(args.tasks):
                    f.write("* * * * * date +%%s.%%N >> %s # %d\n" % (written, i))
            procs.append(subprocess.Popen([args.program] + flags, cwd=home, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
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
        def per_minute(path):
            minutes = collections.defaultdict(list)
            if os.path.exists(path):
                with open(path) as f:
                    for line in f:
                        stamp = float(line)
                        minutes[int(stamp // 60)].append(stamp % 60)
            return minutes

        def median(times):
            return times[len(times) // 2] * 1000

        minutes, baseline = per_minute(starts), per_minute(alone)
        print("%d every-minute tasks%s: per minute, its first, median and last start after the boundary"
              % (args.tasks, " on %d daemons sharing an etcd of %d" % (args.daemons, args.cluster)
                 if args.cluster else ""))
        for minute in sorted(minutes)[: args.minutes + 1]:
            times = sorted(minutes[minute])
            line = "  %s: %d starts, first +%.1f ms, median +%.1f ms, last +%.1f ms" % (
                time.strftime("%H:%M", time.localtime(minute * 60)), len(times), times[0] * 1000, median(times),
                times[-1] * 1000)
            if baseline.get(minute):
                base = sorted(baseline[minute])
                line += "; alone beside it: median +%.1f ms, last +%.1f ms; the cluster added %+.1f ms to the median" % (
                    median(base), base[-1] * 1000, median(times) - median(base))
            print(line)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
