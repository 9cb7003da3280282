"""The road of a change: start without a task file, write it, run, rewrite,
delete, replace by rename."""

import os

from harness import DaemonTest, is_windows


class Reload(DaemonTest):
    def test_write_run_rewrite_delete_and_replace(self):
        d = self.daemon().start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: .+", 10)
        # Changes before the watch is in place are not reported.
        d.settle()

        d.write_tasks("* * * * * echo hi\n")
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Scheduled: \[\* \* \* \* \*\] -> echo hi$", 10)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)

        d.wait_for(r"^Executing: echo hi$", 75)
        out = d.wait_for(r"^Output for echo hi: ", 30)
        self.assertEqual(out, "Output for echo hi: hi\r" if is_windows() else "Output for echo hi: hi")
        # The child's own line end, then the log's: an empty line follows.
        self.assertEqual(d.wait_for(r"", 5), "")

        # A second write reloads again, with all its messages.
        d.write_tasks("* * * * * echo hi\n")
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)

        # Deleting the file reloads nothing; the task keeps running.
        d.settle()
        reloads = d.messages().count("orbilet.ini changed! Reloading tasks...")
        os.remove(d.path("orbilet.ini"))
        d.wait_for(r"^Executing: echo hi$", 75)
        self.assertEqual(d.messages().count("orbilet.ini changed! Reloading tasks..."), reloads)

        # A new file renamed onto the task file reloads.
        d.write("new.tmp", "0 0 1 1 * echo new\n")
        os.replace(d.path("new.tmp"), d.path("orbilet.ini"))
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo new$", 10)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        self.assertIsNone(d.proc.poll())
