import re

from harness import DaemonTest


class Startup(DaemonTest):
    def test_banner_first_in_exact_layout_then_stays_up(self):
        d = self.daemon().start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        first = d.raw[0]
        self.assertRegex(first, re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting Vantic\.\.\.\n$"))
        # A start without a task file goes on like any other.
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: .+", 10)
        d.expect_none(r".", 2)
        self.assertIsNone(d.proc.poll(), "the daemon ended on its own")

    def test_an_empty_task_file_loads_no_tasks(self):
        d = self.daemon()
        d.write_tasks("\n# nothing yet\n")
        d.start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        self.assertEqual(d.wait_for(r".", 10), "Successfully loaded 0 tasks.")
        self.assertIsNone(d.proc.poll())
