"""Commands run beside the runs, natively and under Wine: a failing task runs
the failure hook once, after its start hook, and a succeeding one its success
hook, each with the run in ORBILET_* variables and what it printed in a file
that is gone once the hook has ended; a hook that hangs is ended at its own
limit, and its file goes too. Three daemons share one minute boundary.

The hook is a script of the test that writes what it was given to a file of
the daemon's folder, which the test reads once the daemon has logged the
hook's output (logged when it has ended). Under Wine an empty variable
reaches the hook as no variable at all: both read as empty."""

import datetime
import os
import re
import time
import unittest

from harness import DaemonTest, is_windows

NAMES = ["ORBILET_HOOK", "ORBILET_COMMAND", "ORBILET_SCHEDULE", "ORBILET_DUE", "ORBILET_EXIT_CODE",
         "ORBILET_REASON", "ORBILET_NODE", "ORBILET_OUTPUT"]

if is_windows():
    HOOK = "hook.cmd"
    SCRIPT = ("@echo off\r\n"
              "set ORBILET_> record-%ORBILET_HOOK%.txt\r\n"
              "if \"%ORBILET_OUTPUT%\"==\"\" goto done\r\n"
              "set state=missing\r\n"
              "if exist \"%ORBILET_OUTPUT%\" set state=there\r\n"
              "echo OUTPUT_FILE=%state%>> record-%ORBILET_HOOK%.txt\r\n"
              "type \"%ORBILET_OUTPUT%\" > output-%ORBILET_HOOK%.txt\r\n"
              ":done\r\n"
              "echo hook %ORBILET_HOOK% done\r\n")
    FAIL = 'echo "fail out"& exit 3'
    FAIL_OUTPUT = '"fail out"'
    HANG = "echo %ORBILET_OUTPUT%> hang-path.txt& ping -n 600 127.0.0.1 >nul"
else:
    HOOK = "sh hook.sh"
    SCRIPT = ("env > \"record-$ORBILET_HOOK.txt\"\n"
              "if [ -n \"$ORBILET_OUTPUT\" ]; then\n"
              "  if [ -f \"$ORBILET_OUTPUT\" ]; then echo OUTPUT_FILE=there; else echo OUTPUT_FILE=missing; fi"
              " >> \"record-$ORBILET_HOOK.txt\"\n"
              "  cat \"$ORBILET_OUTPUT\" > \"output-$ORBILET_HOOK.txt\"\n"
              "fi\n"
              "echo hook \"$ORBILET_HOOK\" done\n")
    FAIL = 'echo "caf\u00e9 \u2192 out"; exit 3'
    FAIL_OUTPUT = "caf\u00e9 \u2192 out"
    HANG = 'echo "$ORBILET_OUTPUT" > hang-path.txt; sleep 600'
SUCCEED = "echo fine"


def linux_path(path):
    """Where a path that a Windows program of the prefix names lies here."""
    if not is_windows() or not re.match(r"^[A-Za-z]:\\", path):
        return path
    drive = path[0].lower()
    rest = path[3:].replace("\\", "/")
    if drive == "z":
        return "/" + rest
    prefix = os.environ.get("WINEPREFIX") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(os.environ["ORBILET_WINE"]))), "build", "wineprefix")
    return os.path.join(prefix, "drive_%s" % drive, rest)


class Hooks(DaemonTest):
    def assert_removed(self, path):
        """The hook's output file goes once the hook has ended: the daemon
        removes it right after the hook's last line, so it is given a few
        seconds to."""
        deadline = time.monotonic() + 10
        while os.path.exists(linux_path(path)):
            self.assertLess(time.monotonic(), deadline, "the output file stays: " + path)
            time.sleep(0.1)

    def read_record(self, d, kind):
        """The variables the hook of `kind` was given, the output file's
        presence while it ran and what the file held."""
        with open(d.path("record-%s.txt" % kind), "rb") as f:
            lines = f.read().decode("utf-8").splitlines()
        got = {}
        for line in lines:
            name, _, value = line.partition("=")
            if name in NAMES or name == "OUTPUT_FILE":
                got[name] = value
        if not is_windows():
            # Natively every variable is there, empty or not.
            self.assertEqual(sorted(n for n in got if n in NAMES), sorted(NAMES), lines)
        output = None
        if os.path.exists(d.path("output-%s.txt" % kind)):
            with open(d.path("output-%s.txt" % kind), "rb") as f:
                output = f.read().decode("utf-8").rstrip("\r\n")
        return {name: got.get(name, "") for name in NAMES + ["OUTPUT_FILE"]}, output

    def test_failure_success_start_and_a_hook_that_hangs(self):
        failing, succeeding, hanging = daemons = [self.daemon() for _ in range(3)]
        hooks = ["--on-failure", HOOK, "--on-success", HOOK, "--on-start", HOOK]
        for d, args in ((failing, hooks), (succeeding, hooks),
                        (hanging, ["--on-failure", HANG, "--hook-time-limit", "5s"])):
            d.write("hook.cmd" if is_windows() else "hook.sh", SCRIPT)
            d.write_tasks("")
            d.start(args=args)
        for d in daemons:
            d.wait_for(r"^Successfully loaded 0 tasks\.$", 120)
        boundary = (int(time.time()) // 60 + 1) * 60
        if boundary - time.time() < 15:
            boundary += 60
        minute = time.localtime(boundary).tm_min
        schedule = "%d * * * *" % minute
        due = datetime.datetime.fromtimestamp(boundary).astimezone().isoformat()
        for d, command in ((failing, FAIL), (succeeding, SUCCEED), (hanging, "exit 2")):
            d.replace_tasks("%s %s\n" % (schedule, command))
        for d in daemons:
            d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        wait = boundary - time.time() + 90

        # The failure: the start hook before the run, the failure hook after
        # its lines, once, with the run's exit code, reason and output.
        self.assertEqual(failing.wait_for(r"^Executing", wait), "Executing: " + FAIL)
        self.assertEqual(failing.wait_for(r"^Executing", 60), "Executing the start hook for " + FAIL)
        failing.wait_for(r"^Output for the start hook for %s: hook start done\r?$" % re.escape(FAIL), 60)
        self.assertEqual(failing.wait_for(r"^Error running ", 60), "Error running %s: exit status 3" % FAIL)
        self.assertEqual(failing.wait_for(r"^Executing", 60), "Executing the failure hook for " + FAIL)
        failing.wait_for(r"^Output for the failure hook for %s: hook failure done\r?$" % re.escape(FAIL), 60)
        variables, output = self.read_record(failing, "failure")
        self.assertEqual({n: v for n, v in variables.items() if n != "ORBILET_OUTPUT"},
                         {"ORBILET_HOOK": "failure", "ORBILET_COMMAND": FAIL, "ORBILET_SCHEDULE": schedule,
                          "ORBILET_DUE": due, "ORBILET_EXIT_CODE": "3", "ORBILET_REASON": "exit status 3",
                          "ORBILET_NODE": "", "OUTPUT_FILE": "there"})
        self.assertEqual(output, FAIL_OUTPUT)
        self.assertRegex(variables["ORBILET_OUTPUT"], r"orbilet-output-[0-9a-f]{16}\.txt$")
        self.assert_removed(variables["ORBILET_OUTPUT"])
        started, _ = self.read_record(failing, "start")
        self.assertEqual(started, {"ORBILET_HOOK": "start", "ORBILET_COMMAND": FAIL, "ORBILET_SCHEDULE": schedule,
                                   "ORBILET_DUE": due, "ORBILET_EXIT_CODE": "", "ORBILET_REASON": "",
                                   "ORBILET_NODE": "", "ORBILET_OUTPUT": "", "OUTPUT_FILE": ""})
        failing.expect_none(r"^Executing the failure hook|^Executing the success hook|^Warning", 3)
        self.assertFalse(os.path.exists(failing.path("record-success.txt")))

        # The success.
        succeeding.wait_for(r"^Output for the success hook for %s: hook success done\r?$" % re.escape(SUCCEED), 60)
        variables, output = self.read_record(succeeding, "success")
        self.assertEqual(variables["ORBILET_EXIT_CODE"], "0")
        self.assertEqual(variables["ORBILET_REASON"], "")
        self.assertEqual(variables["ORBILET_DUE"], due)
        self.assertEqual(output, "fine")
        self.assert_removed(variables["ORBILET_OUTPUT"])
        self.assertEqual(self.read_record(succeeding, "start")[0]["ORBILET_HOOK"], "start")
        self.assertFalse(os.path.exists(succeeding.path("record-failure.txt")))

        # The hook that hangs is ended at its limit, a warning; its file goes.
        self.assertEqual(hanging.wait_for(r"^Executing the", 60), "Executing the failure hook for exit 2")
        started = hanging.stamp()
        ended = hanging.wait_for(r"^Warning: the failure hook", 60)
        self.assertRegex(ended, r"^Warning: the failure hook for exit 2 ended after its time limit of 5s: "
                                r"[1-9]\d* processes ended$")
        self.assertGreaterEqual((hanging.stamp() - started).total_seconds(), 4)
        with open(hanging.path("hang-path.txt"), "rb") as f:
            path = f.read().decode("utf-8").strip()
        self.assertRegex(path, r"orbilet-output-[0-9a-f]{16}\.txt$")
        self.assert_removed(path)


if __name__ == "__main__":
    unittest.main()
