"""End-to-end harness: runs the real daemon in a fresh temporary folder.

A test writes files into `daemon.dir`, starts the daemon, waits for log lines
matching a pattern (with a deadline), touches or rewrites files, and stops it.
The platform comes from the environment set by run.py:
  ORBILET_BIN   the daemon (build/native/orbilet or build/windows/orbilet.exe)
  ORBILET_WINE  the Wine launcher script when the daemon is a Windows program
"""

import datetime
import functools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HEADER = re.compile(rb"^\d{4,}/\d\d/\d\d \d\d:\d\d:\d\d ")


def proc_stats(pid):
    """(open descriptors, threads, resident KiB) of a live process. Under
    Wine the Windows program is a Linux process too: these are its figures
    as Linux sees them."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    threads = rss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                threads = int(line.split()[1])
            elif line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return fds, threads, rss


def is_windows():
    return bool(os.environ.get("ORBILET_WINE"))


def program_path(name):
    """A program built beside the daemon (name without .exe)."""
    folder = os.path.dirname(os.environ["ORBILET_BIN"])
    return os.path.join(folder, name + (".exe" if is_windows() else ""))


def command_for(program, *args):
    wine = os.environ.get("ORBILET_WINE")
    return ([wine] if wine else []) + [program] + list(args)


REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@functools.cache
def expected_build():
    """(version, commit) that the build under test names, found apart from
    the programs: the build's -DORBILET_VERSION and -DORBILET_COMMIT when it
    was given them, else the project's version in CMakeLists.txt and the
    checkout's HEAD."""
    given = {}
    with open(os.path.join(os.path.dirname(os.environ["ORBILET_BIN"]), "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            match = re.match(r"^(ORBILET_VERSION|ORBILET_COMMIT):STRING=(.*)$", line.rstrip("\n"))
            if match:
                given[match.group(1)] = match.group(2)
    version = given.get("ORBILET_VERSION")
    if not version:
        with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
            version = re.search(r"^project\(orbilet VERSION (\S+) ", f.read(), re.M).group(1)
    commit = given.get("ORBILET_COMMIT")
    if not commit:
        head = subprocess.run(["git", "-C", REPO, "rev-parse", "HEAD"], capture_output=True, text=True)
        commit = head.stdout.strip()[:12] if head.returncode == 0 else "unknown"
    return version, commit


@functools.cache
def start_line():
    """The line that follows the banner: the program, its version and the
    platform."""
    platform = "Windows x64" if is_windows() else "Linux " + os.uname().machine
    return "orbilet %s (commit %s) for %s" % (*expected_build(), platform)


class Daemon:
    """One daemon process with its own working directory."""

    def __init__(self, program=None, keep_dir=False, native=False):
        self.program = program or os.environ["ORBILET_BIN"]
        # A program of this machine: started without the Wine launcher, also
        # when the tests run the Windows build.
        self.native = native
        self.dir = tempfile.mkdtemp(prefix="orbilet-e2e-")
        self.keep_dir = keep_dir
        self.proc = None
        self.raw = []  # every line as bytes, header included
        self.cursor = 0
        self._cond = threading.Condition()
        self._ended = False

    # Files in the working directory.
    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode="wb"):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(self.path(name), mode) as f:
            f.write(data)

    def write_tasks(self, text):
        self.write("orbilet.ini", text)

    def replace_tasks(self, data):
        """Puts `data` in place by rename, so a load sees it whole."""
        self.write("next.tmp", data)
        os.replace(self.path("next.tmp"), self.path("orbilet.ini"))

    # Lifecycle.
    def start(self, env=None, args=()):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        # Started again after an end (see wait_log_end): a new log follows.
        with self._cond:
            self._ended = False
        self.proc = subprocess.Popen(
            [self.program, *args] if self.native else command_for(self.program, *args),
            cwd=self.dir,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            env=full_env,
            start_new_session=True,
        )
        threading.Thread(target=self._read, daemon=True).start()
        return self

    def _read(self):
        # Linear in the size of the log, also when one line holds hundreds
        # of megabytes.
        stream = self.proc.stderr
        pending = bytearray()
        while True:
            chunk = stream.read1(1 << 20)
            if not chunk:
                break
            cut = chunk.rfind(b"\n")
            if cut < 0:
                pending += chunk
                continue
            pending += chunk[: cut + 1]
            done = bytes(pending).split(b"\n")[:-1]
            pending = bytearray(chunk[cut + 1 :])
            with self._cond:
                self.raw.extend(line + b"\n" for line in done)
                self._cond.notify_all()
        with self._cond:
            if pending:
                self.raw.append(bytes(pending))
            self._ended = True
            self._cond.notify_all()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.proc:
            self.proc.wait(timeout=30)
        if not self.keep_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def wait_log_end(self, timeout=30):
        """Waits until the program's log has ended (its standard error
        closed), so that it may be started again in the same folder."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._ended:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise AssertionError("the log did not end within %ss" % timeout)
                self._cond.wait(remaining)

    # Log lines.
    @staticmethod
    def message(raw):
        """The text of a log line without its header and its line end."""
        text = HEADER.sub(b"", raw, count=1)
        if text.endswith(b"\n"):
            text = text[:-1]
        return text.decode("utf-8", "replace")

    def messages(self):
        with self._cond:
            return [self.message(r) for r in self.raw]

    def wait_for(self, pattern, timeout=30):
        """Waits for the next line (after the last one matched) whose message
        matches `pattern` (a regex, searched); returns its message."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                while self.cursor < len(self.raw):
                    text = self.message(self.raw[self.cursor])
                    self.cursor += 1
                    if regex.search(text):
                        return text
                remaining = deadline - time.monotonic()
                if remaining <= 0 or self._ended:
                    # A log that ended early says how the program ended.
                    ended = ""
                    if self._ended:
                        try:
                            ended = " (the log ended: exit status %r)" % self.proc.wait(timeout=5)
                        except subprocess.TimeoutExpired:
                            ended = " (the log ended; the program still runs)"
                    raise AssertionError(
                        "no line matching %r within %ss%s; log so far:\n%s"
                        % (pattern, timeout, ended, b"".join(self.raw).decode("utf-8", "replace"))
                    )
                self._cond.wait(remaining)

    def stamp(self):
        """The time in the header of the line that wait_for matched last."""
        with self._cond:
            raw = self.raw[self.cursor - 1]
        return datetime.datetime.strptime(raw[:19].decode("ascii"), "%Y/%m/%d %H:%M:%S")

    def stamped(self):
        """Every line so far as (time of its header, message)."""
        with self._cond:
            raw = list(self.raw)
        return [(datetime.datetime.strptime(r[:19].decode("ascii"), "%Y/%m/%d %H:%M:%S"), self.message(r))
                for r in raw if HEADER.match(r)]

    def settle(self, seconds=3, timeout=60):
        """Waits until no line has come for `seconds` (so every reload a
        write caused has run) and moves the cursor past everything so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                seen = len(self.raw)
                self._cond.wait(seconds)
                if len(self.raw) == seen or time.monotonic() > deadline:
                    self.cursor = len(self.raw)
                    return

    def expect_none(self, pattern, seconds):
        """Asserts that no line from the cursor on matches within `seconds`."""
        try:
            text = self.wait_for(pattern, seconds)
        except AssertionError:
            return
        raise AssertionError("unexpected line: %r" % text)


class DaemonTest(unittest.TestCase):
    """A test case whose daemons are stopped and whose folders are removed."""

    def daemon(self, **kw):
        d = Daemon(**kw)
        self.addCleanup(d.stop)
        return d


def seconds_to_next_minute():
    return 60 - (time.time() % 60)
