"""Runs missed while orbilet was not running: the daemon keeps each task's
last activation in orbilet.state; started again later, it counts what
passed meanwhile, and makes up the latest when asked (--catch-up once, or
the task's own catch-up=once), within --catch-up-within.

Natively the daemons are killed (as a crash or a power cut would end them)
and started again three hours later by libfaketime's clock (an offset file
read at every look; the monotonic clock stays real), so nothing waits for
a minute boundary. Under Wine the test writes the state file of an earlier
time itself."""

import datetime
import json
import os
import signal
import time
import unittest

from harness import DaemonTest, is_windows
from test_zone import faketime_library

STAMP = "%Y/%m/%d %H:%M:%S"
LOADED = r"^Successfully loaded %d tasks\.$"


def minutes(stamp):
    """The local minute a log stamp falls in, as a count of minutes."""
    return int(stamp.timestamp()) // 60


def text(minute):
    return datetime.datetime.fromtimestamp(minute * 60).strftime(STAMP)


def away_from_a_boundary():
    """Waits until the clock is between :05 and :45 of a minute."""
    while not 5 <= time.time() % 60 <= 45:
        time.sleep(0.5)


class Downtime(DaemonTest):
    def started(self, daemon, args=(), env=None, tasks=2):
        daemon.start(env=env, args=list(args))
        daemon.wait_for(LOADED % tasks, 60)
        return daemon.stamp()

    def wait_for_state(self, daemon):
        """Waits until the daemon has written its state file; gives it."""
        path = daemon.path("orbilet.state")
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            self.assertLess(time.monotonic(), deadline, "no orbilet.state")
            time.sleep(0.1)
        with open(path, encoding="utf-8") as f:
            return json.load(f)

    @staticmethod
    def kill(daemon):
        os.killpg(daemon.proc.pid, signal.SIGKILL)
        daemon.proc.wait(timeout=30)
        daemon.wait_log_end()

    @unittest.skipIf(is_windows(), "libfaketime moves a native program's clock")
    def test_counted_and_made_up_after_three_hours_down(self):
        # A fixed-time task due an hour from now: three hours on, it was
        # missed two hours before the start.
        fixed_minute = int(time.time() + 3600) // 60
        fixed_at = time.localtime(fixed_minute * 60)
        fixed = "%d %d * * *" % (fixed_at.tm_min, fixed_at.tm_hour)
        env = {"LD_PRELOAD": faketime_library(), "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        # Made up within an hour: the every-minute task only.
        bounded = self.daemon()
        bounded.write_tasks("* * * * * echo every\n%s echo fixed\n" % fixed)
        bounded_args = ["--catch-up", "once", "--catch-up-within", "1h"]
        # Made up by the fixed task's own setting only.
        own = self.daemon()
        own.write_tasks("* * * * * echo every\n#orbilet: catch-up=once\n%s echo fixed\n" % fixed)
        # A state file that cannot be read is said, and the daemon runs on.
        damaged = self.daemon()
        damaged.write_tasks("* * * * * echo every\n%s echo fixed\n" % fixed)
        damaged.write("orbilet.state", '{"version": 1, "tasks": [')

        away_from_a_boundary()
        first = {}
        for daemon, args in ((bounded, bounded_args), (own, [])):
            daemon.write("offset", "+0\n")
            first[daemon] = self.started(daemon, args, dict(env, FAKETIME_TIMESTAMP_FILE=daemon.path("offset")))
        damaged.start()
        damaged.wait_for(r"^Warning: Could not read orbilet\.state: .+; runs missed while orbilet was not running "
                         r"are not known$", 60)
        damaged.wait_for(LOADED % 2, 60)
        for daemon in (bounded, own):
            state = self.wait_for_state(daemon)
            self.assertEqual(sorted(t["command"] for t in state["tasks"]), ["echo every", "echo fixed"], state)
            self.kill(daemon)

        away_from_a_boundary()
        again, before = {}, {}
        for daemon, args, made_up in ((bounded, bounded_args, "every"), (own, [], "fixed")):
            daemon.write("offset", "+10800\n")
            before[daemon] = len(daemon.messages())
            again[daemon] = self.started(daemon, args, dict(env, FAKETIME_TIMESTAMP_FILE=daemon.path("offset")))
            # The late run comes after the lines that say what was missed.
            daemon.wait_for(r"^Executing: echo %s$" % made_up, 10)

        for daemon in (bounded, own):
            # Every minute after the first load up to the second start.
            low, high = minutes(first[daemon]) + 1, minutes(again[daemon])
            self.assertGreaterEqual(high - low + 1, 179)
            missed = [m for m in daemon.messages()[before[daemon]:] if m.startswith(("Missed ", "Late run of "))]
            if daemon is bounded:
                self.assertEqual(missed, [
                    "Late run of [* * * * *] -> echo every: due %s" % text(high),
                    "Missed %d runs of [* * * * *] -> echo every from %s to %s while orbilet was not running"
                    % (high - low, text(low), text(high - 1)),
                    "Missed 1 run of [%s] -> echo fixed from %s to %s while orbilet was not running"
                    % (fixed, text(fixed_minute), text(fixed_minute)),
                ])
            else:
                self.assertEqual(missed, [
                    "Missed %d runs of [* * * * *] -> echo every from %s to %s while orbilet was not running"
                    % (high - low + 1, text(low), text(high)),
                    "Late run of [%s] -> echo fixed: due %s" % (fixed, text(fixed_minute)),
                ])
            # The fixed task was due about two hours before the start.
            self.assertAlmostEqual(high - fixed_minute, 120, delta=2)
        # One late run each, and none for the fixed task beyond its bound.
        time.sleep(2)
        self.assertEqual(bounded.messages().count("Executing: echo fixed"), 0)
        self.assertEqual(own.messages().count("Executing: echo fixed"), 1)

    @unittest.skipUnless(is_windows(), "the Windows build, with a state file of an earlier time")
    def test_a_state_file_of_two_hours_ago(self):
        away_from_a_boundary()
        last = int(time.time()) // 60 - 120
        daemon = self.daemon()
        daemon.write_tasks("* * * * * echo every\n")
        daemon.write("orbilet.state", json.dumps({"version": 1, "tasks": [{
            "schedule": "* * * * *", "command": "echo every",
            "lastDue": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(last * 60))}]}))
        high = minutes(self.started(daemon, ["--catch-up", "once"], tasks=1))
        daemon.wait_for(r"^Executing: echo every$", 30)
        self.assertEqual([m for m in daemon.messages() if m.startswith(("Missed ", "Late run of "))], [
            "Late run of [* * * * *] -> echo every: due %s" % text(high),
            "Missed %d runs of [* * * * *] -> echo every from %s to %s while orbilet was not running"
            % (high - last - 1, text(last + 1), text(high - 1)),
        ])
        # The late run is kept: the next start would count from it.
        deadline = time.monotonic() + 20
        while True:
            tasks = self.wait_for_state(daemon)["tasks"]
            if tasks[0]["lastDue"] == time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(high * 60)):
                break
            self.assertLess(time.monotonic(), deadline, tasks)
            time.sleep(0.2)


if __name__ == "__main__":
    unittest.main()
