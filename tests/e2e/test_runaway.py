"""Runs that take too long, natively: a time limit ends a run's whole tree
(a shell that starts a shell that starts a sleep) and the log names what it
ended; with overlap=skip an every-minute task whose run lasts 90 s skips the
minute its run still covers and runs at the next. Both daemons share the
real minute boundaries."""

import re
import subprocess
import time
import unittest

from harness import DaemonTest, is_windows

TREE = "sh -c 'sh -c \"sleep 607\"; echo never'"
SLOW = "sleep 90; echo slow"


def sleeps_left():
    """The ids of the processes still sleeping for the tree's 607 s."""
    found = subprocess.run(["pgrep", "-f", "sleep 607"], capture_output=True, text=True)
    return found.stdout.split()


@unittest.skipIf(is_windows(), "natively only: the Windows tree is a Job Object, tested in the launcher's tests")
class RunawayRuns(DaemonTest):
    def test_time_limit_and_skip(self):
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 15:
            boundary += 60
        minute = time.localtime(boundary).tm_min
        limited = self.daemon()
        limited.write_tasks("#orbilet: time-limit=20s\n%d * * * * %s\n" % (minute, TREE))
        limited.start()
        limited.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        skipping = self.daemon()
        skipping.write_tasks("#orbilet: overlap=skip\n* * * * * %s\n" % SLOW)
        skipping.start()
        skipping.wait_for(r"^Successfully loaded 1 tasks\.$", 60)

        limited.wait_for(r"^Executing: ", 100)
        started = time.monotonic()
        ended = limited.wait_for(r"^Error running ", 40)
        self.assertRegex(ended, r"^Error running %s: ended after its time limit of 20s: [1-9]\d* processes ended$"
                         % re.escape(TREE))
        self.assertGreater(time.monotonic() - started, 15)
        # SIGTERM ends the sleep at once: nothing of the tree is left.
        self.assertEqual(sleeps_left(), [])

        first = skipping.wait_for(r"^Executing: ", 100)
        self.assertEqual(first, "Executing: " + SLOW)
        skipped = skipping.wait_for(r"^Skipped ", 70)
        self.assertRegex(skipped, r"^Skipped %s: its run from \d{4}/\d\d/\d\d \d\d:\d\d:00 is still going$"
                         % re.escape(SLOW))
        skipping.wait_for(r"^Output for %s: slow$" % re.escape(SLOW), 60)
        self.assertEqual(skipping.wait_for(r"^(Executing: |Skipped )", 70), "Executing: " + SLOW)


if __name__ == "__main__":
    unittest.main()
