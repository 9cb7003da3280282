"""Faults around the daemon: the task file deleted, re-created, truncated,
replaced during a load and written a thousand times; commands that fail in
every way the launcher knows; output too large for memory; the watched
directory removed. The daemon never crashes or hangs, every load runs whole
and alone, and the schedule in force is that of the file's last content."""

import os
import re
import shutil
import signal
import time

from harness import DaemonTest, is_windows, start_line

RELOADING = "orbilet.ini changed! Reloading tasks..."
LOAD_END = re.compile(r"^(Successfully loaded \d+ tasks\.|Warning: Could not open orbilet\.ini: .*)$")
LOAD_LINE = re.compile(r"^(Scheduled: |Error scheduling \[|Skipping invalid line: |Warning: Skipping line |"
                       r"Warning: Could not read orbilet\.ini)")
# Large, but within the 64 MiB a run keeps. Wine's interpreter types a file
# at about 2 MB/s through the daemon's pipe, so under Wine it is 50 MiB.
BIG_OUTPUT = (50 if is_windows() else 63) * 1024 * 1024


def loads(d):
    """The loads in the log, each the list of its messages, checking that
    every load is whole and that none begins before the last has ended."""
    loaded, current = [], None
    for m in d.messages():
        if m == "Starting Vantic..." or m == RELOADING:
            assert current is None, "a load began inside another: %r" % loaded[-1:]
            current = []
        elif m == start_line():
            assert current == [], "the start line not right after the banner: %r" % m
        elif LOAD_END.match(m):
            assert current is not None, "a load's end outside any load: %r" % m
            loaded.append(current + [m])
            current = None
        elif LOAD_LINE.match(m):
            assert current is not None, "a load's message outside any load: %r" % m
            current.append(m)
        else:
            assert current is None, "%r inside a load" % m
    assert current is None, "a load never ended"
    return loaded


class TaskFileFaults(DaemonTest):
    def started(self, text="0 0 1 1 * echo start\n"):
        d = self.daemon()
        d.write_tasks(text)
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        return d

    def assert_final(self, d, command):
        """The last load loaded exactly the one task `command`, and the daemon
        still reloads."""
        d.settle()
        self.assertEqual(loads(d)[-1], ["Scheduled: [0 0 1 1 *] -> " + command, "Successfully loaded 1 tasks."])
        d.replace_tasks("0 0 1 1 * echo alive\n")
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo alive$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        self.assertIsNone(d.proc.poll())
        loads(d)

    def test_deleted_recreated_truncated(self):
        d = self.started()
        os.remove(d.path("orbilet.ini"))
        d.settle()
        d.write_tasks("0 0 1 1 * echo again\n")
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo again$", 20)
        d.settle()
        self.assertEqual(loads(d)[-1][-1], "Successfully loaded 1 tasks.")
        with open(d.path("orbilet.ini"), "r+b") as f:
            f.truncate(0)
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.settle()
        self.assertEqual(loads(d)[-1], ["Successfully loaded 0 tasks."])
        d.write_tasks("0 0 1 1 * echo last\n")
        self.assert_final(d, "echo last")

    def test_replaced_while_a_load_reads_it(self):
        # A big file takes a while to load; its replacement lands meanwhile.
        big = "".join("0 0 1 1 * echo big %d\n" % i for i in range(100_000))
        d = self.started()
        d.write("big.tmp", big)
        os.replace(d.path("big.tmp"), d.path("orbilet.ini"))
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo big 1000$", 30)
        d.write("small.tmp", "0 0 1 1 * echo small\n")
        os.replace(d.path("small.tmp"), d.path("orbilet.ini"))
        self.assertNotIn("Successfully loaded 100000 tasks.", d.messages())
        d.wait_for(r"^Successfully loaded 100000 tasks\.$", 120)
        self.assert_final(d, "echo small")
        # The big load read the big file whole, though it was replaced.
        big_load = [l for l in loads(d) if len(l) > 1000]
        self.assertEqual(len(big_load), 1)
        self.assertEqual(big_load[0][-2:], ["Scheduled: [0 0 1 1 *] -> echo big 99999", "Successfully loaded 100000 tasks."])

    def test_thousand_writes_in_ten_seconds(self):
        d = self.started()
        began = time.monotonic()
        for i in range(1000):
            d.write_tasks("# write %d\n0 0 1 1 * echo v%d\n" % (i, i))
            time.sleep(max(0.0, began + (i + 1) * 0.01 - time.monotonic()))
        elapsed = time.monotonic() - began
        self.assertLess(elapsed, 11)
        d.settle(seconds=5, timeout=180)
        total = len(loads(d))
        print("1,000 writes in %.1f s gave %d loads" % (elapsed, total - 1))
        self.assert_final(d, "echo v999")


class FailingCommands(DaemonTest):
    """Every scenario starts its daemon with tasks due at one coming minute,
    so they all share one wait for a real minute boundary."""

    def test_at_one_minute_boundary(self):
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 20:
            boundary += 60
        minute = time.localtime(boundary).tm_min
        scenarios = [self.failing_commands(minute), self.removed_directory(minute)]
        if is_windows():
            scenarios += [self.not_found(minute), self.planted_interpreter(minute)]
        else:
            scenarios += [self.too_large_for_memory(minute)]
        for s in scenarios:
            next(s)
        for s in scenarios:
            with self.subTest(s.__name__):
                for _ in s:
                    pass

    def failing_commands(self, minute):
        d = self.daemon()
        d.write("big.txt", b"y" * BIG_OUTPUT)
        if is_windows():
            # A Windows program ended from outside ends its run with exit
            # code 0 under Wine (Wine reports 0 for it), so there is no error
            # line to check: under Wine the task killed from outside is left
            # out.
            exit3, missing, victim, holder, big = (
                "echo out& exit 3",
                "nosuch_orbilet_command",
                None,
                "start /b ping -n 21 127.0.0.1 & echo started",
                "type big.txt",
            )
        else:
            exit3, missing, victim, holder, big = (
                "echo out; exit 3",
                "nosuch_orbilet_command",
                "echo $$ > victim.pid; exec sleep 47",
                "sleep 20 & echo started",
                "cat big.txt",
            )
        tasks = [t for t in (exit3, missing, victim, holder, big) if t]
        d.write_tasks("".join("%d * * * * %s\n" % (minute, t) for t in tasks))
        d.start()
        d.wait_for(r"^Successfully loaded %d tasks\.$" % len(tasks), 60)
        yield

        d.wait_for(r"^Executing: ", 100)
        first = time.monotonic()
        time.sleep(2)
        started = [m for m in d.messages() if m.startswith("Executing: ")]
        self.assertEqual(sorted(started), sorted("Executing: " + t for t in tasks))

        if victim:
            self.kill_victim(d)
        lines = self.run_lines(d, tasks, [victim], timeout=180)
        lf = "\r" if is_windows() else ""
        self.assertEqual(lines[exit3], ["Error running %s: exit status 3" % exit3, "Output for %s: out%s" % (exit3, lf)])
        self.assertRegex(lines[missing][0], r"^Error running %s: exit status [1-9]\d*$" % missing)
        self.assertRegex(lines[missing][1], r"^Output for %s: ." % missing)
        print("not found by the interpreter: %r" % lines[missing][1])
        if victim:
            self.assertEqual(lines[victim], ["Error running %s: terminated by signal 9 (Killed)" % victim])
        # The holder's run ends only when the background program lets go of
        # the pipe, about 20 seconds after it began.
        self.assertGreater(self.arrived[holder] - first, 15)
        self.assertRegex(lines[holder][-1], r"^Output for %s: started" % re.escape(holder))
        self.assertEqual(len(lines[big]), 1)
        self.assertEqual(len(lines[big][0]), len("Output for %s: " % big) + BIG_OUTPUT)
        self.assertTrue(lines[big][0].endswith("y" * 1000))
        print("%d MB of output logged %.0f s after the run began" % (BIG_OUTPUT >> 20, self.arrived[big] - first))
        self.still_reloads(d)

    def kill_victim(self, d):
        """Kills the run's shell from outside, by the id it wrote down."""
        deadline = time.monotonic() + 20
        while True:
            try:
                with open(d.path("victim.pid")) as f:
                    victim = int(f.read())
                break
            except (OSError, ValueError):
                self.assertLess(time.monotonic(), deadline, "the run to kill never started")
                time.sleep(0.2)
        os.kill(victim, signal.SIGKILL)

    def run_lines(self, d, tasks, without_output, timeout):
        """Waits until every task's run has logged its error and output lines
        (only its error line for a task in `without_output`); gives each
        task's lines after Executing."""
        lines = {t: [] for t in tasks}
        self.arrived = {}
        deadline = time.monotonic() + timeout
        done = set()
        while len(done) < len(tasks):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "runs not ended: %s" % (set(tasks) - done))
            m = d.wait_for(r"^(Error running|Output for) ", remaining)
            for t in tasks:
                if m.startswith("Error running %s: " % t) or m.startswith("Output for %s: " % t):
                    lines[t].append(m)
                    self.arrived[t] = time.monotonic()
                    if m.startswith("Output for ") or t in without_output:
                        done.add(t)
        return lines

    def still_reloads(self, d):
        d.replace_tasks("0 0 1 1 * echo alive\n")
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo alive$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        self.assertIsNone(d.proc.poll())

    def removed_directory(self, minute):
        d = self.daemon()
        d.write_tasks("%d * * * * echo still\n" % minute)
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        shutil.rmtree(d.dir)
        yield

        gone = "Watcher error: the watched directory is gone; changes to orbilet.ini are no longer picked up"
        d.wait_for(r"^Executing: echo still$", 100)
        d.settle()
        messages = d.messages()
        # Linux tells of a removed directory only once no process has it as
        # its working directory, and the daemon's working directory is the
        # watched one; Wine learns of it through the same system. So the
        # warning may never come; it must never come twice.
        print("removed directory: %d warning line(s)" % messages.count(gone))
        self.assertLessEqual(messages.count(gone), 1)
        if not is_windows():
            # The shell may first say that its working directory is gone.
            self.assertRegex("\n".join(messages), r"\nOutput for echo still: (sh: .*\n)?still\n")
        self.assertIsNone(d.proc.poll())

    def not_found(self, minute):
        # PATHEXT of a lone ';' matches only a file named cmd without any
        # extension, so the interpreter is never found.
        d = self.daemon(program="cmd")
        d.write_tasks("%d * * * * echo hi\n" % minute)
        windows_path = "Z:" + os.environ["ORBILET_BIN"].replace("/", "\\")
        d.start(args=["/c", "set PATHEXT=;&& " + windows_path])
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        yield

        d.wait_for(r"^Executing: echo hi$", 100)
        self.assertEqual(d.wait_for(r"^Error running ", 20),
                         'Error running echo hi: launch: "cmd": executable file not found in %PATH%')
        d.expect_none(r"^Output for ", 2)
        self.still_reloads(d)

    def planted_interpreter(self, minute):
        d = self.daemon()
        d.write("cmd.exe", b"MZ not the system's interpreter")
        d.write_tasks("%d * * * * echo hi\n" % minute)
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        yield

        d.wait_for(r"^Executing: echo hi$", 100)
        self.assertEqual(d.wait_for(r"^Error running ", 20),
                         'Error running echo hi: launch: "cmd": cannot run executable found relative to current directory')
        d.expect_none(r"^Output for ", 2)
        self.still_reloads(d)

    def too_large_for_memory(self, minute):
        # The daemon's address space is limited to 512 MB; the command prints 2 GB.
        d = self.daemon(program="prlimit")
        command = "head -c 2147483648 /dev/zero"
        d.write_tasks("%d * * * * %s\n" % (minute, command))
        d.start(args=["--as=%d" % (512 << 20), "--", os.environ["ORBILET_BIN"]])
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        yield

        d.wait_for(r"^Executing: %s$" % command, 100)
        error = d.wait_for(r"^Error running ", 120)
        # A run keeps 64 MiB, so the limit is never reached.
        self.assertEqual(error, "Error running %s: output too large, cut at 67108864 bytes: "
                         "read 2147483648 bytes, kept 67108864" % command)
        output = d.wait_for(r"^Output for ", 30)
        self.assertEqual(output, "Output for %s: " % command + "\0" * (64 << 20))
        print("2 GB of output under a 512 MB address space: kept 64 MiB")
        self.still_reloads(d)
