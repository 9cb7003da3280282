#!/usr/bin/env python3
"""Measures the daemon's cost end to end: reload latency, resident memory
with many and with few tasks, and CPU time while idle.

usage: tests/soak/measure.py [--wine] [--idle-seconds N] [--writes N]
  natively runs build/native/orbilet; with --wine build/windows/orbilet.exe
  under scripts/wine-run (memory figures are then those of the Wine process).

Figures:
  - from the write of the task file (just before its open) to the arrival of
    the "Successfully loaded" line that follows that content's "Scheduled"
    line: median and worst of --writes writes, one second apart;
  - resident memory (VmRSS, and the peak VmHWM) with 100,000 tasks loaded;
  - resident memory with 100 hourly tasks, none due soon, and the CPU time
    (user + system, /proc/PID/stat) used over an idle wait of --idle-seconds.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HEADER = re.compile(rb"^\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d ")
ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))


class Daemon:
    def __init__(self, wine):
        self.dir = tempfile.mkdtemp(prefix="orbilet-measure-")
        self.wine = wine
        self.lines = []  # (arrival, message)
        self.cond = threading.Condition()
        self.cursor = 0
        self.proc = None

    def write_tasks(self, text):
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write(text)

    def start(self):
        if self.wine:
            command = [os.path.join(ROOT, "scripts/wine-run"), os.path.join(ROOT, "build/windows/orbilet.exe")]
        else:
            command = [os.path.join(ROOT, "build/native/orbilet")]
        self.proc = subprocess.Popen(command, cwd=self.dir, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stderr:
            now = time.monotonic()
            text = HEADER.sub(b"", raw, count=1).rstrip(b"\r\n").decode("utf-8", "replace")
            with self.cond:
                self.lines.append((now, text))
                self.cond.notify_all()

    def wait_for(self, pattern, timeout=60):
        """The arrival time of the next line matching `pattern`."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                while self.cursor < len(self.lines):
                    arrival, text = self.lines[self.cursor]
                    self.cursor += 1
                    if regex.search(text):
                        return arrival
                if time.monotonic() > deadline:
                    raise SystemExit("no line matching %r" % pattern)
                self.cond.wait(1)

    def settle(self, seconds=1.0):
        with self.cond:
            while True:
                seen = len(self.lines)
                self.cond.wait(seconds)
                if len(self.lines) == seen:
                    self.cursor = len(self.lines)
                    return

    def status(self, field):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def reload_latency(wine, writes):
    d = Daemon(wine)
    d.start()
    try:
        d.wait_for(r"^Warning: Could not open orbilet\.ini")
        d.settle(3)
        latencies = []
        for i in range(writes):
            begun = time.monotonic()
            d.write_tasks("0 0 1 1 * echo m-%d\n" % i)
            d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo m-%d$" % i, 30)
            latencies.append(d.wait_for(r"^Successfully loaded 1 tasks\.$", 30) - begun)
            d.settle(1)
        return latencies
    finally:
        d.stop()


def memory_with(wine, text, count):
    d = Daemon(wine)
    d.write_tasks(text)
    d.start()
    try:
        d.wait_for(r"^Successfully loaded %d tasks\.$" % count, 300)
        time.sleep(3)  # the runner's first pass over its entries
        return d, d.status("VmRSS"), d.status("VmHWM")
    except BaseException:
        d.stop()
        raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--idle-seconds", type=int, default=60)
    parser.add_argument("--writes", type=int, default=20)
    args = parser.parse_args()
    where = "under Wine" if args.wine else "natively"

    latencies = reload_latency(args.wine, args.writes)
    print("%s: write to \"Successfully loaded\": median %.1f ms, worst %.1f ms, best %.1f ms (%d writes)" % (
        where, 1000 * statistics.median(latencies), 1000 * max(latencies), 1000 * min(latencies), len(latencies)))
    sys.stdout.flush()

    schedules = ["* * * * *", "*/5 9-17 * * mon-fri", "0 3 1,15 * *", "30 4 * jan,jul sun", "15,45 */2 * * *"]
    many = "".join("%s echo task number %d\n" % (schedules[i % 5], i) for i in range(100000))
    d, rss, hwm = memory_with(args.wine, many, 100000)
    d.stop()
    print("%s: 100,000 tasks loaded: resident %.1f MB (peak %.1f MB)" % (where, rss / 1024, hwm / 1024))
    sys.stdout.flush()

    # Hourly at a minute half an hour away, so none is due during the wait.
    minute = (time.localtime().tm_min + 30) % 60
    d, rss, hwm = memory_with(args.wine, "".join("%d * * * * echo hourly-%d\n" % (minute, i) for i in range(100)), 100)
    try:
        before = d.cpu_seconds()
        time.sleep(args.idle_seconds)
        used = d.cpu_seconds() - before
        rss_after = d.status("VmRSS")
    finally:
        d.stop()
    print("%s: 100 hourly tasks: resident %.2f MB (peak %.2f MB), after the idle wait %.2f MB; "
          "CPU time over %d s idle: %.0f ms" % (where, rss / 1024, hwm / 1024, rss_after / 1024,
                                                args.idle_seconds, 1000 * used))


if __name__ == "__main__":
    main()
