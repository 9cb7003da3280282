"""The metrics file (`orbilet --metrics FILE`) as its readers see it.

Natively, a real node exporter serves the file from its text file folder and
a real Prometheus server scrapes it: three tasks over two minute boundaries,
and ten thousand tasks run at one boundary while the file, megabytes long, is
replaced under its readers. Under Wine, the Windows build's file passes
promtool and holds the same families and figures as the native build's for
the same task file, and a reader that holds it without sharing deletion
delays its replacement but loses no update.

The file is rewritten at most every few seconds, so every check waits on
content with a deadline.
"""

import os
import re
import select
import signal
import subprocess
import threading
import time
import unittest

from harness import DaemonTest, command_for, expected_build, is_windows, program_path
from prometheus_stack import Stack

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE_BIN = os.path.join(REPO, "build", "native", "orbilet")
PROMTOOL = "/usr/bin/promtool"

# Two refused lines: too few fields, and a minute out of range.
REFUSED = "not a task\n61 * * * * echo bad\n"
# A task that never comes due while a test runs, its fields apart by runs of
# blanks and tabs, its command with what a label value must escape and a
# letter beyond ASCII.
NEVER_LINE = '0  0 1\t1 *   echo  "never"  back\\slash  caf\u00e9\n'
NEVER_SCHEDULE, NEVER = "0 0 1 1 *", 'echo "never" back\\slash caf\u00e9'

# The families, each with its type; the task ones carry `schedule` and
# `command` labels, the daemon's none.
TASK_FAMILIES = {
    "orbilet_task_runs_total": "counter",
    "orbilet_task_failures_total": "counter",
    "orbilet_task_last_start_timestamp_seconds": "gauge",
    "orbilet_task_last_end_timestamp_seconds": "gauge",
    "orbilet_task_last_success_timestamp_seconds": "gauge",
    "orbilet_task_last_duration_seconds": "gauge",
    "orbilet_task_last_exit_code": "gauge",
    "orbilet_task_runs_in_progress": "gauge",
    "orbilet_task_next_activation_timestamp_seconds": "gauge",
    "orbilet_task_missed_runs_total": "counter",
    "orbilet_task_late_runs_total": "counter",
    "orbilet_task_time_limit_endings_total": "counter",
    "orbilet_task_overlap_skips_total": "counter",
    "orbilet_task_fleet_skips_total": "counter",
    "orbilet_task_last_due_timestamp_seconds": "gauge",
}
DAEMON_FAMILIES = {
    "orbilet_tasks_loaded": "gauge",
    "orbilet_task_lines_refused": "gauge",
    "orbilet_last_load_timestamp_seconds": "gauge",
    "orbilet_last_load_opened": "gauge",
}
# The writer's version and commit, as labels of a constant 1.
BUILD_FAMILY = {"orbilet_build_info": "gauge"}
# Figures two daemons given the same task file at the same minute agree on;
# the other families are times of day.
EXACT = {
    "orbilet_task_runs_total", "orbilet_task_failures_total", "orbilet_task_last_exit_code",
    "orbilet_task_runs_in_progress", "orbilet_task_next_activation_timestamp_seconds",
    "orbilet_task_missed_runs_total", "orbilet_task_late_runs_total",
    "orbilet_task_time_limit_endings_total", "orbilet_task_overlap_skips_total",
    "orbilet_task_fleet_skips_total", "orbilet_task_last_due_timestamp_seconds",
    "orbilet_tasks_loaded", "orbilet_task_lines_refused", "orbilet_last_load_opened", "orbilet_build_info",
}


def next_new_year():
    """1 January 00:00 of next year, local time, in seconds since the epoch."""
    return time.mktime((time.localtime().tm_year + 1, 1, 1, 0, 0, 0, 0, 0, -1))


def next_at_minute(after, minute):
    """The first whole minute after `after` whose local minute is `minute`."""
    t = (int(after) // 60 + 1) * 60
    while time.localtime(t).tm_min != minute:
        t += 60
    return t


def count_messages(d, pattern):
    regex = re.compile(pattern)
    return sum(1 for m in d.messages() if regex.search(m))


def wait_messages(d, pattern, count, timeout):
    """Waits until `count` lines of the whole log match `pattern`."""
    deadline = time.monotonic() + timeout
    while True:
        seen = count_messages(d, pattern)
        if seen >= count:
            return
        if time.monotonic() > deadline or d.proc.poll() is not None:
            raise AssertionError("%d of %d lines %r within %ss; log so far:\n%s"
                                 % (seen, count, pattern, timeout, "\n".join(d.messages()[-50:])))
        time.sleep(0.5)


def wait_until(what, failures, timeout, pause=1.0):
    """Calls `failures` (which gives a list of what does not hold yet) until
    it gives an empty list."""
    deadline = time.monotonic() + timeout
    while True:
        failed = failures()
        if not failed:
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s: not within %ss:\n  %s" % (what, timeout, "\n  ".join(map(str, failed))))
        time.sleep(pause)


# The text format, read strictly: UTF-8 without a byte order mark, LF line
# ends, a line end after the last line, a HELP and a TYPE line before each
# family's samples, no timestamps.
SAMPLE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')
UNESCAPE = {"\\\\": "\\", '\\"': '"', "\\n": "\n"}


def parse_exposition(data):
    """{family: (type, help, {labels as a sorted tuple: value})}; raises on
    anything the format does not allow."""
    if data.startswith(b"\xef\xbb\xbf"):
        raise ValueError("byte order mark")
    if b"\r" in data:
        raise ValueError("CR in the file")
    if not data.endswith(b"\n"):
        raise ValueError("no line end after the last line")
    families, current = {}, None
    helps, types = {}, {}
    for number, line in enumerate(data.decode("utf-8").split("\n")[:-1], 1):
        where = "line %d %r" % (number, line)
        if line.startswith("# HELP "):
            name, _, text = line[len("# HELP "):].partition(" ")
            if name in helps or name in families:
                raise ValueError("second HELP, or HELP after samples: " + where)
            helps[name] = text
        elif line.startswith("# TYPE "):
            name, _, kind = line[len("# TYPE "):].partition(" ")
            if name in types or name in families or name not in helps:
                raise ValueError("second TYPE, TYPE after samples, or TYPE without HELP: " + where)
            types[name] = kind
            families[name] = (kind, helps[name], {})
            current = name
        elif line.startswith("#") or not line:
            raise ValueError("unexpected line: " + where)
        else:
            match = SAMPLE.fullmatch(line)
            if not match:
                raise ValueError("not a sample (or a sample with a timestamp): " + where)
            name, label_text, value = match.groups()
            if name != current:
                raise ValueError("sample outside its family's block: " + where)
            labels, rest = [], label_text or ""
            while rest:
                label = LABEL.match(rest)
                if not label:
                    raise ValueError("bad labels: " + where)
                labels.append((label.group(1), re.sub(r"\\.", lambda e: UNESCAPE[e.group(0)], label.group(2))))
                rest = rest[label.end():]
            key = tuple(sorted(labels))
            if key in families[name][2]:
                raise ValueError("series twice: " + where)
            families[name][2][key] = float(value)
    for name in helps:
        if name not in types:
            raise ValueError("HELP without TYPE: " + name)
    return families


def task_key(schedule, command):
    return (("command", command), ("schedule", schedule))


def read_families(path):
    """The parsed file, or None while there is none."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return None
    return parse_exposition(data)


def series(families, name, schedule=None, command=None):
    """One series' value, or None when absent."""
    if families is None or name not in families:
        return None
    return families[name][2].get(task_key(schedule, command) if command is not None else ())


def check_with_promtool(test, path):
    """promtool takes the file, and so does the strict reading above."""
    with open(path, "rb") as f:
        check = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True, timeout=60)
    test.assertEqual(check.returncode, 0, (path, check.stdout, check.stderr))
    test.assertIsNotNone(read_families(path))


class FileReader(threading.Thread):
    """Reads a file over and over while the daemon replaces it: each read
    must give a whole file (`series` runs_total lines and a line end at the
    end), and the contents seen are counted."""

    def __init__(self, path, series_count):
        super().__init__(daemon=True)
        self.path, self.series_count = path, series_count
        self.reads, self.versions, self.torn = 0, 0, []
        self.done = threading.Event()

    def run(self):
        last = None
        while not self.done.wait(0.2):
            try:
                with open(self.path, "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                continue
            self.reads += 1
            if data != last:
                self.versions += 1
                last = data
            runs = data.count(b"\norbilet_task_runs_total{")
            if not data.endswith(b"\n") or runs != self.series_count:
                self.torn.append((len(data), runs))

    def stop(self):
        self.done.set()
        self.join(timeout=30)


@unittest.skipIf(is_windows(), "natively only: the exporter and the server are programs of this machine")
class ScrapedByPrometheus(DaemonTest):
    """Both daemons start together and share the minute boundaries, so the
    module waits for two boundaries in all."""

    def test_three_tasks_over_two_minutes_and_ten_thousand_over_one(self):
        began, began_wall = time.monotonic(), time.time()
        stack = Stack()
        self.addCleanup(stack.stop)
        few_file = os.path.join(stack.exporter("few"), "orbilet.prom")
        # Megabytes of samples take the exporter and the server seconds to
        # take in, more than one second's scrape allows.
        many_file = os.path.join(stack.exporter("many", interval=10), "orbilet.prom")
        stack.start()
        print("exporters and server ready in %.1f s" % (time.monotonic() - began))

        few = self.daemon()
        few.write_tasks("* * * * * echo ok\n* * * * * exit 3\n" + NEVER_LINE + REFUSED)
        few.start(args=["--metrics", few_file])
        many = self.daemon()
        many.write_tasks("".join("* * * * * exit 0 # %d\n" % n for n in range(10000)))
        reader = FileReader(many_file, 10000)
        reader.start()
        self.addCleanup(reader.stop)
        many.start(args=["--metrics", many_file])
        few.wait_for(r"^Successfully loaded 3 tasks\.$", 60)
        many.wait_for(r"^Successfully loaded 10000 tasks\.$", 120)
        loaded = time.time()

        with self.subTest("ten thousand tasks"):
            self.ten_thousand(stack, reader, began, loaded)
        many.stop()
        with self.subTest("three tasks"):
            self.three_tasks(stack, few, few_file, began, began_wall)
        print("whole test: %.0f s" % (time.monotonic() - began))

    def no_scrape_error(self, stack, job, began):
        """Every scrape of the job so far read its folder without error."""
        window = int(time.monotonic() - began) + 5
        errors = stack.samples('node_textfile_scrape_error{job="%s"}' % job, window)
        self.assertEqual(len(errors), 1, errors)
        values = list(errors.values())[0]
        self.assertEqual([(t, v) for t, v in values if v != 0], [])
        ups = list(stack.samples('up{job="%s"}' % job, window).values())[0]
        print("%s: %d scrapes, %d with the file read, all without error"
              % (job, len(ups), len(values)))
        return len(values)

    def ten_thousand(self, stack, reader, began, loaded):
        boundary = (int(loaded) // 60 + 1) * 60
        job = '{job="many"}'

        def failures():
            failed = []
            loaded_tasks = stack.values("orbilet_tasks_loaded" + job)
            if loaded_tasks != 10000:
                failed.append("tasks loaded: %r" % loaded_tasks)
            runs = stack.values("sum(orbilet_task_runs_total%s)" % job)
            if runs is None or runs < 10000:
                failed.append("runs in all: %r" % runs)
            ran = stack.values("count(orbilet_task_runs_total%s >= 1)" % job)
            if ran != 10000:
                failed.append("tasks that ran: %r" % ran)
            return failed

        wait_until("ten thousand runs", failures, boundary - time.time() + 240, pause=2)
        print("ten thousand runs in the scraped file %.0f s after the boundary" % (time.time() - boundary))
        self.assertEqual(stack.values("sum(orbilet_task_failures_total%s)" % job), 0)
        self.assertEqual(stack.values("count(orbilet_task_next_activation_timestamp_seconds%s)" % job), 10000)
        self.assertGreater(self.no_scrape_error(stack, "many", began), 0)
        reader.stop()
        print("the file read %d times while it was replaced, %d contents seen" % (reader.reads, reader.versions))
        self.assertEqual(reader.torn, [], "reads that gave a partial file: (bytes, runs_total lines)")
        # The file of the load, and at least one after the runs.
        self.assertGreaterEqual(reader.versions, 2)

    def three_tasks(self, stack, few, few_file, began, began_wall):
        wait_messages(few, r"^Output for echo ok: ok$", 2, 200)
        wait_messages(few, r"^Error running exit 3: exit status 3$", 2, 60)
        new_year = next_new_year()
        job = '{job="few"}'
        every = "* * * * *"

        def values(name):
            return stack.values(name + job, "command")

        def failures():
            failed = []

            def expect(what, got, wanted):
                if not wanted(got):
                    failed.append("%s: %r" % (what, got))

            runs = values("orbilet_task_runs_total")
            expect("runs", runs, lambda r: r.get("echo ok", 0) >= 2 and r.get("exit 3", 0) >= 2
                   and r.get(NEVER) == 0)
            fails = values("orbilet_task_failures_total")
            expect("failures", fails, lambda f: f.get("exit 3", 0) >= 2 and f.get("echo ok") == 0
                   and f.get(NEVER) == 0)
            expect("exit codes", values("orbilet_task_last_exit_code"),
                   lambda c: c == {"echo ok": 0, "exit 3": 3})
            expect("next activations", values("orbilet_task_next_activation_timestamp_seconds"),
                   lambda n: n.get(NEVER) == new_year)
            expect("in progress", values("orbilet_task_runs_in_progress"),
                   lambda g: g == {"echo ok": 0, "exit 3": 0, NEVER: 0})
            expect("tasks loaded", stack.values("orbilet_tasks_loaded" + job), lambda n: n == 3)
            expect("lines refused", stack.values("orbilet_task_lines_refused" + job), lambda n: n == 2)
            expect("last load opened", stack.values("orbilet_last_load_opened" + job), lambda n: n == 1)
            return failed

        wait_until("three tasks after two boundaries", failures, 90)

        # Each series carries exactly its task's schedule and command.
        for name in TASK_FAMILIES:
            for r in stack.query(name + job):
                labels = dict(r["metric"])
                self.assertEqual(set(labels), {"__name__", "job", "instance", "schedule", "command"}, r)
                self.assertEqual(labels["schedule"], NEVER_SCHEDULE if labels["command"] == NEVER else every, r)
        # The last_* series appear with a run of their kind; the counters of
        # late and missed runs are there from the load, at 0.
        for name in ("orbilet_task_missed_runs_total", "orbilet_task_late_runs_total"):
            self.assertEqual(values(name), {"echo ok": 0, "exit 3": 0, NEVER: 0}, name)
        self.assertEqual(set(values("orbilet_task_last_success_timestamp_seconds")), {"echo ok"})
        for name in ("orbilet_task_last_start_timestamp_seconds", "orbilet_task_last_end_timestamp_seconds",
                     "orbilet_task_last_duration_seconds"):
            self.assertEqual(set(values(name)), {"echo ok", "exit 3"}, name)
        now = time.time()
        starts = values("orbilet_task_last_start_timestamp_seconds")
        ends = values("orbilet_task_last_end_timestamp_seconds")
        durations = values("orbilet_task_last_duration_seconds")
        for command in ("echo ok", "exit 3"):
            self.assertLessEqual(began_wall, starts[command])
            self.assertLessEqual(starts[command], ends[command])
            self.assertLessEqual(ends[command], now)
            self.assertLessEqual(0, durations[command])
            self.assertLessEqual(durations[command], ends[command] - starts[command] + 1)
        self.assertLessEqual(values("orbilet_task_last_success_timestamp_seconds")["echo ok"], now)
        # Every-minute tasks come due at a whole minute after their last start.
        for command, due in values("orbilet_task_next_activation_timestamp_seconds").items():
            if command != NEVER:
                self.assertEqual(due % 60, 0, command)
                self.assertGreater(due, starts[command], command)
        # The last activation that came due is a whole minute, told by the
        # tasks that have come due and by no other.
        dues = values("orbilet_task_last_due_timestamp_seconds")
        self.assertEqual(set(dues), {"echo ok", "exit 3"})
        for command, due in dues.items():
            self.assertEqual(due % 60, 0, command)
            self.assertTrue(began_wall < due <= now, (command, due))
        version, commit = expected_build()
        self.assertEqual([(r["metric"].get("version"), r["metric"].get("commit"), r["value"][1])
                          for r in stack.query("orbilet_build_info" + job)], [(version, commit, "1")])
        load_time = stack.values("orbilet_last_load_timestamp_seconds" + job)
        self.assertLessEqual(began_wall, load_time)
        self.assertLessEqual(load_time, now)
        self.assertGreater(self.no_scrape_error(stack, "few", began), 0)
        check_with_promtool(self, few_file)


@unittest.skipUnless(is_windows(), "the Windows build's file")
class WindowsFile(DaemonTest):
    """Both scenarios wait for one shared minute boundary."""

    def test_at_one_minute_boundary(self):
        # At least 50 seconds away: three daemons and a reader start before
        # it, two of them under Wine.
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 50:
            boundary += 60
        # The reader's scenario first: it watches the file from the
        # boundary on, while the reader holds it.
        scenarios = [self.held_by_a_reader(boundary), self.same_as_native(boundary)]
        for s in scenarios:
            next(s)
        self.assertLess(time.time(), boundary, "not all started before the boundary their tasks are due at")
        for s in scenarios:
            with self.subTest(s.__name__):
                for _ in s:
                    pass

    def same_as_native(self, boundary):
        minute = time.localtime(boundary).tm_min
        tasks = "%d * * * * echo ok\n%d * * * * exit 3\n%s%s" % (minute, minute, NEVER_LINE, REFUSED)
        every = "%d * * * *" % minute
        windows = self.daemon()
        windows.write_tasks(tasks)
        windows.start(args=["--metrics", "orbilet.prom"])
        native = None
        if os.path.exists(NATIVE_BIN):
            native = self.daemon(program=NATIVE_BIN, native=True)
            native.write_tasks(tasks)
            native.start(args=["--metrics", "orbilet.prom"])
        started = time.time()
        for d in filter(None, (windows, native)):
            d.wait_for(r"^Successfully loaded 3 tasks\.$", 60)
        yield

        def ran(families):
            return (series(families, "orbilet_task_runs_total", every, "echo ok") == 1
                    and series(families, "orbilet_task_runs_total", every, "exit 3") == 1
                    and series(families, "orbilet_task_failures_total", every, "exit 3") == 1)

        files = {}
        for d in filter(None, (windows, native)):
            wait_messages(d, r"^Error running exit 3: exit status 3$", 1, boundary - time.time() + 120)
            wait_messages(d, r"^Output for echo ok: ok\r?$", 1, 60)
            wait_until("runs in " + d.path("orbilet.prom"),
                       lambda: [] if ran(read_families(d.path("orbilet.prom"))) else ["not yet"], 60, pause=0.5)
            check_with_promtool(self, d.path("orbilet.prom"))
            files[d] = read_families(d.path("orbilet.prom"))
            # Writing the file beside the task file is no change of it.
            self.assertEqual(count_messages(d, r"changed! Reloading"), 0)

        got = files[windows]
        self.assertEqual({name: kind for name, (kind, _, _) in got.items()},
                         {**TASK_FAMILIES, **DAEMON_FAMILIES, **BUILD_FAMILY})
        for name, (_, help_text, _) in got.items():
            self.assertTrue(help_text, name)
        ok, fail, never = task_key(every, "echo ok"), task_key(every, "exit 3"), task_key(NEVER_SCHEDULE, NEVER)
        wanted = {
            "orbilet_task_runs_total": {ok: 1, fail: 1, never: 0},
            "orbilet_task_failures_total": {ok: 0, fail: 1, never: 0},
            "orbilet_task_last_exit_code": {ok: 0, fail: 3},
            "orbilet_task_runs_in_progress": {ok: 0, fail: 0, never: 0},
            "orbilet_task_next_activation_timestamp_seconds": {
                ok: next_at_minute(boundary, minute), fail: next_at_minute(boundary, minute), never: next_new_year()},
            "orbilet_task_missed_runs_total": {ok: 0, fail: 0, never: 0},
            "orbilet_task_late_runs_total": {ok: 0, fail: 0, never: 0},
            "orbilet_task_time_limit_endings_total": {ok: 0, fail: 0, never: 0},
            "orbilet_task_overlap_skips_total": {ok: 0, fail: 0, never: 0},
            "orbilet_task_fleet_skips_total": {ok: 0, fail: 0, never: 0},
            "orbilet_task_last_due_timestamp_seconds": {ok: boundary, fail: boundary},
            "orbilet_tasks_loaded": {(): 3},
            "orbilet_task_lines_refused": {(): 2},
            "orbilet_last_load_opened": {(): 1},
            "orbilet_build_info": {(("commit", expected_build()[1]), ("version", expected_build()[0])): 1},
        }
        self.assertEqual({name: got[name][2] for name in EXACT}, wanted)
        now = time.time()
        for d, families in files.items():
            times = {name: families[name][2] for name in families if name not in EXACT}
            self.assertEqual({name: set(s) for name, s in times.items()}, {
                "orbilet_task_last_start_timestamp_seconds": {ok, fail},
                "orbilet_task_last_end_timestamp_seconds": {ok, fail},
                "orbilet_task_last_success_timestamp_seconds": {ok},
                "orbilet_task_last_duration_seconds": {ok, fail},
                "orbilet_last_load_timestamp_seconds": {()},
            }, d.program)
            for key in (ok, fail):
                start = times["orbilet_task_last_start_timestamp_seconds"][key]
                end = times["orbilet_task_last_end_timestamp_seconds"][key]
                duration = times["orbilet_task_last_duration_seconds"][key]
                self.assertTrue(boundary - 2 <= start <= end <= now, (d.program, key, start, end))
                self.assertTrue(0 <= duration <= end - start + 1, (d.program, key, duration))
            success = times["orbilet_task_last_success_timestamp_seconds"][ok]
            self.assertTrue(boundary - 2 <= success <= now, (d.program, success))
            load_time = times["orbilet_last_load_timestamp_seconds"][()]
            self.assertTrue(started - 2 <= load_time <= now, (d.program, load_time))

        if native is None:
            with self.subTest("the native build's file"):
                self.skipTest("no native build at %s to compare with" % NATIVE_BIN)
            return
        theirs = files[native]
        self.assertEqual({name: (kind, text) for name, (kind, text, _) in got.items()},
                         {name: (kind, text) for name, (kind, text, _) in theirs.items()})
        self.assertEqual({name: set(s) for name, (_, _, s) in got.items()},
                         {name: set(s) for name, (_, _, s) in theirs.items()})
        self.assertEqual({name: theirs[name][2] for name in EXACT}, wanted)

    def held_by_a_reader(self, boundary):
        minute = time.localtime(boundary).tm_min
        every = "%d * * * *" % minute
        tasks = "%d * * * * echo one\n%d * * * * echo two\n" % (minute, minute)
        d = self.daemon()
        d.write_tasks(tasks)
        d.start(args=["--metrics", "orbilet.prom"])
        d.wait_for(r"^Successfully loaded 2 tasks\.$", 60)
        path, new = d.path("orbilet.prom"), d.path("orbilet.prom.new")

        def runs(families):
            return [series(families, "orbilet_task_runs_total", every, c) for c in ("echo one", "echo two")]

        wait_until("the file of the load", lambda: [] if runs(read_families(path)) == [0, 0] else ["not yet"], 60,
                   pause=0.5)
        # Held from now until well after the runs: longer than the daemon's
        # retries, so the update must wait for a later try.
        hold = int((boundary - time.time() + 40) * 1000)
        holder = subprocess.Popen(command_for(program_path("hold_read"), "orbilet.prom", str(hold)), cwd=d.dir,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        self.addCleanup(self.end_holder, holder)
        ready, _, _ = select.select([holder.stdout], [], [], 60)
        self.assertTrue(ready and holder.stdout.readline().strip() == b"held", "the reader never held the file")
        with open(path, "rb") as f:
            before = f.read()
        yield

        wait_messages(d, r"^Output for echo one: one\r$", 1, boundary - time.time() + 90)
        wait_messages(d, r"^Output for echo two: two\r$", 1, 30)
        # The update waits beside the file while the reader holds it.
        deadline = time.monotonic() + 60
        while not os.path.exists(new):
            self.assertIsNone(holder.poll(), "the hold ended before the daemon tried to replace the file")
            self.assertLess(time.monotonic(), deadline, "no update written beside the held file")
            time.sleep(0.1)
        with open(path, "rb") as f:
            during = f.read()
        self.assertIsNone(holder.poll(), "the hold ended before the held file was read")
        self.assertEqual(during, before)

        self.assertEqual(holder.wait(timeout=boundary - time.time() + 120), 0)
        held = d.messages()
        wait_until("the update after the hold", lambda: [] if runs(read_families(path)) == [1, 1] else
                   [runs(read_families(path))], 60, pause=0.5)
        print("while the file was held the daemon said:\n  " + ("\n  ".join(
            m for m in held if "prom" in m or "metrics" in m.lower()) or "(nothing)"))
        after = len(d.messages())
        check_with_promtool(self, path)

        # A load after the hold is written as usual, with nothing said.
        last_load = series(read_families(path), "orbilet_last_load_timestamp_seconds")
        d.replace_tasks("# again\n" + tasks)
        d.wait_for(r"^Successfully loaded 2 tasks\.$", 30)
        wait_until("the file of the load after the hold", lambda: [] if series(
            read_families(path), "orbilet_last_load_timestamp_seconds") > last_load else ["not yet"], 60, pause=0.5)
        d.settle()
        since = d.messages()[after:]
        self.assertEqual([m for m in since if "prom" in m or "metrics" in m.lower()
                          or m.startswith("Error") or m.startswith("Warning")], [])
        self.assertFalse(os.path.exists(new))

    @staticmethod
    def end_holder(holder):
        if holder.poll() is None:
            os.killpg(holder.pid, signal.SIGKILL)
        holder.wait(timeout=30)
        holder.stdout.close()
