"""orbilet-plan end to end: a real task file in a fresh folder, the machine's
local zone chosen through TZ (natively, and for the Wine process under Wine)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

from harness import command_for, is_windows, program_path

NEW_YORK = "America/New_York"
BERLIN = "Europe/Berlin"
USAGE = "Usage: orbilet-plan [--count N | --changes YEARS] [--from TIME] [--json] [FILE]\n"
LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4} (Sun|Mon|Tue|Wed|Thu|Fri|Sat)(  repeated \(\d of 2\))?$")


class Plan(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orbilet-plan-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def write(self, name, text):
        with open(os.path.join(self.dir, name), "wb") as f:
            f.write(text if isinstance(text, bytes) else text.encode("utf-8"))

    def run_plan(self, args, tz):
        return subprocess.run(
            command_for(program_path("orbilet-plan"), *args),
            cwd=self.dir,
            env=dict(os.environ, TZ=tz),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )

    def plan(self, *args, tz=NEW_YORK):
        """Runs the program in the folder; gives (status, stdout, stderr) with
        the line ends of either platform read as LF."""
        done = self.run_plan(args, tz)
        text = lambda b: b.replace(b"\r\n", b"\n").decode("utf-8", "replace")
        return done.returncode, text(done.stdout), text(done.stderr)

    def plan_json(self, *args, tz=NEW_YORK):
        """Runs the program with --json; gives (status, the document read by
        Python's own parser from the bytes as printed, stderr)."""
        done = self.run_plan(("--json",) + args, tz)
        return done.returncode, json.loads(done.stdout), done.stderr.decode("utf-8", "replace")

    def test_mixed_task_file_messages_in_order_and_status(self):
        self.write(
            "orbilet.ini",
            "# nightly jobs\r\n"
            "30 1 * * * echo  hi\r\n"
            "1 2 3\n"
            "61 * * * * bad\n"
            "0 0 30 2 * never\n",
        )
        status, out, err = self.plan("--count", "3", "--from", "2025-11-01 12:00:00")
        self.assertEqual(
            [line for line in out.splitlines() if not line.startswith("  ")],
            [
                "Scheduled: [30 1 * * *] -> echo hi",
                "Skipping invalid line: 1 2 3",
                "Error scheduling [bad]: end of range (61) above maximum (59): 61",
                "Scheduled: [0 0 30 2 *] -> never",
                "Successfully loaded 2 tasks.",
            ],
        )
        lines = out.splitlines()
        self.assertEqual(len(lines), 9, out)
        for line in lines[1:4]:
            self.assertRegex(line, r"^  \d{4}-\d\d-\d\d 01:30:00 [+-]\d{4} (Sun|Mon|Tue)(  repeated \(\d of 2\))?$")
            self.assertRegex(line[2:], LINE)
        self.assertEqual(lines[7], "  none")
        self.assertEqual(err, "")
        self.assertEqual(status, 1)

        self.write("clean.ini", "*/15 * * * * echo a\n\n# off\n0 9 * * 1-5 echo b\n")
        status, out, err = self.plan("--count", "1", "clean.ini")
        self.assertEqual(status, 0, out + err)
        self.assertEqual(out.count("\n  "), 2, out)
        self.assertTrue(out.endswith("Successfully loaded 2 tasks.\n"), out)

    def test_task_settings_and_refused_directives(self):
        self.write(
            "orbilet.ini",
            "#orbilet: time-limit=4h overlap=skip\r\n"
            "# the nightly backup\r\n"
            "0 2 * * * backup.cmd\r\n"
            "0 3 * * * report.cmd\r\n"
            "#orbilet: overlap=never\r\n"
            "0 4 * * * sweep.cmd\r\n"
            "#orbilet: catch-up=once catch-up-within=6h\r\n"
            "0 5 * * * inventory.cmd\r\n"
            "#orbilet: catch-up=later\r\n"
            "0 6 * * * sweep.cmd\r\n",
        )
        status, out, err = self.plan("--count", "1", "--from", "2025-06-01 12:00:00", "--overlap", "replace")
        self.assertEqual(out.splitlines(), [
            "Scheduled: [0 2 * * *] -> backup.cmd",
            "  time-limit=4h0m0s overlap=skip",
            "  2025-06-02 02:00:00 -0400 Mon",
            "Scheduled: [0 3 * * *] -> report.cmd",
            "  time-limit=none overlap=replace",
            "  2025-06-02 03:00:00 -0400 Mon",
            "Warning: Skipping directive on line 5 of orbilet.ini: overlap: allow, skip or replace, not 'never'; "
            "the next task is scheduled with the default settings",
            "Scheduled: [0 4 * * *] -> sweep.cmd",
            "  time-limit=none overlap=replace",
            "  2025-06-02 04:00:00 -0400 Mon",
            "Scheduled: [0 5 * * *] -> inventory.cmd",
            "  time-limit=none overlap=replace catch-up=once catch-up-within=6h0m0s",
            "  2025-06-02 05:00:00 -0400 Mon",
            "Warning: Skipping directive on line 9 of orbilet.ini: catch-up: none or once, not 'later'; "
            "the next task is scheduled with the default settings",
            "Scheduled: [0 6 * * *] -> sweep.cmd",
            "  time-limit=none overlap=replace",
            "  2025-06-02 06:00:00 -0400 Mon",
            "Successfully loaded 5 tasks.",
        ])
        self.assertEqual((status, err), (1, ""))
        status, doc, err = self.plan_json("--count", "0", "--catch-up-within", "90m")
        self.assertEqual((status, err, doc["exitStatus"]), (1, "", 1))
        self.assertEqual([(t["line"], t["timeLimit"], t["overlap"], t["catchUp"], t["catchUpWithin"])
                          for t in doc["tasks"]],
                         [(3, 14400, "skip", "none", 5400), (4, None, "allow", "none", 5400),
                          (6, None, "allow", "none", 5400), (8, None, "allow", "once", 21600),
                          (10, None, "allow", "none", 5400)])
        status, out, err = self.plan("--time-limit", "0s")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("orbilet-plan: --time-limit: a duration longer than zero, not '0s'\n\n"), err)
        status, out, err = self.plan("--catch-up", "always")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("orbilet-plan: --catch-up: none or once, not 'always'\n\n"), err)

    def test_task_file_not_in_utf8(self):
        # Saved in a legacy code page: the line is named, its task still
        # previewed, and the status says the file is not clean.
        self.write("ansi.ini", "0 3 * * * C:\\Caf\u00e9\\run.bat\r\n".encode("cp1252"))
        status, out, err = self.plan("--count", "1", "--from", "2025-06-01 12:00:00", "ansi.ini")
        lines = out.splitlines()
        self.assertEqual(lines[0], "Warning: Line 1 of ansi.ini is not valid UTF-8; save the file as UTF-8")
        self.assertTrue(lines[1].startswith("Scheduled: [0 3 * * *] -> C:\\Caf"), out)
        self.assertEqual(lines[2], "  2025-06-02 03:00:00 -0400 Mon")
        self.assertEqual((status, err), (1, ""))
        # UTF-16 without its mark: refused plainly, with no NUL in the output.
        self.write("wide.ini", "0 3 * * * echo wide\r\n".encode("utf-16-le"))
        status, out, err = self.plan("--count", "1", "wide.ini")
        self.assertEqual(out, "Error: wide.ini is UTF-16 without a byte-order mark (NUL bytes between its "
                              "characters): no task is read from it; save it as UTF-8\n"
                              "Successfully loaded 0 tasks.\n")
        self.assertEqual((status, err), (1, ""))

    def test_schedules_across_offset_changes(self):
        cases = [
            (NEW_YORK, "30 2 * * *", "2025-03-08 12:00:00 -0500",
             ["2025-03-09 02:30 skipped: clocks go forward from 02:00 to 03:00 (-0500 to -0400)",
              "2025-03-10 02:30:00 -0400 Mon"]),
            (NEW_YORK, "0 * * * *", "2025-03-09 01:30:00 -0500",
             ["2025-03-09 02:00 skipped: clocks go forward from 02:00 to 03:00 (-0500 to -0400)",
              "2025-03-09 03:00:00 -0400 Sun", "2025-03-09 04:00:00 -0400 Sun"]),
            (NEW_YORK, "*/30 1 * * *", "2025-11-01 12:00:00 -0400",
             ["2025-11-02 01:00:00 -0400 Sun  repeated (1 of 2)", "2025-11-02 01:30:00 -0400 Sun  repeated (1 of 2)",
              "2025-11-02 01:00:00 -0500 Sun  repeated (2 of 2)", "2025-11-02 01:30:00 -0500 Sun  repeated (2 of 2)",
              "2025-11-03 01:00:00 -0500 Mon"]),
            (NEW_YORK, "0 2 * * *", "2025-11-02 01:59:59 -0400", ["2025-11-02 02:00:00 -0500 Sun"]),
            (BERLIN, "30 2 * * *", "2025-03-29 12:00:00 +0100",
             ["2025-03-30 02:30 skipped: clocks go forward from 02:00 to 03:00 (+0100 to +0200)",
              "2025-03-31 02:30:00 +0200 Mon"]),
            (BERLIN, "0 3 * * *", "2025-03-30 01:59:59 +0100", ["2025-03-30 03:00:00 +0200 Sun"]),
            (BERLIN, "*/20 2 * * *", "2025-10-26 01:00:00 +0200",
             ["2025-10-26 02:00:00 +0200 Sun  repeated (1 of 2)", "2025-10-26 02:20:00 +0200 Sun  repeated (1 of 2)",
              "2025-10-26 02:40:00 +0200 Sun  repeated (1 of 2)", "2025-10-26 02:00:00 +0100 Sun  repeated (2 of 2)",
              "2025-10-26 02:20:00 +0100 Sun  repeated (2 of 2)", "2025-10-26 02:40:00 +0100 Sun  repeated (2 of 2)"]),
            (BERLIN, "* 2 * * *", "2025-03-29 12:00:00 +0100",
             ["2025-03-30 02:00-02:59 skipped (60 runs): clocks go forward from 02:00 to 03:00 (+0100 to +0200)",
              "2025-03-31 02:00:00 +0200 Mon"]),
        ]
        if is_windows():
            # Each Wine start costs seconds: a change forward and a change back
            # in each zone there.
            cases = [cases[0], cases[2], cases[6], cases[7]]
        for zone, schedule, start, want in cases:
            status, out, err = self.plan(
                "--schedule", schedule, "--from", start, "--count", str(len([w for w in want if "skipped" not in w])),
                tz=zone
            )
            self.assertEqual((status, out, err), (0, "".join(w + "\n" for w in want), ""), (zone, schedule, start))

    def test_from_with_an_offset_inside_the_repeated_hour(self):
        first = self.plan("--schedule", "0 * * * *", "--from", "2025-11-02 01:30:00", "--count", "2")
        second = self.plan("--schedule", "0 * * * *", "--from", "2025-11-02 01:30:00 -0500", "--count", "2")
        self.assertEqual(first,
                         (0, "2025-11-02 01:00:00 -0500 Sun  repeated (2 of 2)\n2025-11-02 02:00:00 -0500 Sun\n", ""))
        self.assertEqual(second, (0, "2025-11-02 02:00:00 -0500 Sun\n2025-11-02 03:00:00 -0500 Sun\n", ""))

    def test_json_document(self):
        # A byte that is not UTF-8 in a command, CRLF line ends, an invalid line.
        self.write("orbilet.ini", b"# backups\r\n30 2 * * * backup \xff\r\nbad\r\n")
        status, doc, err = self.plan_json("--count", "1", "--from", "2025-03-08 12:00:00")
        self.assertEqual((status, err), (1, ""))
        self.assertEqual(doc["file"], "orbilet.ini")
        self.assertTrue(doc["zone"])
        self.assertEqual(doc["from"], "2025-03-08T12:00:00-05:00")
        self.assertEqual(doc["count"], 1)
        self.assertEqual(doc["messages"], [
            {"line": 2, "text": "Warning: Line 2 of orbilet.ini is not valid UTF-8; save the file as UTF-8"},
            {"line": 2, "text": "Scheduled: [30 2 * * *] -> backup \ufffd"},
            {"line": 3, "text": "Skipping invalid line: bad"},
            {"line": None, "text": "Successfully loaded 1 tasks."},
        ])
        self.assertEqual(doc["tasks"], [{
            "line": 2,
            "schedule": "30 2 * * *",
            "command": "backup \ufffd",
            "timeLimit": None,
            "overlap": "allow",
            "catchUp": "none",
            "catchUpWithin": 86400,
            "activations": [{"local": "2025-03-10T02:30:00-04:00", "utc": "2025-03-10T06:30:00Z", "repeated": None}],
            "ended": False,
            "skipped": [{
                "change": {"utc": "2025-03-09T07:00:00Z", "direction": "forward",
                           "from": "2025-03-09T02:00:00-05:00", "to": "2025-03-09T03:00:00-04:00"},
                "runs": ["2025-03-09T02:30:00"],
            }],
        }])
        self.assertEqual(doc["exitStatus"], 1)

        status, doc, err = self.plan_json("--schedule", "30 1 * * *", "--changes", "1", "--from", "2026-01-01 00:00:00")
        self.assertEqual((status, err, doc["file"], doc["changeYears"]), (0, "", None, 1))
        self.assertEqual(doc["tasks"][0]["changes"], [
            {"change": {"utc": "2026-03-08T07:00:00Z", "direction": "forward",
                        "from": "2026-03-08T02:00:00-05:00", "to": "2026-03-08T03:00:00-04:00"},
             "effect": "none", "runs": []},
            {"change": {"utc": "2026-11-01T06:00:00Z", "direction": "back",
                        "from": "2026-11-01T02:00:00-04:00", "to": "2026-11-01T01:00:00-05:00"},
             "effect": "doubles", "runs": ["2026-11-01T01:30:00"]},
        ])

    def test_changes_in_berlin(self):
        self.write("orbilet.ini", "30 2 * * * backup\n")
        status, out, err = self.plan("--changes", "1", "--from", "2026-01-01 00:00:00", tz=BERLIN)
        self.assertEqual((status, err), (0, ""))
        self.assertEqual(out, "Scheduled: [30 2 * * *] -> backup\n"
                              "  2026-03-29 clocks go forward from 02:00 to 03:00 (+0100 to +0200): skips 1 run (02:30)\n"
                              "  2026-10-25 clocks go back from 03:00 to 02:00 (+0200 to +0100): doubles 1 run (02:30)\n"
                              "Successfully loaded 1 tasks.\n")

    def test_activation_line_and_none(self):
        # Eight years from the leap day of 2096 to the next: 2100 is not a leap year.
        status, out, err = self.plan("--schedule", "0 0 29 2 *", "--from", "2096-01-01 00:00:00.250", "--count", "3")
        lines = out.splitlines()
        self.assertEqual((status, err, len(lines)), (0, "", 3), out)
        for line in lines:
            self.assertRegex(line, LINE)
        self.assertEqual([line[:20] for line in lines],
                         ["2096-02-29 00:00:00 ", "2104-02-29 00:00:00 ", "2108-02-29 00:00:00 "], out)
        self.assertEqual([line[-4:] for line in lines], [" Wed", " Fri", " Wed"], out)
        status, out, err = self.plan("--schedule", "0 0 30 2 *", "--from", "2096-01-01 00:00:00", "--count", "3")
        self.assertEqual((status, err, out), (0, "", "none\n"))

    def test_bad_arguments_and_missing_file(self):
        bad = [["--count", "x"], ["--from", "2025-13-01 00:00:00"], ["--count"], ["--bogus"], ["a.ini", "b.ini"],
               ["--schedule", "* * * *"], ["--from", "9999-12-31 23:59:00"],
               ["--changes", "100", "--from", "2170-01-01 00:00:00"]]
        for args in bad[:2] if is_windows() else bad:
            status, out, err = self.plan(*args)
            self.assertEqual(status, 2, args)
            self.assertEqual(out, "", args)
            self.assertTrue(err.startswith("orbilet-plan: "), err)
            self.assertIn("\n\n" + USAGE, err)

        for ask in ("--help", "/?"):
            status, out, err = self.plan(ask)
            self.assertEqual((status, err), (0, ""), ask)
            self.assertTrue(out.startswith(USAGE), out)

        status, out, err = self.plan()
        self.assertEqual((status, out), (2, ""))
        self.assertRegex(err, r"^Warning: Could not open orbilet\.ini: open orbilet\.ini: \S.*\n$")


if __name__ == "__main__":
    unittest.main()
