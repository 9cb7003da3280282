"""`--log-format json`: every line of a daemon's life is one JSON object
with its time, level, event, message and the event's fields: the start, a
refused line, a reload, runs with output and with an error, and (natively,
libfaketime moving the clock) a step of the clock with the runs it passed
over, all at one minute boundary."""

import datetime
import json
import re
import time
import unittest

from harness import DaemonTest, is_windows

# "2027-01-04T03:10:00.004+01:00"
RFC3339 = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")

# The fields each event carries, as docs/log.md lists them; times among them.
FIELDS = {
    "starting": [],
    "version": ["version", "platform"],
    "scheduled": ["file", "line", "schedule", "command"],
    "task_refused": ["file", "line"],
    "loaded": ["count", "refused"],
    "reload": [],
    "executing": ["command", "schedule"],
    "output": ["command", "schedule", "output"],
    "error": ["command", "schedule", "reason"],
    "clock_step": ["step", "step_seconds"],
    "late": ["command", "schedule", "due", "cause"],
    "missed": ["command", "schedule", "count", "first", "last", "cause"],
}
TIMES = {"due", "first", "last", "since", "ran"}
LEVELS = {"info", "warning", "error"}


class JsonLog(DaemonTest):
    def objects(self, d):
        """Every line so far, each checked to be one JSON object of the
        documented shape, in order."""
        with d._cond:
            raw = list(d.raw)
        objects = []
        for line in raw:
            self.assertTrue(line.endswith(b"\n"), line[:200])
            self.assertNotIn(b"\n", line[:-1])
            record = json.loads(line.decode("utf-8"))
            self.assertIsInstance(record, dict, line[:200])
            self.assertEqual(list(record)[:4], ["time", "level", "event", "message"], line[:200])
            self.assertRegex(record["time"], RFC3339)
            self.assertIn(record["level"], LEVELS)
            for name in FIELDS.get(record["event"], []):
                self.assertIn(name, record, line[:200])
            for name in TIMES & set(record):
                self.assertRegex(record[name], RFC3339)
            objects.append(record)
        return objects

    def wait_event(self, d, event, timeout, **fields):
        """The first object of `event` with `fields` (after those found
        before), waiting up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            objects = self.objects(d)
            for i, record in enumerate(objects[self.seen:], self.seen):
                if record["event"] == event and all(record.get(k) == v for k, v in fields.items()):
                    self.seen = i + 1
                    return record
            if time.monotonic() > deadline or d.proc.poll() is not None:
                self.fail("no %s %r within %ss; log so far:\n%s" % (event, fields, timeout, "\n".join(
                    json.dumps(o) for o in objects)))
            time.sleep(0.2)

    def test_a_life_in_json_lines(self):
        self.seen = 0
        d = self.daemon()
        printing = "echo hello && echo world"
        tasks = "* * * * * %s\n* * * * * exit 3\nthis is no task\n" % printing
        d.write_tasks(tasks)
        env = None
        if not is_windows():
            from test_zone import faketime_library
            d.write("offset", "+0\n")
            env = {"LD_PRELOAD": faketime_library(), "FAKETIME_TIMESTAMP_FILE": d.path("offset"),
                   "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        d.start(env=env, args=["--log-format", "json"])
        self.wait_event(d, "starting", 60, level="info", message="Starting Vantic...")
        self.wait_event(d, "version", 10)
        refused = self.wait_event(d, "task_refused", 30, level="warning")
        self.assertEqual((refused["line"], refused["file"]), (3, "orbilet.ini"))
        self.assertEqual(refused["message"], "Skipping invalid line: this is no task")
        self.wait_event(d, "loaded", 30, count=2, refused=1, message="Successfully loaded 2 tasks.")
        d.replace_tasks(tasks + "# saved\n")
        self.wait_event(d, "reload", 30, message="orbilet.ini changed! Reloading tasks...")
        self.wait_event(d, "loaded", 30, count=2)
        if not is_windows():
            # Forward three hours: at the next wake the step is said, with
            # each task's late run and the runs it passed over.
            d.write("offset", "+10800\n")
            step = self.wait_event(d, "clock_step", 90, level="warning")
            self.assertEqual(step["message"], "Clock moved forward by 3h00m00s (sleep or clock change)")
            self.assertEqual((step["step"], step["step_seconds"]), ("3h00m00s", 10800))
            seen = self.seen
            late = self.wait_event(d, "late", 10, command="exit 3")
            self.assertEqual((late["schedule"], late["cause"], late["level"]), ("* * * * *", "clock_step", "warning"))
            self.seen = seen
            missed = self.wait_event(d, "missed", 10, command="exit 3")
            first = datetime.datetime.fromisoformat(missed["first"])
            last = datetime.datetime.fromisoformat(missed["last"])
            self.assertEqual(last + datetime.timedelta(minutes=1), datetime.datetime.fromisoformat(late["due"]))
            self.assertEqual(missed["count"], (last - first) // datetime.timedelta(minutes=1) + 1)
            self.assertTrue(missed["message"].startswith("Missed %d runs of [* * * * *] -> exit 3 from "
                                                         % missed["count"]), missed["message"])
            self.seen = seen
        seen = self.seen
        executing = self.wait_event(d, "executing", 90, command=printing)
        self.assertEqual((executing["message"], executing["schedule"]), ("Executing: " + printing, "* * * * *"))
        output = self.wait_event(d, "output", 30, command=printing)
        self.assertEqual(output["message"], "Output for " + printing)
        self.assertRegex(output["output"], r"^hello ?\r?\nworld\r?\n$")
        self.seen = seen
        error = self.wait_event(d, "error", 30, command="exit 3")
        self.assertEqual((error["level"], error["reason"], error["exit_code"]), ("error", "exit status 3", 3))
        self.assertEqual(error["message"], "Error running exit 3: exit status 3")
        # The line's time is the local time with the machine's offset.
        now = datetime.datetime.now().astimezone()
        at = datetime.datetime.fromisoformat(error["time"])
        if is_windows():
            self.assertLess(abs(at - now), datetime.timedelta(minutes=2))
        self.assertEqual(at.utcoffset(), now.utcoffset())
        self.objects(d)


if __name__ == "__main__":
    unittest.main()
