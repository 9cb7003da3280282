"""What an unlucky operator meets: the log's reader going away, a second
daemon started in the same folder, a task file saved with a byte-order mark
or in UTF-16, a task file that is not a regular file, a save that holds the
file without sharing it. The daemon keeps its tasks running and says what it
does."""

import os
import subprocess
import time
import unittest

from harness import HEADER, DaemonTest, command_for, is_windows, program_path, start_line


class ClosedLogReader(DaemonTest):
    def test_the_daemon_outlives_its_log_reader(self):
        """`orbilet 2>&1 | head -n 3`: once the reader is gone, lines are
        lost, the daemon is not, and its tasks go on running."""
        d = self.daemon()
        d.write_tasks("* * * * * echo ran> ran.txt\n")
        d.proc = subprocess.Popen(command_for(d.program), cwd=d.dir, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        lines = [d.proc.stderr.readline() for _ in range(3)]
        self.assertTrue(all(HEADER.match(line) for line in lines), lines)
        d.proc.stderr.close()
        # Reloads write lines into the closed pipe.
        for i in range(3):
            d.replace_tasks("* * * * * echo ran> ran.txt\n# %d\n" % i)
            time.sleep(1)
        deadline = time.monotonic() + 75
        while not os.path.exists(d.path("ran.txt")) and time.monotonic() < deadline:
            self.assertIsNone(d.proc.poll(), "the daemon ended with status %s" % d.proc.poll())
            time.sleep(0.5)
        self.assertIsNone(d.proc.poll(), "the daemon ended with status %s" % d.proc.poll())
        self.assertTrue(os.path.exists(d.path("ran.txt")), "no task ran after the reader went away")


class SecondDaemon(DaemonTest):
    def test_a_second_daemon_in_the_folder_stops_at_once(self):
        first = self.daemon()
        first.write_tasks("0 0 1 1 * echo once\n")
        first.start()
        first.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        first.settle()
        second = self.daemon()
        second.dir, second.keep_dir = first.dir, True
        second.start()
        second.wait_for(r"^Starting Vantic\.\.\.$", 60)
        folder = second.wait_for(r"^Another orbilet is already running in this folder: ", 60)
        self.assertEqual(second.wait_exit(60), 1)
        self.assertEqual(second.messages(), ["Starting Vantic...", start_line(), folder])
        where = folder.split(": ", 1)[1]
        if is_windows():
            self.assertTrue(where.lower().endswith(os.path.basename(first.dir).lower()), where)
        else:
            self.assertEqual(where, os.path.realpath(first.dir))
        # The first goes on, and the lock file caused no reload.
        first.expect_none(r"changed! Reloading", 3)
        first.replace_tasks("0 0 1 1 * echo still\n")
        first.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo still$", 30)
        # Once the first has ended, however abruptly, a daemon starts there.
        first.keep_dir = True
        os.killpg(first.proc.pid, 9)
        first.proc.wait(timeout=30)
        third = self.daemon()
        third.dir = first.dir
        third.start()
        third.wait_for(r"^Successfully loaded 1 tasks\.$", 60)


class TaskFilesAsToolsSaveThem(DaemonTest):
    def test_byte_order_marks_and_utf16(self):
        d = self.daemon()
        # Notepad's "UTF-8 with BOM".
        d.write_tasks("\ufeff* * * * * echo bom\r\n".encode("utf-8"))
        d.start()
        d.wait_for(r"^Scheduled: \[\* \* \* \* \*\] -> echo bom$", 60)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 30)
        d.settle()
        # Windows PowerShell's `>` and Out-File: UTF-16 little-endian with its mark.
        d.replace_tasks("\ufeff# caf\u00e9\r\n0 0 1 1 * echo \u00e9t\u00e9\r\nbad\r\n".encode("utf-16-le"))
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo \u00e9t\u00e9$", 30)
        d.wait_for(r"^Skipping invalid line: bad$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 30)
        d.settle()
        d.replace_tasks("\ufeff0 0 1 1 * echo big\r\n".encode("utf-16-be"))
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo big$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 30)


class NotARegularFile(DaemonTest):
    def test_a_fifo_or_a_directory_is_not_read(self):
        d = self.daemon()
        if is_windows():
            os.mkdir(d.path("orbilet.ini"))
        else:
            os.mkfifo(d.path("orbilet.ini"))
        d.start()
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: not a regular file$", 60)
        d.settle()
        if is_windows():
            os.rmdir(d.path("orbilet.ini"))
            d.write_tasks("0 0 1 1 * echo real\n")
        else:
            d.replace_tasks("0 0 1 1 * echo real\n")
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo real$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 30)


    def test_the_tasks_in_force_stay_when_the_file_turns_into_one(self):
        d = self.daemon()
        d.write_tasks("* * * * * echo kept\n")
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        os.remove(d.path("orbilet.ini"))
        if is_windows():
            os.mkdir(d.path("orbilet.ini"))
        else:
            os.mkfifo(d.path("orbilet.ini"))
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: not a regular file$", 30)
        d.wait_for(r"^Executing: echo kept$", 75)


@unittest.skipUnless(is_windows(), "share modes are Windows'")
class SavedWithoutSharing(DaemonTest):
    def hold(self, d, milliseconds, text):
        return subprocess.Popen(command_for(program_path("hold_file"), "orbilet.ini", str(milliseconds), text),
                                cwd=d.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    def test_a_short_hold_is_waited_for_while_the_old_tasks_run(self):
        d = self.daemon()
        d.write_tasks("* * * * * echo old\n")
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        # The hold spans a minute boundary, at which the old task comes due.
        time.sleep((58.5 - time.time() % 60) % 60)
        holder = self.hold(d, 3000, "* * * * * echo new|")
        self.assertEqual(holder.wait(timeout=60), 0)
        d.wait_for(r"^Scheduled: \[\* \* \* \* \*\] -> echo new$", 30)
        d.settle()
        messages = d.messages()
        self.assertFalse([m for m in messages if m.startswith("Warning: Could not open")], messages)
        reload = messages.index("orbilet.ini changed! Reloading tasks...")
        new = messages.index("Scheduled: [* * * * *] -> echo new")
        self.assertIn("Executing: echo old", messages[reload:new], messages)

    def test_a_long_hold_keeps_the_old_tasks_and_loads_once_released(self):
        d = self.daemon()
        d.write_tasks("* * * * * echo old\n")
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        # The hold outlasts the load's wait and spans a minute boundary, at
        # which the old task comes due; its end brings no change notice.
        time.sleep((45 - time.time() % 60) % 60)
        holder = self.hold(d, 25000, "* * * * * echo new|")
        d.wait_for(r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: ", 30)
        d.wait_for(r"^Executing: echo old$", 30)
        self.assertEqual(holder.wait(timeout=60), 0)
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 30)
        d.wait_for(r"^Scheduled: \[\* \* \* \* \*\] -> echo new$", 10)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        d.wait_for(r"^Executing: echo new$", 75)
        # Said once, however often the open was tried again.
        warnings = [m for m in d.messages() if m.startswith("Warning: Could not open")]
        self.assertEqual(len(warnings), 1, d.messages())
        self.assertNotIn("Executing: echo old", d.messages()[d.messages().index("Scheduled: [* * * * *] -> echo new"):])
