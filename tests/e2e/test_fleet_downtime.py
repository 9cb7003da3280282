"""Runs missed while machines of a fleet were down: each machine counts
what passed while it was down, but what it makes up with --catch-up once is
claimed against the fleet's record of the task's last run, so that a run
another machine made is never made again, and a run that the whole fleet
missed is made up once.

Two native daemons share an hourly task through one etcd member. Their
clocks are libfaketime's (an offset file each, read at every look; the
monotonic clock stays real), held at half past an hour, so that no
activation comes while the test runs except those the offsets jump over:
  - both are killed, and started again three hours later: exactly one makes
    up the latest activation, the other skips it for that one;
  - one is killed; the other's clock jumps two hours on (as after a sleep),
    and it runs the latest activation late; a minute later, once the key of
    that claim has gone with its 60 s window, the first starts again: the
    fleet's record alone tells it the run was made.
"""

import datetime
import json
import os
import signal
import time
import unittest

from etcd_stack import Etcd, task_key
from harness import DaemonTest, is_windows
from test_zone import faketime_library

COMMAND = "echo made up"
TASKS = "0 * * * * %s\n" % COMMAND
LOADED = r"^Successfully loaded 1 tasks\.$"
DECISION = r"^(Executing: echo made up|Skipped late run of echo made up: .*)$"


@unittest.skipIf(is_windows(), "libfaketime moves a native program's clock")
class FleetDowntime(DaemonTest):
    def setUp(self):
        self.etcd = Etcd(members=1)
        self.addCleanup(self.etcd.stop)
        # Half past the hour, on every clock of the test.
        self.base = (1800 - int(time.time()) % 3600) % 3600
        self.daemons = {}

    def start(self, node, hours):
        """Starts (again) the daemon of `node` with its clock `hours` on."""
        daemon = self.daemons.get(node)
        if daemon is None:
            daemon = self.daemons[node] = self.daemon()
            daemon.write_tasks(TASKS)
        self.move(node, hours)
        env = {"LD_PRELOAD": faketime_library(), "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1",
               "FAKETIME_TIMESTAMP_FILE": daemon.path("offset")}
        daemon.start(env=env, args=["--cluster", self.etcd.url(), "--cluster-name", "fleet", "--node", node,
                                    "--cluster-window", "60", "--catch-up", "once"])
        daemon.wait_for(LOADED, 60)
        return daemon

    def move(self, node, hours):
        self.daemons[node].write("offset", "%+d\n" % (self.base + hours * 3600))

    def wait_for_state(self, node):
        path = self.daemons[node].path("orbilet.state")
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no orbilet.state")
            time.sleep(0.1)

    def kill(self, node):
        daemon = self.daemons[node]
        # Its state file holds what came due before.
        time.sleep(3)
        os.killpg(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait(timeout=30)
        daemon.wait_log_end()

    def hour(self, hours):
        """The activation `hours` on from the test's start (at half past),
        as the log writes it, and in UTC, as etcd's record does."""
        at = (int(time.time()) + self.base + hours * 3600) // 3600 * 3600
        return (datetime.datetime.fromtimestamp(at).strftime("%Y/%m/%d %H:%M:%S"),
                time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(at)))

    def record(self):
        value, lease = self.etcd.value("orbilet/fleet/%s/last" % task_key("0 * * * *", COMMAND))
        parsed = json.loads(value)
        return parsed["node"], parsed["due"], lease

    def test_what_one_machine_ran_is_not_made_up_again_and_what_all_missed_is_made_up_once(self):
        for node in ("a", "b"):
            self.start(node, 0)
            self.wait_for_state(node)
        for node in ("a", "b"):
            self.kill(node)

        # The whole fleet down for three hours: each says what it missed,
        # and one of them makes up the latest.
        for node in ("a", "b"):
            self.start(node, 3)
        due, due_utc = self.hour(3)
        decisions = {node: daemon.wait_for(DECISION, 30) for node, daemon in self.daemons.items()}
        ran = [node for node, decision in decisions.items() if decision == "Executing: " + COMMAND]
        self.assertEqual(len(ran), 1, decisions)
        winner, other = ran[0], "b" if ran[0] == "a" else "a"
        self.assertEqual(decisions[other], "Skipped late run of %s: run by %s at %s" % (COMMAND, winner, due))
        for daemon in self.daemons.values():
            said = [m for m in daemon.messages() if m.startswith(("Missed ", "Late run of "))]
            self.assertEqual(said[-2:], ["Late run of [0 * * * *] -> %s: due %s" % (COMMAND, due),
                                         "Missed 2 runs of [0 * * * *] -> %s from %s to %s while orbilet was not "
                                         "running" % (COMMAND, self.hour(1)[0], self.hour(2)[0])])
        self.assertEqual(self.record(), (winner, due_utc, None))

        # `other` goes down; the winner's clock jumps two hours, and it runs
        # the latest activation late, claimed over the fleet's older record.
        self.kill(other)
        self.daemons[winner].wait_for(r"^Output for %s: made up$" % COMMAND, 30)
        self.move(winner, 5)
        late, late_utc = self.hour(5)
        self.daemons[winner].wait_for(r"^Late run of \[0 \* \* \* \*\] -> %s: due %s$" % (COMMAND, late), 90)
        self.assertEqual(self.daemons[winner].wait_for(DECISION, 30), "Executing: " + COMMAND)
        self.assertEqual(self.record(), (winner, late_utc, None))
        # Past the claim's 60 s window its key is gone: only the record says
        # that the activation ran.
        claim_key = "orbilet/fleet/%s/%s" % (task_key("0 * * * *", COMMAND), late_utc)
        deadline = time.monotonic() + 120
        while self.etcd.value(claim_key)[0] is not None:
            self.assertLess(time.monotonic(), deadline, "the claim's key outlived its window")
            time.sleep(1)
        self.start(other, 5)
        self.assertEqual(self.daemons[other].wait_for(DECISION, 30),
                         "Skipped late run of %s: run by %s at %s" % (COMMAND, winner, late))
        self.assertEqual(self.record(), (winner, late_utc, None))
        # Made up once in all: each late run on one machine.
        time.sleep(2)
        runs = sum(d.messages().count("Executing: " + COMMAND) for d in self.daemons.values())
        self.assertEqual(runs, 2)


if __name__ == "__main__":
    unittest.main()
