#!/usr/bin/env python3
"""Private memory a loaded task costs the native daemon.

usage: bench/task_memory.py [--tasks N] [DAEMON...]
  DAEMON defaults to build/native/orbilet; give several to compare builds.

For each daemon and each kind of task file (short commands, `echo x<i>`, and
commands of 100 bytes), starts the daemon in a new folder holding that file,
waits for "Successfully loaded" in its log, reads RssAnon from
/proc/PID/status, and subtracts the same reading with an empty task file. The
figure given is that difference per task, and the same less the bytes of the
line's own text (schedule and command).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def task_file(kind, count):
    lines = []
    for i in range(count):
        if kind == "short":
            command = "echo x%d" % i
        else:
            command = ("echo %d " % i).ljust(100, "y")
        lines.append("* * * * * " + command)
    return "".join(line + "\n" for line in lines)


def rss_anon_kb(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    raise SystemExit("no RssAnon for %d" % pid)


def loaded_rss(daemon, text):
    """RssAnon in kB once `daemon` has loaded `text`."""
    folder = tempfile.mkdtemp(prefix="orbilet-task-memory-")
    try:
        with open(os.path.join(folder, "orbilet.ini"), "w") as f:
            f.write(text)
        log = open(os.path.join(folder, "orbilet.log"), "wb")
        proc = subprocess.Popen([os.path.abspath(daemon)], cwd=folder, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                start_new_session=True)
        try:
            deadline = time.monotonic() + 120
            while True:
                with open(os.path.join(folder, "orbilet.log"), "rb") as f:
                    if re.search(rb"Successfully loaded \d+ tasks", f.read()):
                        break
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("%s did not load its tasks" % daemon)
                time.sleep(0.05)
            # Settled: what the load freed is given back, and the first write
            # of the state file is done, before the look.
            time.sleep(3)
            return rss_anon_kb(proc.pid)
        finally:
            proc.kill()
            proc.wait()
            log.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tasks", type=int, default=100_000)
    parser.add_argument("daemons", nargs="*", default=[os.path.join(ROOT, "build/native/orbilet")])
    args = parser.parse_args()
    print("%-45s %-6s %10s %10s %14s" % ("daemon", "file", "RssAnon MB", "B/task", "B/task - text"))
    for daemon in args.daemons:
        empty = loaded_rss(daemon, "")
        for kind in ("short", "long"):
            text = task_file(kind, args.tasks)
            kb = loaded_rss(daemon, text)
            per_task = (kb - empty) * 1024 / args.tasks
            line_text = (len(text) - args.tasks) / args.tasks  # without the newlines
            print("%-45s %-6s %10.1f %10.0f %14.0f" % (daemon[-45:], kind, kb / 1024, per_task, per_task - line_text))
    return 0


if __name__ == "__main__":
    sys.exit(main())
