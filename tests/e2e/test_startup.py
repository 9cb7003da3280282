import re

from harness import DaemonTest


class Startup(DaemonTest):
    def test_banner_first_in_exact_layout_then_stays_up(self):
        d = self.daemon().start()
        d.wait_for(r"^Starting Vantic\.\.\.$", timeout=60)
        first = d.raw[0]
        self.assertRegex(first, re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Starting Vantic\.\.\.\n$"))
        d.expect_none(r".", 2)
        self.assertIsNone(d.proc.poll(), "the daemon ended on its own")
