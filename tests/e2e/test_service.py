"""orbilet-service under Wine: a whole life of a service, from install to
uninstall (with its metrics file), in a folder with a blank in its path, and
what status exits with on the way; quick start and stop cycles on a busy
machine; and what it refuses to touch or to install. The test has
a Wine prefix of its own, so that no service is ever left in a prefix other
tests reuse and its `wineserver -k` ends nothing of theirs. Wine ends a
service about a second after its last ordinary Wine process, so the test
keeps the Wine server alive (`wineserver -p`) and always ends with stop,
uninstall and `wineserver -k`."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import HEADER, command_for, is_windows, program_path, start_line

NAME = "orbilet-e2e-%d" % os.getpid()


class Wine:
    """A Wine prefix of the test's own, made on first use."""

    def __init__(self, folder):
        self.env = dict(os.environ, WINEPREFIX=os.path.join(folder, "prefix"))

    def run(self, *args, timeout=300):
        # Output through files, not pipes: the Wine processes a command starts
        # (the service manager, the services) keep its handles open, and a
        # pipe would never end.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(command_for(*args), env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            result.stdout = out.read().decode("utf-8", "replace")
            # Without the loader's own lines about the prefix ("wine:
            # configuration in ... has been updated"), which a busy machine
            # may see once more after wineboot: what the program said. The
            # whole text stays for a failure's message.
            result.wine_stderr = err.read().decode("utf-8", "replace")
            result.stderr = "".join(line for line in result.wine_stderr.splitlines(True)
                                    if not line.startswith("wine: "))
        return result

    def server(self, *args):
        subprocess.run(["wineserver"] + list(args), env=self.env, timeout=120)

    def service(self, *args, check=True):
        result = self.run(program_path("orbilet-service"), *args, timeout=120)
        if check and result.returncode != 0:
            raise AssertionError("orbilet-service %s: exit status %r: %s%s"
                                 % (" ".join(args), result.returncode, result.stdout, result.wine_stderr))
        return result


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def log_lines(folder):
    """Every line of the log files, the oldest file first."""
    names = sorted((n for n in os.listdir(folder) if re.fullmatch(r"orbilet\.\d+\.log", n)),
                   key=lambda n: -int(n.split(".")[1]))
    data = b""
    for name in names + ["orbilet.log"]:
        path = os.path.join(folder, name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                data += f.read()
    return data.split(b"\n")


def wait_until(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.5)
    raise AssertionError("not within %d s: %s" % (seconds, what))


@unittest.skipUnless(is_windows(), "a Windows service")
class ServiceLife(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orbilet-wine-")
        self.dir = tempfile.mkdtemp(prefix="orbilet service ")
        self.wine = Wine(self.home)
        # A new prefix is written by processes that outlive wineboot: wait for
        # them all to end before a service goes into its registry.
        self.wine.run("wineboot", "-i")
        self.wine.server("-w")
        self.wine.server("-p")
        self.addCleanup(self.cleanUp)

    def cleanUp(self):
        self.wine.service("stop", "--name", NAME, check=False)
        self.wine.service("uninstall", "--name", NAME, check=False)
        self.wine.server("-k")
        shutil.rmtree(self.dir, ignore_errors=True)
        shutil.rmtree(self.home, ignore_errors=True)

    def logged(self, pattern):
        return any(re.search(pattern, line.decode("utf-8", "replace")) for line in log_lines(self.dir))

    def test_install_run_roll_stop_uninstall(self):
        # Each run prints 40 KB: with a log size of 64 KiB, two runs fill a file.
        with open(os.path.join(self.dir, "big.txt"), "w") as f:
            f.write(("x" * 99 + "\n") * 400)
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write("* * * * * type big.txt\n")
        metrics = windows_path(self.dir) + "\\orbilet.prom"
        installed = self.wine.service("install", "--name", NAME, "--dir", windows_path(self.dir),
                                      "--log-size", "65536", "--log-files", "3", "--start", "demand",
                                      "--metrics", metrics)
        self.assertIn("Installed service " + NAME, installed.stdout)
        # Its event source, with the program for the texts of its events.
        source = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + NAME
        registered = self.wine.run("reg", "query", source, "/v", "EventMessageFile")
        self.assertEqual(registered.returncode, 0, registered.wine_stderr)
        self.assertRegex(registered.stdout, r"EventMessageFile\s+REG_EXPAND_SZ\s+\S.*\\orbilet-service\.exe")
        started = self.wine.service("start", "--name", NAME)
        self.assertRegex(started.stdout, r": running \(process \d+\)")
        wait_until("the first load", lambda: self.logged(r"Successfully loaded 1 tasks\.$"), 60)
        # Which orbilet wrote the log, right after the banner.
        messages = [HEADER.sub(b"", line).decode() for line in log_lines(self.dir)]
        self.assertEqual(messages[messages.index("Starting Vantic...") + 1], start_line())
        wait_until("a run", lambda: self.logged(r"^\S+ \S+ Output for type big\.txt: x+$"), 90)
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write("* * * * * type big.txt\n# saved\n")
        wait_until("a reload", lambda: self.logged(r"orbilet\.ini changed! Reloading tasks\.\.\.$"), 60)
        wait_until("a roll", lambda: os.path.exists(os.path.join(self.dir, "orbilet.1.log")), 150)
        status = self.wine.service("status", "--name", NAME)
        self.assertRegex(status.stdout.strip(), r"^%s: running \(process \d+\)$" % NAME)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "orbilet.prom")))
        self.wine.service("stop", "--name", NAME)
        stopped = self.wine.service("status", "--name", NAME, check=False)
        self.assertEqual((stopped.returncode, stopped.stdout.strip()), (3, NAME + ": stopped"))
        lines = log_lines(self.dir)
        self.assertEqual(lines[-1], b"")
        self.assertTrue(lines[-2].endswith(b" Stopped."), lines[-2][:200])
        self.assertRegex(lines[-3].decode(), r" Stopping: \d+ runs in progress$")
        # Every line whole: a header, or a line of the task's output, in order.
        headers = [line[:19] for line in lines if HEADER.match(line)]
        self.assertEqual(headers, sorted(headers))
        for line in lines[:-1]:
            self.assertTrue(HEADER.match(line) or line == b"x" * 99 or line == b"", line[:200])
        for path in os.listdir(self.dir):
            if path.endswith(".log"):
                self.assertLessEqual(os.path.getsize(os.path.join(self.dir, path)), 65536, path)
        self.assertLessEqual(len([p for p in os.listdir(self.dir) if p.endswith(".log")]), 3)
        removed = self.wine.service("uninstall", "--name", NAME)
        self.assertEqual(removed.stdout.splitlines(),
                         ["Removed service " + NAME, "Removed the metrics file " + metrics])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "orbilet.prom")))
        gone = self.wine.service("status", "--name", NAME, check=False)
        self.assertEqual(gone.returncode, 1)
        self.assertIn("does not exist", gone.stderr)
        self.assertNotEqual(self.wine.run("reg", "query", source).returncode, 0)

    def reported_events(self):
        """(type, ID, strings) of each event the services reported, as
        Wine's eventlog channel printed them."""
        with open(self.wine_events, "rb") as f:
            lines = f.read().decode("utf-8", "replace").splitlines()
        events = []
        for line in lines:
            call = re.search(r"fixme:advapi:ReportEventW \([0-9A-Fa-f]+,0x([0-9a-f]{4}),0x[0-9a-f]{4},0x([0-9a-f]{8}),", line)
            if call:
                events.append((int(call.group(1), 16), int(call.group(2), 16), []))
                continue
            string = re.search(r"(?:err|warn|trace):eventlog:ReportEventW L\"(.*)\"$", line)
            if string and events:
                # Wine's spelling: \r, \n, \\, \" and \xxxx for what is not ASCII.
                text = re.sub(r"\\(x[0-9a-fA-F]{4}|[0-9a-fA-F]{4}|.)",
                              lambda m: {"r": "\r", "n": "\n", "t": "\t"}.get(m.group(1), m.group(1))
                              if len(m.group(1)) == 1 else chr(int(m.group(1)[-4:], 16)), string.group(1))
                events[-1][2].append(text)
        return events

    def test_the_rolled_log_in_json_lines_and_the_event_log(self):
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write("* * * * * echo one && echo two\n* * * * * echo disk full && exit 3\n")
        # The first command to talk to the service manager starts it, and
        # the services it starts print as it does: this one prints what
        # ReportEventW is given (Wine's "eventlog" channel) into a file of
        # the test's.
        self.wine_events = os.path.join(self.home, "eventlog.txt")
        with open(self.wine_events, "wb") as printed:
            installed = subprocess.run(
                command_for(program_path("orbilet-service"), "install", "--name", NAME, "--dir",
                            windows_path(self.dir), "--start", "demand", "--log-format", "json"),
                env=dict(self.wine.env, WINEDEBUG="+eventlog"), stdin=subprocess.DEVNULL, stdout=printed,
                stderr=printed, timeout=120)
        self.assertEqual(installed.returncode, 0)
        self.wine.service("start", "--name", NAME)

        def events():
            # Every line whole and one JSON object, the last line end aside.
            lines = log_lines(self.dir)
            self.assertEqual(lines[-1], b"")
            return [json.loads(line) for line in lines[:-1]]
        wait_until("the runs' output and the failure",
                   lambda: {"output", "error"} <= {e["event"] for e in events()}
                   and sum(e["event"] == "output" for e in events()) >= 2, 150)
        self.wine.service("stop", "--name", NAME)
        got = events()
        self.assertEqual([e["event"] for e in got[:2]], ["starting", "version"])
        self.assertEqual(got[1]["message"], start_line())
        loaded = next(e for e in got if e["event"] == "loaded")
        self.assertEqual((loaded["level"], loaded["count"], loaded["message"]),
                         ("info", 2, "Successfully loaded 2 tasks."))
        output = next(e for e in got if e["event"] == "output" and e["command"] == "echo one && echo two")
        self.assertEqual((output["command"], output["schedule"]), ("echo one && echo two", "* * * * *"))
        self.assertRegex(output["output"], r"^one ?\r\ntwo\r\n$")
        self.assertEqual(got[-2]["event"], "stopping")
        self.assertRegex(got[-2]["message"], r"^Stopping: \d+ runs in progress$")
        self.assertEqual((got[-1]["event"], got[-1]["message"]), ("stopped", "Stopped."))
        for e in got:
            self.assertRegex(e["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$")
        self.wine.service("uninstall", "--name", NAME)

        # The same life in the Event Log: its start, the failed run with the
        # end of its output, its stop.
        information, warning, error = 4, 2, 1
        reported = self.reported_events()
        folder = windows_path(self.dir)
        self.assertEqual(reported[0], (information, 1000, [start_line().split(" for ")[0], folder, "2"]), reported)
        failed = [e for e in reported if e[1] == 2000]
        self.assertEqual(len(failed), 1, reported)
        kind, _, (command, reason, schedule, due, exit_code, tail) = failed[0]
        self.assertEqual((kind, command, reason, schedule, exit_code),
                         (error, "echo disk full && exit 3", "exit status 3", "* * * * *", "3"))
        # The activation, in the minute the log's error line came.
        failure = next(e for e in got if e["event"] == "error")
        self.assertRegex(due, r"^\d{4}/\d\d/\d\d \d\d:\d\d:00$")
        self.assertEqual(due[:16].replace("/", "-").replace(" ", "T"), failure["time"][:16])
        self.assertEqual(tail.rstrip(), "disk full")
        self.assertEqual(reported[-1], (information, 1001, [folder]))
        # Warnings, if any (the folder's access, say), as the log has them.
        warned = [e[2] for e in reported if e[0] == warning]
        self.assertEqual(warned, [[e["message"]] for e in got if e["level"] == "warning"])

    def test_quick_start_stop_cycles_on_a_busy_machine(self):
        # The service manager answers a stop as soon as the service's handler
        # has taken it, while the service may still read as running: each
        # command waits for the state it asked for, however slow the machine.
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write("# nothing to run\n")
        self.wine.service("install", "--name", NAME, "--dir", windows_path(self.dir), "--start", "demand")
        # At the lowest priority: the suite's other tests, which wait for
        # minute boundaries beside this one, keep their share of the CPU.
        burners = [subprocess.Popen([sys.executable, "-c", "import os\nos.nice(19)\nwhile True: pass"])
                   for _ in range(len(os.sched_getaffinity(0)))]

        def end_burners():
            for burner in burners:
                burner.kill()
                burner.wait()
        self.addCleanup(end_burners)
        for cycle in range(20):
            started = self.wine.service("start", "--name", NAME).stdout.strip()
            self.assertRegex(started, r"^%s: running \(process \d+\)$" % re.escape(NAME), cycle)
            self.assertEqual(self.wine.service("status", "--name", NAME).stdout.strip(), started, cycle)
            stopped = self.wine.service("stop", "--name", NAME).stdout.strip()
            self.assertEqual(stopped, NAME + ": stopped", cycle)
            status = self.wine.service("status", "--name", NAME, check=False)
            self.assertEqual((status.returncode, status.stdout.strip()), (3, NAME + ": stopped"),
                             (cycle, status.wine_stderr))
        self.wine.service("uninstall", "--name", NAME)

    def test_refusals_that_leave_everything_as_it_was(self):
        # Another program's service: neither removed, nor stopped, nor started.
        other = NAME + "-other"
        created = self.wine.run("sc", "create", other, "binPath=", "C:\\windows\\system32\\notepad.exe",
                                "start=", "demand")
        self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
        self.addCleanup(self.wine.run, "sc", "delete", other)
        before = self.wine.service("status", "--name", other, check=False).stdout
        for command in ("uninstall", "stop", "start"):
            refused = self.wine.service(command, "--name", other, check=False)
            self.assertEqual((refused.returncode, refused.stdout, refused.stderr.strip()),
                             (1, "", "orbilet-service: %s is not an orbilet service" % other), command)
        self.assertEqual(self.wine.service("status", "--name", other, check=False).stdout, before)
        # A folder the service manager would read as another one, and a folder
        # the command interpreter cannot start in: nothing is installed.
        os.mkdir(os.path.join(self.dir, "a%OS%b"))
        parent = os.path.join(self.dir, "d" * 100)
        deep = os.path.join(parent, "e" * (259 - len(windows_path(parent)) - 1))
        os.makedirs(deep)
        self.assertEqual(len(windows_path(deep)), 259)
        for folder, code, reason in (
                (windows_path(self.dir) + "\\a%OS%b", 2,
                 "--dir: a folder without '%' (the service manager expands %NAME% in a service's command line), "
                 "not '" + windows_path(self.dir) + "\\a%OS%b'"),
                (windows_path(deep), 1,
                 "--dir: the command interpreter cannot start in a folder whose path is over 258 characters, and "
                 "this one has 259: " + windows_path(deep))):
            refused = self.wine.service("install", "--name", NAME, "--dir", folder, check=False)
            self.assertEqual(refused.returncode, code, refused.stderr)
            self.assertEqual(refused.stderr.splitlines()[0], "orbilet-service: " + reason)
            self.assertIn("does not exist", self.wine.service("status", "--name", NAME, check=False).stderr)

        # The cluster's password in a file every account may read: refused,
        # and nothing installed; once only its owner may, installed.
        secret = os.path.join(self.dir, "etcd.pw")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o644)
        fleet = ["--cluster", "http://127.0.0.1:2379", "--cluster-name", "jobs", "--cluster-user", "orbilet",
                 "--cluster-password-file", windows_path(secret)]
        refused = self.wine.service("install", "--name", NAME, "--dir", windows_path(self.dir), *fleet, check=False)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertEqual(refused.stderr.splitlines()[:2],
                         ["orbilet-service: refusing to install: the cluster's password is not kept secret:",
                          "  Everyone may read " + windows_path(secret)])
        self.assertIn("does not exist", self.wine.service("status", "--name", NAME, check=False).stderr)
        os.chmod(secret, 0o600)
        self.wine.service("install", "--name", NAME, "--dir", windows_path(self.dir), *fleet)
        self.wine.service("uninstall", "--name", NAME)

        # A service registered by other means, its metrics file named from its
        # folder: uninstall removes the file the service writes, and one that
        # cannot be removed (a folder of that name here) is only a warning.
        program = windows_path(program_path("orbilet-service"))
        registered = '"%s" run --name %s --dir "%s" --metrics m.prom' % (program, NAME, windows_path(self.dir))
        metrics = windows_path(self.dir) + "\\m.prom"
        os.mkdir(os.path.join(self.dir, "m.prom"))
        for kept in (True, False):
            created = self.wine.run("sc", "create", NAME, "binPath=", registered, "start=", "demand")
            self.assertEqual(created.returncode, 0, created.stdout + created.stderr)
            removed = self.wine.service("uninstall", "--name", NAME)
            if kept:
                self.assertEqual(removed.stdout.strip(), "Removed service " + NAME)
                self.assertRegex(removed.stderr.strip(), r"^orbilet-service: warning: the metrics file stays: "
                                 r"DeleteFile %s: \S" % re.escape(metrics))
                os.rmdir(os.path.join(self.dir, "m.prom"))
                with open(os.path.join(self.dir, "m.prom"), "w") as f:
                    f.write("orbilet_tasks_loaded 0\n")
            else:
                self.assertEqual((removed.stdout.splitlines(), removed.stderr),
                                 (["Removed service " + NAME, "Removed the metrics file " + metrics], ""))
                self.assertFalse(os.path.exists(os.path.join(self.dir, "m.prom")))

    def test_what_install_says_of_what_it_was_given(self):
        # cmd's completion closes a folder with a backslash and a quote,
        # `--dir "Z:\...\folder\"`, and the program receives `...\folder"`:
        # taken as the folder meant, with a note.
        folder = windows_path(self.dir)
        installed = self.wine.service("install", "--name", NAME, "--dir", folder + '"', "--start", "demand")
        self.assertEqual(installed.stdout.splitlines(), [
            "Note: --dir %s\": taken as %s\\ (a backslash before the closing quote keeps the quote in the argument)"
            % (folder, folder),
            "Installed service %s for %s" % (NAME, folder)])
        # The folder has no orbilet.ini yet: installed, with a warning.
        self.assertEqual(installed.stderr.strip(), "orbilet-service: warning: %s holds no orbilet.ini: the service "
                                                   "runs nothing until one is saved there" % folder)
        # A second service for the folder: its display name is the first
        # one's, which is named.
        other = NAME + "-again"
        with open(os.path.join(self.dir, "orbilet.ini"), "w") as f:
            f.write("# nothing to run\n")
        again = self.wine.service("install", "--name", other, "--dir", folder, check=False)
        self.addCleanup(self.wine.service, "uninstall", "--name", other, check=False)
        self.assertEqual((again.returncode, again.stdout, again.stderr.strip()),
                         (1, "", "orbilet-service: the service %s already runs orbilet in %s; uninstall it (--name "
                                 "%s) before installing another for the folder" % (NAME, folder, NAME)))
        self.assertIn("does not exist", self.wine.service("status", "--name", other, check=False).stderr)
        # The usage, as Windows programs are asked for it.
        usage = self.wine.service("/?")
        self.assertTrue(usage.stdout.startswith("usage:"), usage.stdout)


if __name__ == "__main__":
    unittest.main()
