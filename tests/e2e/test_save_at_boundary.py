"""A save just before a minute boundary, of a file large enough that reading
it spans the boundary: the boundary's run is not lost, and runs once."""

import datetime
import time

from harness import DaemonTest, seconds_to_next_minute

MINUTE = datetime.timedelta(minutes=1)


class SaveAtBoundary(DaemonTest):
    def test_a_save_read_across_the_boundary_loses_no_run(self):
        lines = ["* * * * * echo tick"] + ["0 0 1 1 * echo never %d" % i for i in range(20000)]
        tasks = "\n".join(lines) + "\n"
        d = self.daemon()
        d.write_tasks(tasks)
        d.start()
        d.wait_for(r"^Successfully loaded 20001 tasks\.$", 120)
        for _ in range(2):
            # A quarter of a second before the minute.
            time.sleep(max(0.0, seconds_to_next_minute() - 0.25))
            saved = time.time()
            d.replace_tasks(tasks)
            boundary = datetime.datetime.fromtimestamp(saved + 1).replace(second=0, microsecond=0)
            d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
            d.wait_for(r"^Successfully loaded 20001 tasks\.$", 120)
            # The boundary's run comes once the file is read, in its own
            # minute, and only once.
            d.wait_for(r"^Executing: echo tick$", 90)
            self.assertLess(d.stamp(), boundary + MINUTE)
            time.sleep(max(0.0, (boundary + MINUTE - datetime.datetime.now()).total_seconds() + 1))
            runs = [t for t, m in d.stamped() if m == "Executing: echo tick" and boundary <= t < boundary + MINUTE]
            self.assertEqual(len(runs), 1, boundary)
