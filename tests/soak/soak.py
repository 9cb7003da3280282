#!/usr/bin/env python3
"""One-hour soak of the daemon (natively): 50 tasks every minute and a reload
every 10 seconds.

usage: tests/soak/soak.py [DAEMON] [--minutes N] [--tasks N] [--csv FILE] [--log FILE]
       (DAEMON defaults to build/native/orbilet)

The task file holds N tasks "* * * * * echo soak-K"; it is rewritten every
10 seconds at seconds 5, 15, ..., 55 of the minute, with a changing comment,
so that every write reloads. Reloads stay clear of second 0: a runner started
just after a minute boundary gives its entries their first activation strictly
after its start, so a reload that straddles the boundary would skip that
minute's run on purpose, and the count below would call it missed.

Every half minute (second 30, when the runs of second 0 are over) it samples
the daemon's open descriptors (/proc/PID/fd), threads and resident memory
(/proc/PID/status). At the end it checks:
  - every task ran exactly once in every whole minute between the first load
    and the end ("Executing: echo soak-K" counted per minute of its header),
    and every run printed its one output line whole;
  - every write reloaded, and every reload ended with "Successfully loaded N
    tasks." (the daemon starts without the file, so the first load is a
    reload too);
  - descriptors and threads at the end equal those of the first sample, and
    resident memory grew by less than 1 MiB (the first sample is taken after
    the first minute's runs, when the allocator has its working set).
Prints the figures and exits non-zero on any failure.
"""

import argparse
import collections
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import proc_stats  # noqa: E402

HEADER = re.compile(rb"^(\d{4,}/\d\d/\d\d \d\d:\d\d):(\d\d) ")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon", nargs="?", default=os.path.join(here, "../../build/native/orbilet"))
    parser.add_argument("--minutes", type=int, default=60)
    parser.add_argument("--tasks", type=int, default=50)
    parser.add_argument("--csv", help="write the samples here")
    parser.add_argument("--log", help="write the daemon's log here")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="orbilet-soak-")
    # A copy, so that rebuilding during the soak leaves it alone.
    daemon = os.path.join(work, "orbilet")
    shutil.copy(args.daemon, daemon)
    tasks = "".join("* * * * * echo soak-%02d\n" % k for k in range(args.tasks))
    task_file = os.path.join(work, "orbilet.ini")

    def write_tasks(serial):
        with open(task_file, "w") as f:
            f.write("# write %d\n" % serial + tasks)

    lines = []
    proc = subprocess.Popen([daemon], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, start_new_session=True)
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
    reader.start()
    samples = []
    writes = 0
    try:
        time.sleep(1)
        write_tasks(writes)
        writes += 1
        time.sleep(1)
        # Whole minutes only: from the first one after the first load.
        first_minute = int(time.time() // 60) + 1
        end = (first_minute + args.minutes) * 60
        # Writes at seconds 5, 15, ..., 55 of every minute; a sample at 30.
        events = sorted(
            [(m * 60 + s, "write") for m in range(first_minute - 1, first_minute + args.minutes)
             for s in range(5, 60, 10)] +
            [(m * 60 + 30, "sample") for m in range(first_minute, first_minute + args.minutes)])
        for at, kind in events:
            if at <= time.time() or at >= end:
                continue
            time.sleep(at - time.time())
            if proc.poll() is not None:
                raise SystemExit("the daemon ended: status %s" % proc.returncode)
            if kind == "write":
                write_tasks(writes)
                writes += 1
            else:
                samples.append((time.time(),) + proc_stats(proc.pid))
        time.sleep(max(0, end - time.time()))
        time.sleep(5)  # the last minute's runs and their output
        alive = proc.poll() is None
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        reader.join(10)

    if args.log:
        with open(args.log, "wb") as f:
            f.writelines(lines)
    # Runs per minute and task.
    executing = re.compile(rb"^Executing: echo (soak-\d\d)$")
    output = re.compile(rb"^Output for echo (soak-\d\d): (.*)$")
    runs = collections.Counter()
    outputs = collections.Counter()
    reloads = loaded = 0
    bad_output = []
    minutes_seen = set()
    for raw in lines:
        m = HEADER.match(raw)
        if not m:
            # The log's own line end after an output that ended in one.
            if raw != b"\n":
                bad_output.append(raw)
            continue
        text = raw[m.end():].rstrip(b"\n")
        if text == b"orbilet.ini changed! Reloading tasks...":
            reloads += 1
        elif text == b"Successfully loaded %d tasks." % args.tasks:
            loaded += 1
        elif executing.match(text):
            minute = time.mktime(time.strptime(m.group(1).decode(), "%Y/%m/%d %H:%M")) // 60
            runs[(int(minute), executing.match(text).group(1))] += 1
            minutes_seen.add(int(minute))
        elif output.match(text):
            o = output.match(text)
            outputs[o.group(1)] += 1
            if o.group(2) != o.group(1):
                bad_output.append(raw)
    names = [b"soak-%02d" % k for k in range(args.tasks)]
    whole = range(first_minute, first_minute + args.minutes)
    expected = args.tasks * len(whole)
    counted = sum(runs[(m, n)] for m in whole for n in names)
    missed = [(m, n) for m in whole for n in names if runs[(m, n)] == 0]
    doubled = [(m, n) for (m, n), c in runs.items() if c > 1]
    failures = []
    if not alive:
        failures.append("the daemon ended before the soak did")
    if missed:
        failures.append("%d runs missed, first %s" % (len(missed), missed[:5]))
    if doubled:
        failures.append("%d runs doubled, first %s" % (len(doubled), doubled[:5]))
    if sum(outputs.values()) != sum(runs.values()):
        failures.append("%d output lines for %d runs" % (sum(outputs.values()), sum(runs.values())))
    if bad_output:
        failures.append("%d broken lines, first %r" % (len(bad_output), bad_output[:3]))
    if loaded != reloads or reloads < writes:
        failures.append("%d loads ended for %d reloads of %d writes" % (loaded, reloads, writes))
    if args.csv:
        with open(args.csv, "w") as f:
            f.write("time,fds,threads,rss_kib\n")
            for s in samples:
                f.write("%d,%d,%d,%d\n" % s)
    print("minutes %d, tasks %d, file writes %d, reloads %d, loads ended %d" % (
        args.minutes, args.tasks, writes, reloads, loaded))
    print("runs counted %d of %d expected in whole minutes; %d in all; output lines %d" % (
        counted, expected, sum(runs.values()), sum(outputs.values())))
    if samples:
        first, last = samples[0], samples[-1]
        print("samples %d: fds %d -> %d (max %d), threads %d -> %d (max %d), RSS %d -> %d KiB (max %d)" % (
            len(samples), first[1], last[1], max(s[1] for s in samples), first[2], last[2],
            max(s[2] for s in samples), first[3], last[3], max(s[3] for s in samples)))
        if last[1] != first[1]:
            failures.append("descriptors went from %d to %d" % (first[1], last[1]))
        if last[2] != first[2]:
            failures.append("threads went from %d to %d" % (first[2], last[2]))
        if last[3] - first[3] >= 1024:
            failures.append("resident memory grew from %d to %d KiB" % (first[3], last[3]))
    else:
        failures.append("no sample taken")
    shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL:", f)
    print("PASS" if not failures else "FAILED")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
