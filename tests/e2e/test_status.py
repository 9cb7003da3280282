"""orbilet-plan --status after a real daemon has run its tasks three times:
each task's last run, its result and its next activation, read from the
state file the daemon wrote beside the task file. Three minute boundaries,
natively and under Wine (beside the other modules, they cost no wall time)."""

import datetime
import json
import os
import re
import subprocess
import time
import unittest
import zoneinfo

from harness import DaemonTest, command_for, program_path

BERLIN = "Europe/Berlin"
ZONE = zoneinfo.ZoneInfo(BERLIN)


def local_line(minute):
    """The table's text of a whole minute (a count of minutes since the
    epoch), in Berlin: "2027-01-04 03:10:00 +0100 Mon"."""
    t = datetime.datetime.fromtimestamp(minute * 60, ZONE)
    return t.strftime("%Y-%m-%d %H:%M:%S %z %a")


def utc_minute(text):
    """The minute of a UTC text of the state file or the JSON."""
    t = datetime.datetime.strptime(text[:16], "%Y-%m-%dT%H:%M").replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp()) // 60


class Status(DaemonTest):
    def plan(self, daemon, *args):
        done = subprocess.run(command_for(program_path("orbilet-plan"), "--status", *args), cwd=daemon.dir,
                              env=dict(os.environ, TZ=BERLIN), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=120)
        return done.returncode, done.stdout.replace(b"\r\n", b"\n").decode("utf-8"), done.stderr

    def test_last_run_result_and_next_after_three_runs(self):
        daemon = self.daemon()
        daemon.write_tasks("* * * * * echo fine\n* * * * * exit 3\n0 0 31 2 * echo never\n")
        # Before the daemon has written anything: said, and every task never ran.
        status, out, _ = self.plan(daemon)
        self.assertEqual(status, 1, out)
        self.assertTrue(out.startswith("No run is known: there is no orbilet.state "), out)

        while not 5 <= time.time() % 60 <= 45:
            time.sleep(0.5)
        daemon.start(env={"TZ": BERLIN})
        daemon.wait_for(r"^Successfully loaded 3 tasks\.$", 60)
        for _ in range(3):
            daemon.wait_for(r"^Executing: exit 3$", 150)
        third = int(daemon.stamp().replace(tzinfo=ZONE).timestamp()) // 60
        daemon.wait_for(r"^Error running exit 3: ", 60)

        # The state file is written within seconds of the runs' ends.
        path = daemon.path("orbilet.state")
        deadline = time.monotonic() + 30
        while True:
            try:
                with open(path, encoding="utf-8") as f:
                    runs = {t["command"]: t.get("lastRun") for t in json.load(f)["tasks"]}
            except (OSError, ValueError):
                runs = {}
            if all(runs.get(c) and utc_minute(runs[c]["start"]) == third for c in ("echo fine", "exit 3")):
                break
            self.assertLess(time.monotonic(), deadline, runs)
            time.sleep(0.2)

        status, out, err = self.plan(daemon)
        self.assertEqual((status, err), (0, b""), out)
        lines = out.splitlines()
        self.assertEqual(re.split(r"\s{2,}", lines[0]), ["NEXT", "LEFT", "LAST", "RESULT", "TOOK", "TASK"])
        rows = [re.split(r"\s{2,}", line) for line in lines[1:]]
        self.assertEqual(len(rows), 3, out)
        for row, result, task in ((rows[0], "ok", "[* * * * *] -> echo fine"),
                                  (rows[1], "failed (exit 3)", "[* * * * *] -> exit 3")):
            self.assertEqual(row[0], local_line(third + 1), out)
            self.assertRegex(row[1], r"^(\d+s|\d+ms)$", out)
            # Started within the few seconds after its minute.
            self.assertEqual(row[2][:16], local_line(third)[:16], out)
            self.assertEqual(row[2][19:], local_line(third)[19:], out)
            self.assertEqual(row[3], result, out)
            self.assertRegex(row[4], r"^(\d+ms|\d+s)$", out)
            self.assertEqual(row[5], task, out)
        self.assertEqual(rows[2], ["none", "-", "never", "-", "-", "[0 0 31 2 *] -> echo never"], out)

        status, out, err = self.plan(daemon, "--json")
        self.assertEqual((status, err), (0, b""), out)
        doc = json.loads(out)
        self.assertEqual((doc["state"], doc["message"], doc["exitStatus"]), ("read", None, 0))
        fine, failed, never = doc["tasks"]
        for task, result, code in ((fine, "ok", 0), (failed, "failed", 3)):
            self.assertEqual(utc_minute(task["next"]["utc"]), third + 1, task)
            self.assertEqual(utc_minute(task["last"]["utc"]), third, task)
            self.assertEqual((task["result"], task["exitCode"]), (result, code), task)
            self.assertGreaterEqual(task["took"], 0, task)
            self.assertLess(task["took"], 30, task)
            self.assertGreater(task["left"], 0, task)
            self.assertLessEqual(task["left"], 60, task)
        self.assertEqual((never["line"], never["next"], never["last"], never["result"]), (3, None, None, None))


if __name__ == "__main__":
    unittest.main()
