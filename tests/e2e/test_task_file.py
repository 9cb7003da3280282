"""Messages of a load in file order, and changes that cause no reload."""

import os

from harness import DaemonTest, start_line


class TaskFileMessages(DaemonTest):
    def test_messages_in_file_order(self):
        d = self.daemon()
        d.write_tasks(
            "# a comment\r\n"
            "\r\n"
            "0 0 1 1 * echo   one\r\n"
            "five fields only here x\r\n"
            "0 0 * * 7 echo two\r\n"
            "\t0\t0 ? * MON-FRI echo \"a   b\"\r\n"
        )
        d.start()
        d.wait_for(r"^Starting Vantic\.\.\.$", 60)
        expected = [
            start_line(),
            "Scheduled: [0 0 1 1 *] -> echo one",
            "Skipping invalid line: five fields only here x",
            "Error scheduling [echo two]: end of range (7) above maximum (6): 7",
            'Scheduled: [0 0 ? * MON-FRI] -> echo "a b"',
            "Successfully loaded 2 tasks.",
        ]
        for line in expected:
            self.assertEqual(d.wait_for(r".", 10), line)

    def test_other_names_and_subdirectories_cause_no_reload(self):
        d = self.daemon()
        d.write_tasks("0 0 1 1 * echo one\n")
        os.mkdir(d.path("sub"))
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        # Let the watch settle before changing anything.
        d.settle()
        d.write("sub/orbilet.ini", "* * * * * echo sub\n")
        d.write("Orbilet.ini", "* * * * * echo capital\n")
        d.write("other.txt", "x")
        d.write("orbilet.ini.bak", "x")
        d.expect_none(r"Reloading", 4)
        # Only the exact name reloads.
        d.write_tasks("0 0 1 1 * echo two\n")
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo two$", 10)


class Overlap(DaemonTest):
    def test_a_run_longer_than_a_minute_overlaps_the_next(self):
        d = self.daemon()
        if os.environ.get("ORBILET_WINE"):
            command = "ping -n 75 127.0.0.1 >NUL & echo done"
        else:
            command = "sleep 75; echo done"
        d.write_tasks("* * * * * %s\n" % command)
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.wait_for(r"^Executing: ", 75)
        # The next activation starts while the first run is still going.
        d.wait_for(r"^Executing: ", 75)
        self.assertFalse(any(m.startswith("Output for") for m in d.messages()))
        d.wait_for(r"^Output for .*: done", 40)
