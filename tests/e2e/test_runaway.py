"""Runs that take too long, natively and under Wine: a time limit ends a
run's whole tree (the interpreter, the shells or the cmd it starts, and the
sleep or the ping they start) and the log names what it ended; with
overlap=replace
an every-minute task whose tree hangs is ended, tree and all, before its next
run starts; with overlap=skip an every-minute task whose run lasts 90 s skips
the minute its run still covers and runs at the next. The three daemons share
the real minute boundaries.

The oracle for a tree is the Linux process table: a run's processes inherit
the daemon's working directory, natively and under Wine, where each Windows
process is a Linux process whose working directory follows its Windows one
(and whose /proc command line is its Windows command line). The folder is the
daemon's own, so no other test's processes, nor Wine's own (which live in
their system folders), are ever counted."""

import datetime
import os
import re
import shutil
import signal
import time
import unittest

from harness import Daemon, DaemonTest, is_windows

if is_windows():
    # cmd /d /c (the interpreter) -> cmd /c -> ping, one reply a second: a
    # tree of three, all of which Wine's Job Object counts.
    TREE = "cmd /c ping -n 607 127.0.0.1"
    REPLACED = "cmd /c ping -n 608 127.0.0.1"
    SLOW = "ping -n 91 127.0.0.1 >nul & echo slow"
    LEAF = "ping"
else:
    # /bin/sh -c (the interpreter) -> sh, kept by its second command -> sh
    # -> sleep (or, where a shell runs its last command in its own place, a
    # process fewer: the count is the table's, not a constant).
    TREE = "sh -c 'sh -c \"sleep 607\"; echo never'"
    REPLACED = "sh -c 'sh -c \"sleep 608\"; echo never'"
    SLOW = "sleep 90; echo slow"
    LEAF = "sleep"

# Wine ends a process in its server first (its handles close, its waiters
# wake: what the daemon waits for) and then has its Linux process exit, a
# moment later and later still on a loaded machine: under Wine a tree ended
# leaves the Linux table within this wait. Natively a run returns only once
# no process of its group is alive, so the table is checked at once.
WINE_EXIT = 60


def run_processes(d):
    """{(pid, start time): command line} of the live processes whose working
    directory is the daemon's folder, but the daemon itself: its runs."""
    folder = os.path.realpath(d.dir)
    program = os.path.abspath(d.program)
    found = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/cwd" % name) != folder:
                continue
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open("/proc/%s/cmdline" % name, "rb") as f:
                args = f.read().decode("utf-8", "replace").split("\0")
        except OSError:
            continue
        # fields[0] is the state (a zombie has ended), fields[19] the start.
        if fields[0] in "ZX" or int(name) == d.proc.pid or args[0] == program:
            continue
        found[(int(name), fields[19])] = " ".join(a for a in args if a).strip()
    return found


def program_name(command):
    """The name of the program that a command line starts, without its
    folder or its .exe."""
    first = command.split()[0] if command.split() else ""
    name = re.split(r"[\\/]", first)[-1].lower()
    return name[:-4] if name.endswith(".exe") else name


def end_runs(d):
    """Ends what the daemon's runs left once the daemon is gone: a run is
    not ended with the daemon, and its process group (its Job Object) is
    its own."""
    for pid, _ in run_processes(d):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class RunawayRuns(DaemonTest):
    def daemon_with_runs(self):
        """A daemon whose runs are ended after it, before its folder goes."""
        d = Daemon(keep_dir=True)
        self.addCleanup(shutil.rmtree, d.dir, True)
        self.addCleanup(end_runs, d)
        self.addCleanup(d.stop)
        return d

    def stop(self, d):
        d.stop()
        end_runs(d)

    def tree_of(self, d, timeout):
        """The run's tree once its leaf (the sleep or the ping) is going."""
        deadline = time.monotonic() + timeout
        while True:
            tree = run_processes(d)
            if any(program_name(command) == LEAF for command in tree.values()):
                return tree
            self.assertLess(time.monotonic(), deadline, "the tree did not start: %r" % tree)
            time.sleep(0.2)

    def assert_gone(self, d, tree):
        """No process of `tree` is left (under Wine, once Wine's exits have
        caught up with its server)."""
        deadline = time.monotonic() + (WINE_EXIT if is_windows() else 0)
        while True:
            left = {key: command for key, command in run_processes(d).items() if key in tree}
            if not left or time.monotonic() >= deadline:
                break
            time.sleep(0.2)
        self.assertEqual(left, {})

    def test_limit_replace_and_skip(self):
        limited, replacing, skipping = daemons = [self.daemon_with_runs() for _ in range(3)]
        # Started with no task, so that a slow start (Wine's) is waited for
        # before the boundary is chosen: only the reload must come before it.
        for d in daemons:
            d.write_tasks("")
            d.start()
        for d in daemons:
            d.wait_for(r"^Successfully loaded 0 tasks\.$", 120)
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 15:
            boundary += 60
        minute = [time.localtime(boundary + 60 * i).tm_min for i in range(3)]
        limited.replace_tasks("#orbilet: time-limit=20s\n%d * * * * %s\n" % (minute[0], TREE))
        replacing.replace_tasks("#orbilet: overlap=replace\n%d,%d * * * * %s\n" % (minute[0], minute[1], REPLACED))
        skipping.replace_tasks("#orbilet: overlap=skip\n%d,%d,%d * * * * %s\n" % (*minute, SLOW))
        for d in daemons:
            d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)

        # Both trees as they go, before either is ended.
        limited.wait_for(r"^Executing: ", boundary - time.time() + 60)
        limited_started = limited.stamp()
        limited_tree = self.tree_of(limited, 60)
        replacing.wait_for(r"^Executing: ", 60)
        first_tree = self.tree_of(replacing, 60)

        # The limit ends the tree, every process of it counted.
        ended = limited.wait_for(r"^Error running ", 90)
        self.assertEqual(ended, "Error running %s: ended after its time limit of 20s: %d processes ended"
                         % (TREE, len(limited_tree)))
        self.assertGreaterEqual((limited.stamp() - limited_started).total_seconds(), 20)
        self.assert_gone(limited, limited_tree)
        self.stop(limited)

        # The next minute ends the first tree, and only then starts the next.
        ended = replacing.wait_for(r"^Error running ", 120)
        self.assertEqual(ended, "Error running %s: ended to start its next run: %d processes ended"
                         % (REPLACED, len(first_tree)))
        self.assertEqual(replacing.wait_for(r"", 60), "Executing: " + REPLACED)
        self.assert_gone(replacing, first_tree)
        self.assertEqual(self.tree_of(replacing, 60).keys() & first_tree.keys(), set())
        self.stop(replacing)

        # The 90 s run covers the second minute, which is skipped, and has
        # ended by the third, which runs.
        self.assertEqual(skipping.wait_for(r"^Executing: ", 30), "Executing: " + SLOW)
        first = skipping.stamp().replace(second=0)
        skipped = skipping.wait_for(r"^Skipped ", 90)
        self.assertEqual(skipped, "Skipped %s: its run from %s is still going"
                         % (SLOW, first.strftime("%Y/%m/%d %H:%M:%S")))
        skipping.wait_for(r"^Output for %s: slow\r?$" % re.escape(SLOW), 90)
        self.assertEqual(skipping.wait_for(r"^(Executing: |Skipped )", 90), "Executing: " + SLOW)
        self.assertEqual(skipping.stamp().replace(second=0) - first, datetime.timedelta(minutes=2))


if __name__ == "__main__":
    unittest.main()
