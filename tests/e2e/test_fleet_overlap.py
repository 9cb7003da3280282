"""A task that must not run twice at once (overlap=skip) in a fleet: while
its run lasts on one machine, no machine starts another, and the machine
that runs it frees the task in etcd as soon as the run ends; a machine
killed mid-run frees it once its running key's 30 s lease runs out.

Every daemon has the same task file: one every-minute task, "slow", whose
run lasts 90 s. The command text is the same everywhere (the task's key in
the fleet is a digest of it): sh finds "slow" on PATH (a script put there),
cmd finds slow.cmd in the Windows daemon's folder. Natively: three daemons
and one etcd member. Under Wine: the Windows build beside two native
daemons; a relay in front of the native ones holds their claims until the
Windows daemon's has won, so that the Windows daemon is the one that
runs the task and keeps its running key alive through WinHTTP.
"""

import collections
import datetime
import os
import re
import signal
import subprocess
import tempfile
import shutil
import threading
import time
import unittest

from etcd_stack import Etcd, task_key
from harness import DaemonTest, is_windows
from test_fleet import Relay, sleep_until

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE_BIN = os.path.join(REPO, "build", "native", "orbilet")
COMMAND = "slow"
TASKS = "#orbilet: overlap=skip\n* * * * * %s\n" % COMMAND
DECISION = r"^(Executing: slow|Skipped slow: .*)$"


def local(epoch):
    return time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(epoch))


class OverlapInTheFleet(DaemonTest):
    def setUp(self):
        self.etcd = Etcd(members=1)
        self.addCleanup(self.etcd.stop)
        self.folder = tempfile.mkdtemp(prefix="orbilet-fleet-overlap-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        tools = os.path.join(self.folder, "bin")
        os.mkdir(tools)
        with open(os.path.join(tools, COMMAND), "w") as f:
            f.write("#!/bin/sh\nsleep 90\necho done\n")
        os.chmod(os.path.join(tools, COMMAND), 0o755)
        self.path = dict(PATH=tools + os.pathsep + os.environ["PATH"])
        self.running_key = "orbilet/fleet/%s/running" % task_key("* * * * *", COMMAND)
        self.daemons = {}

    def join(self, node, daemon, endpoint, env=None):
        daemon.write_tasks(TASKS)
        daemon.start(env=env, args=["--cluster", endpoint, "--cluster-name", "fleet", "--node", node])
        self.daemons[node] = daemon

    def loaded(self):
        """Waits until every daemon has loaded the task; gives the first
        minute boundary after that. Every daemon acts on it, and none acted
        on one before: the decisions are read in order, so a boundary passed
        over here would leave its decisions to be read as the next one's."""
        for daemon in self.daemons.values():
            daemon.wait_for(r"^Successfully loaded 1 tasks\.$", 120)
        return (int(time.time()) // 60 + 1) * 60

    def decisions(self, boundary, nodes):
        """Each node's one decision on the activation at `boundary`."""
        sleep_until(boundary)
        minute = datetime.datetime.fromtimestamp(boundary)
        found = {}
        for node in nodes:
            daemon = self.daemons[node]
            found[node] = daemon.wait_for(DECISION, 70)
            self.assertEqual(daemon.stamp().replace(second=0), minute, "%s: %s" % (node, found[node]))
        return found

    def holder(self):
        value, _ = self.etcd.value(self.running_key)
        return None if value is None else re.search(r'"node":"([^"]*)"', value).group(1)

    def check_freed_after_run(self, node):
        """The run on `node` ends, and its running key goes with it at once,
        not when its lease would run out."""
        self.daemons[node].wait_for(r"^Output for slow: done\r?$", 120)
        deadline = time.monotonic() + 5
        while self.holder() is not None:
            self.assertLess(time.monotonic(), deadline, "the running key outlived its run")
            time.sleep(0.1)

    def check_minute_while_running(self, boundary, runner, nodes):
        """At `boundary` the run from the minute before still goes on
        `runner`: it skips there without asking, and everywhere else for
        `runner`."""
        self.assertEqual(self.holder(), runner)
        since = local(boundary - 60)
        for node, decision in self.decisions(boundary, nodes).items():
            expected = "Skipped slow: its run from %s is still going" % since
            if node != runner:
                expected += " on " + runner
            self.assertEqual(decision, expected, node)

    def winner(self, decisions):
        ran = [node for node, decision in decisions.items() if decision == "Executing: slow"]
        self.assertEqual(len(ran), 1, decisions)
        for node, decision in decisions.items():
            if node != ran[0]:
                self.assertEqual(decision, "Skipped slow: run by " + ran[0], node)
        return ran[0]

    @unittest.skipIf(is_windows(), "three native daemons; the Windows build's test is below")
    def test_one_run_at_a_time_across_machines_and_a_dead_machine(self):
        nodes = ["a", "b", "c"]
        for node in nodes:
            self.join(node, self.daemon(), self.etcd.url(), env=self.path)
        boundary = self.loaded()

        first = self.winner(self.decisions(boundary, nodes))
        self.check_minute_while_running(boundary + 60, first, nodes)
        self.check_freed_after_run(first)

        second = self.winner(self.decisions(boundary + 120, nodes))
        self.assertEqual(self.holder(), second)
        # The machine dies mid-run: the daemon and its run's process group.
        time.sleep(5)
        dead = self.daemons[second]
        runs = subprocess.run(["pgrep", "-P", str(dead.proc.pid)], capture_output=True, text=True).stdout.split()
        self.assertEqual(len(runs), 1, runs)
        os.kill(dead.proc.pid, signal.SIGKILL)
        os.killpg(int(runs[0]), signal.SIGKILL)
        killed = time.time()
        left = [node for node in nodes if node != second]

        # Within the lease's 30 s the task is free again: the next minute
        # runs on one of the others.
        third = self.winner(self.decisions(boundary + 180, left))
        self.assertLess(killed, boundary + 150)
        self.assertEqual(self.holder(), third)

        # No two runs overlapped: each started after the one before ended.
        spans = []
        for node, daemon in self.daemons.items():
            start = None
            for stamp, message in daemon.stamped():
                if message == "Executing: slow":
                    start = stamp
                elif message == "Output for slow: done" and start is not None:
                    spans.append((start, stamp, node))
                    start = None
        self.assertEqual([node for _, _, node in sorted(spans)], [first], spans)

    @unittest.skipUnless(is_windows(), "the Windows build beside native daemons")
    def test_a_windows_daemon_holds_the_task_while_it_runs(self):
        events = collections.defaultdict(threading.Event)
        lock = threading.Lock()

        def answered(claim):
            with lock:
                return events[claim]

        key = task_key("* * * * *", COMMAND)
        native_relay = Relay(self.etcd.client_ports[0], waits=[key], answered=answered)
        windows_relay = Relay(self.etcd.client_ports[0], announces=[key], answered=answered)
        self.addCleanup(native_relay.close)
        self.addCleanup(windows_relay.close)
        windows = self.daemon()
        windows.write("slow.cmd", "@ping -n 91 127.0.0.1 >nul\r\n@echo done\r\n")
        self.join("windows", windows, windows_relay.url())
        for node in ("linux-a", "linux-b"):
            self.join(node, self.daemon(program=NATIVE_BIN, native=True), native_relay.url(), env=self.path)
        nodes = ["windows", "linux-a", "linux-b"]
        boundary = self.loaded()

        self.assertEqual(self.winner(self.decisions(boundary, nodes)), "windows", native_relay.held)
        # 60 s on, twice the running key's time to live: kept alive.
        self.check_minute_while_running(boundary + 60, "windows", nodes)
        self.check_freed_after_run("windows")


if __name__ == "__main__":
    unittest.main()
