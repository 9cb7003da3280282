"""What the interpreter is given and what the log makes of its output: text
outside ASCII reaches the log in UTF-8, and on Windows the interpreter is
told to run none of the AutoRun commands of the registry before a task.
Wine's interpreter reads no AutoRun value and knows no %CMDCMDLINE%, so the
command line is seen through a stand-in for the interpreter."""

import os
import time

from harness import DaemonTest, is_windows, program_path


class CommandOutput(DaemonTest):
    """Each scenario starts its daemon with tasks due at one coming minute,
    so they all share one wait for a real minute boundary."""

    def test_at_one_minute_boundary(self):
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 20:
            boundary += 60
        minute = time.localtime(boundary).tm_min
        if is_windows():
            scenarios = [self.code_page(minute), self.utf8_output(minute), self.interpreter_line(minute)]
        else:
            scenarios = [self.as_printed(minute)]
        for s in scenarios:
            next(s)
        for s in scenarios:
            with self.subTest(s.__name__):
                for _ in s:
                    pass

    def started(self, minute, tasks, env=None):
        d = self.daemon()
        d.write_tasks("".join("%d * * * * %s\n" % (minute, t) for t in tasks))
        d.start(env=env)
        d.wait_for(r"^Successfully loaded %d tasks\.$" % len(tasks), 60)
        return d

    def outputs(self, d, tasks, timeout=150):
        """Each task's output line, once every task has logged one."""
        found = {}
        deadline = time.monotonic() + timeout
        while len(found) < len(tasks):
            m = d.wait_for(r"^Output for ", max(1, deadline - time.monotonic()))
            for t in tasks:
                if m.startswith("Output for %s: " % t):
                    found[t] = m[len("Output for %s: " % t):]
        return found

    def code_page(self, minute):
        # Written in the interpreter's code page (under Wine, with no
        # console, the ANSI one, 1252, where "é" is the byte 0xE9; in a
        # console 437 or 850, where it is 0x82) and logged in UTF-8.
        tasks = ["echo caf\u00e9 \u00fcber", "echo caf\u00e9& exit 2"]
        d = self.started(minute, tasks)
        yield
        out = self.outputs(d, tasks)
        self.assertEqual(out[tasks[0]], "caf\u00e9 \u00fcber\r")
        self.assertEqual(out[tasks[1]], "caf\u00e9\r")
        self.assertTrue(any(m == "Error running %s: exit status 2" % tasks[1] for m in d.messages()))
        self.assertNotIn("\ufffd", "".join(d.messages()))

    def utf8_output(self, minute):
        # Output that is UTF-8 already (a UTF-8 file, which `type` copies as
        # it is; as after `chcp 65001`) is logged as it is.
        text = "caf\u00e9 \u65e5\u672c \U0001f600"
        task = "type utf8.txt"
        d = self.daemon()
        d.write("utf8.txt", text + "\r\n")
        d.write_tasks("%d * * * * %s\n" % (minute, task))
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        yield
        self.assertEqual(self.outputs(d, [task])[task], text + "\r")

    def interpreter_line(self, minute):
        # A cmd.exe found through PATH before the system's prints its
        # command line.
        stand_in = os.path.dirname(program_path("interpreter_stand_in/cmd"))
        tasks = ["echo task", 'echo "a & b"']
        d = self.started(minute, tasks, env={"WINEPATH": "Z:" + stand_in.replace("/", "\\")})
        yield
        out = self.outputs(d, tasks)
        self.assertEqual(out[tasks[0]], 'cmd /d /c "echo task"')
        self.assertEqual(out[tasks[1]], 'cmd /d /c "echo "a & b""')

    def as_printed(self, minute):
        # The shell's output is logged as it was printed.
        task = "printf 'caf\\303\\251 \\346\\227\\245\\346\\234\\254\\n'"
        d = self.started(minute, [task])
        yield
        self.assertEqual(self.outputs(d, [task])[task], "caf\u00e9 \u65e5\u672c")
