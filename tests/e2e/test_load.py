"""Load and leaks: many runs due at once, and many runs in a row with the
daemon's descriptors, threads and resident memory back at their level.

The figures go to standard error (shown by `ctest -V` or `run.py`). The
number of runs in a row can be raised for a longer check:
  ORBILET_LOAD_TASKS=2500 ORBILET_LOAD_MINUTES=4 (the native default: 10,000
  runs; under Wine 200 tasks for 5 minutes: 1,000 runs).
"""

import os
import re
import sys
import time
import unittest

from harness import HEADER, DaemonTest, is_windows, proc_stats


def daemon_pid(d):
    """The pid of the daemon itself: the launched process, or under Wine the
    process whose first argument is the program (Wine's loader may start it
    apart from the launcher) and whose working directory is the daemon's."""
    def program_of(pid):
        try:
            return open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[0].decode("utf-8", "replace")
        except OSError:
            return ""

    if not is_windows() or program_of(d.proc.pid).endswith(".exe"):
        return d.proc.pid
    for name in os.listdir("/proc"):
        if name.isdigit() and program_of(int(name)) == os.path.abspath(d.program):
            try:
                if os.readlink("/proc/%s/cwd" % name) == os.path.realpath(d.dir):
                    return int(name)
            except OSError:
                pass
    raise AssertionError("the daemon's process is not found")


def report(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def count_lines(d, prefix):
    with d._cond:
        return sum(1 for raw in d.raw if d.message(raw).startswith(prefix))


def unfinished(d):
    """What the log says of the runs that have not printed: the lines about
    a command that ran more often than it printed."""
    started, printed, said = {}, {}, []
    with d._cond:
        messages = [d.message(raw) for raw in d.raw]
    for text in messages:
        if text.startswith("Executing: "):
            command = text[len("Executing: "):]
            started[command] = started.get(command, 0) + 1
        elif text.startswith("Output for "):
            command = text[len("Output for "):].split(": ", 1)[0]
            printed[command] = printed.get(command, 0) + 1
    short = [c for c in started if started[c] > printed.get(c, 0)]
    # "echo run-1" is also the start of "echo run-10": a command counts only
    # where a colon or the line's end follows it.
    about = re.compile("(%s)(:|$)" % "|".join(re.escape(c) for c in short)) if short else None
    for text in messages:
        if about and about.search(text) and not text.startswith(("Scheduled: ", "Executing: ", "Output for ")):
            said.append(text)
    return "; without their output: %r, and what the log says of them: %r" % (short[:20], said[:20])


def wait_count(d, prefix, count, timeout):
    """Waits until `count` lines starting with `prefix` have come."""
    deadline = time.monotonic() + timeout
    while True:
        seen = count_lines(d, prefix)
        if seen >= count:
            return seen
        if time.monotonic() > deadline or d.proc.poll() is not None:
            raise AssertionError("%d of %d lines %r within %ss%s" % (seen, count, prefix, timeout, unfinished(d)))
        time.sleep(0.2)


@unittest.skipIf(is_windows(), "natively only: 500 Windows interpreters at once are beyond a test machine")
class SameMinute(DaemonTest):
    def test_500_runs_of_30_seconds_start_in_their_minute_with_whole_output(self):
        count = 500
        pad = "x" * 1000
        # The first minute boundary at least 10 seconds away, in local time.
        due = (int(time.time()) // 60 + 1) * 60
        if due - time.time() < 10:
            due += 60
        local = time.localtime(due)
        schedule = "%d %d %d %d *" % (local.tm_min, local.tm_hour, local.tm_mday, local.tm_mon)
        commands = ["sleep 30; echo load-%03d-%s" % (k, pad) for k in range(count)]
        d = self.daemon()
        d.write_tasks("".join("%s %s\n" % (schedule, c) for c in commands))
        d.start()
        d.wait_for(r"^Successfully loaded %d tasks\.$" % count, 60)

        wait_count(d, "Executing: ", count, due - time.time() + 60)
        wait_count(d, "Output for ", count, 120)
        time.sleep(1)
        minute = time.strftime("%Y/%m/%d %H:%M:", local).encode()
        executed, outputs = [], []
        with d._cond:
            raw = list(d.raw)
        for line in raw:
            if line == b"\n":  # the log's line end after the child's own
                continue
            self.assertRegex(line, HEADER, "a line without its header: the output was cut")
            text = d.message(line)
            if text.startswith("Executing: "):
                self.assertTrue(line.startswith(minute), line[:40])
                executed.append(text[len("Executing: "):])
            elif text.startswith("Output for "):
                outputs.append(text)
        self.assertEqual(sorted(executed), sorted(commands))
        self.assertEqual(sorted(outputs), sorted("Output for %s: %s" % (c, c[len("sleep 30; echo "):]) for c in commands))
        last = max(int(line[17:19]) for line in raw if b"Executing: " in line)
        report("500 runs of 30 s: all started by second %d of their minute, %d whole output lines" % (last, len(outputs)))


class ManyRuns(DaemonTest):
    def run_batches(self, d, tasks, total):
        """Loads the tasks, lets them run until `total` runs have started in
        all, then loads an empty file and waits until no run is left; the
        levels are read then, whatever the speed of the machine (a batch
        may take longer than its minute, so runs of two minutes overlap)."""
        d.replace_tasks("".join("* * * * * echo run-%d\n" % k for k in range(tasks)))
        d.wait_for(r"^Successfully loaded %d tasks\.$" % tasks, 60)
        # A batch starts within a second; the next one is a minute away, and
        # the empty load stops the runner long before it.
        wait_count(d, "Executing: ", total, 60 * (total - count_lines(d, "Executing: ")) // tasks + 120)
        d.replace_tasks("")
        d.wait_for(r"^Successfully loaded 0 tasks\.$", 60)
        # A run that failed prints nothing: its error line ends the wait as
        # well, so that the failure is told at once rather than at the limit.
        wait_count(d, ("Output for ", "Error running"), total, 600)
        self.assertEqual(count_lines(d, "Error running"), 0, unfinished(d))
        # The last run's thread leaves just after its output line.
        time.sleep(2)
        self.assertEqual(count_lines(d, "Executing: "), total)

    def test_runs_in_a_row_leave_descriptors_threads_and_memory_at_their_level(self):
        tasks = int(os.environ.get("ORBILET_LOAD_TASKS", 200 if is_windows() else 2500))
        minutes = int(os.environ.get("ORBILET_LOAD_MINUTES", 5 if is_windows() else 4))
        d = self.daemon()
        d.write_tasks("")
        # Natively the allocator keeps an arena per core and more, each
        # used by some of the 2,500 threads at once; the pages they touched
        # stay resident while the bytes in use stay level (1-2 MiB, more on
        # machines with more cores). Two arenas keep that retention small,
        # so a leak stands out.
        d.start(env=None if is_windows() else {"MALLOC_ARENA_MAX": "2"})
        d.wait_for(r"^Successfully loaded 0 tasks\.$", 60)
        pid = daemon_pid(d)
        time.sleep(0.5)
        start = proc_stats(pid)
        # The first minute alone, then the rest: Wine keeps threads and
        # descriptors of its own once a first child has run.
        self.run_batches(d, tasks, tasks)
        warm = proc_stats(pid)
        self.run_batches(d, tasks, minutes * tasks)
        end = proc_stats(pid)

        self.assertEqual(count_lines(d, "Error running"), 0)
        # Every task ran once a minute: each command as often as the others,
        # and each minute's runs started within that minute.
        runs, minutes_seen = {}, {}
        with d._cond:
            raw = list(d.raw)
        for line in raw:
            text = d.message(line)
            if text.startswith("Executing: "):
                runs[text] = runs.get(text, 0) + 1
                minutes_seen[line[:16]] = minutes_seen.get(line[:16], 0) + 1
        self.assertEqual(set(runs.values()), {minutes})
        self.assertEqual(sorted(minutes_seen.values()), [tasks] * minutes)

        report("%d runs in a row (%d tasks, %d minutes): descriptors %d / %d / %d, threads %d / %d / %d, "
               "resident KiB %d / %d / %d (before the first run / after the first minute / at the end)"
               % (tasks * minutes, tasks, minutes, start[0], warm[0], end[0], start[1], warm[1], end[1],
                  start[2], warm[2], end[2]))
        if is_windows():
            # Wine's own threads and descriptors come with the first run and
            # stay: the level is that after the first minute. Its working set
            # keeps growing slowly outside the program's heap (a heap walk
            # in the program shows the bytes in use steady), so resident
            # memory is reported, not checked.
            self.assertEqual(end[0], warm[0])
            self.assertEqual(end[1], warm[1])
        else:
            self.assertEqual(end[0], start[0])
            self.assertEqual(end[1], start[1])
            # With two arenas the resident size rises after the first minute
            # to the level of the busiest minute and stays there: 0.3-0.9 MiB
            # on a quiet machine (flat from the fourth to the eighth minute
            # of a longer run), 1.5 MiB beside the Wine suite, where each
            # batch takes longer and more of its runs overlap. A leak of
            # 400 bytes a run would pass 3 MiB.
            self.assertLess(end[2] - warm[2], 3072)
