"""The wall clock steps under a running daemon (natively, libfaketime with
an offset file read at every look at the clock; the monotonic clock stays
real): a step back does not stop an every-minute task, a step forward says
how many runs it passed over, and both are logged."""

import datetime
import re
import time
import unittest

from harness import DaemonTest, is_windows
from test_zone import faketime_library

STAMP = "%Y/%m/%d %H:%M:%S"


@unittest.skipIf(is_windows(), "libfaketime moves a native program's clock")
class ClockSteps(DaemonTest):
    def test_back_an_hour_then_forward_three(self):
        d = self.daemon()
        d.write("offset", "+0\n")
        d.write_tasks("* * * * * echo tick\n")
        d.start(env={"LD_PRELOAD": faketime_library(), "FAKETIME_TIMESTAMP_FILE": d.path("offset"),
                     "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        d.wait_for(r"^Executing: echo tick$", 90)

        # Back an hour: said at the next wake, which lands on a minute of the
        # new clock, and that minute runs at once.
        d.write("offset", "-3600\n")
        d.wait_for(r"^Clock set back by 1h00m00s: schedules follow the new time$", 90)
        step = d.stamp()
        d.wait_for(r"^Executing: echo tick$", 75)
        self.assertLess(d.stamp() - step.replace(second=0), datetime.timedelta(seconds=5))

        # Forward three hours from there: the step, then the late run and
        # the count of the runs passed over, which the times it names agree
        # with.
        d.write("offset", "+7200\n")
        d.wait_for(r"^Clock moved forward by 3h00m00s \(sleep or clock change\)$", 90)
        late = d.wait_for(r"^Late run of \[\* \* \* \* \*\] -> echo tick: due ", 10)
        missed = d.wait_for(r"^Missed \d+ runs of \[\* \* \* \* \*\] -> echo tick from ", 10)
        d.wait_for(r"^Executing: echo tick$", 10)
        due = datetime.datetime.strptime(late.rsplit("due ", 1)[1], STAMP)
        count, first, last = re.match(r"^Missed (\d+) runs of .* from (.+) to (.+)$", missed).groups()
        first = datetime.datetime.strptime(first, STAMP)
        last = datetime.datetime.strptime(last, STAMP)
        self.assertEqual(last + datetime.timedelta(minutes=1), due)
        self.assertEqual(int(count), (last - first) // datetime.timedelta(minutes=1) + 1)
        self.assertGreaterEqual(int(count), 179)
        self.assertLessEqual(int(count), 181)

    def test_a_save_after_a_step_back_keeps_what_ran(self):
        # A daily task at the next minute at least 20 s away; once it has
        # run, the clock goes back 30 s and the file is saved unchanged
        # before that minute comes again: it does not run twice.
        due = time.localtime((int(time.time()) + 20) // 60 * 60 + 60)
        tasks = "%d %d * * * echo daily\n" % (due.tm_min, due.tm_hour)
        d = self.daemon()
        d.write("offset", "+0\n")
        d.write_tasks(tasks)
        d.start(env={"LD_PRELOAD": faketime_library(), "FAKETIME_TIMESTAMP_FILE": d.path("offset"),
                     "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 30)
        d.wait_for(r"^Executing: echo daily$", 150)
        d.write("offset", "-30\n")
        d.replace_tasks(tasks)
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        d.expect_none(r"^Executing: echo daily$", 45)
