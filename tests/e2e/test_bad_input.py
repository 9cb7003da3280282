"""Task files that are not text the daemon expects: random bytes, NUL bytes,
a 10 MB line, 100,000 lines, a legacy code page, UTF-16 (read as the text it
holds) and UTF-16 without its mark (refused). Each load of bytes gives exactly
the messages a plain reading of the bytes predicts, and the daemon goes on
reloading.

Fleet settings that cannot serve (a URL the HTTP backends cannot use, a
password in a URL, a node name with a line end, a CA or password file that is
missing, a folder, or not what it should be) are refused at start as usage
errors, before anything starts; the same start with settings that serve
goes on, an unreachable cluster only a warning."""

import os
import random
import re
import subprocess
import tempfile
import time
import unittest

from etcd_stack import free_port
from harness import HEADER, DaemonTest, command_for, is_windows, program_path, seconds_to_next_minute

RELOADING = b"orbilet.ini changed! Reloading tasks..."
LOADED = re.compile(rb"^Successfully loaded (\d+) tasks\.$")
MAX_LINE = 65535
UTF16_REFUSAL = (b"Error: orbilet.ini is UTF-16 without a byte-order mark (NUL bytes between its characters): "
                 b"no task is read from it; save it as UTF-8")


# A reading of the task file of its own, to predict a load's messages.
def white_at(b, i):
    """Length of the white-space character starting at b[i], or 0."""
    c = b[i]
    if 0x09 <= c <= 0x0D or c == 0x20:
        return 1
    nxt = b[i + 1 : i + 3]
    if c == 0xC2 and nxt[:1] in (b"\x85", b"\xa0"):
        return 2
    if c == 0xE1 and nxt == b"\x9a\x80":
        return 3
    if c == 0xE2 and len(nxt) == 2 and (
        (nxt[0] == 0x80 and (0x80 <= nxt[1] <= 0x8A or nxt[1] in (0xA8, 0xA9, 0xAF))) or nxt == b"\x81\x9f"
    ):
        return 3
    if c == 0xE3 and nxt == b"\x80\x80":
        return 3
    return 0


def fields(line):
    out, i, start = [], 0, None
    while i < len(line):
        n = white_at(line, i)
        if n == 0:
            if start is None:
                start = i
            i += 1
        else:
            if start is not None:
                out.append(line[start:i])
                start = None
            i += n
    if start is not None:
        out.append(line[start:])
    return out


def trim(line):
    begin = 0
    while begin < len(line):
        n = white_at(line, begin)
        if n == 0:
            break
        begin += n
    end, i = begin, begin
    while i < len(line):
        n = white_at(line, i)
        if n == 0:
            i += 1
            end = i
        else:
            i += n
    return line[begin:end]


def unmarked_utf16(data):
    """Whether the first 256 bytes have NUL bytes on one side of each pair in
    at least half the pairs, and hardly any on the other."""
    head = data[:256]
    pairs = len(head) // 2
    even = head[0 : pairs * 2 : 2].count(0)
    odd = head[1 : pairs * 2 : 2].count(0)
    return pairs > 0 and any(z * 2 >= pairs and o * 4 < z for z, o in ((odd, even), (even, odd)))


def is_utf8(b):
    try:
        b.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def predict(data):
    """What a load of `data` (without a byte-order mark) says, line by line:
    ("exact", message) or ("task", schedule text, command)."""
    if unmarked_utf16(data):
        return [("exact", UTF16_REFUSAL)]
    out = []
    pieces = data.split(b"\n")
    last = pieces.pop()
    for number, piece in enumerate(pieces + ([last] if last else []), 1):
        if len(piece) > MAX_LINE:
            out.append(("exact", b"Warning: Skipping line %d of orbilet.ini: longer than 65535 bytes" % number))
            continue
        if number <= len(pieces) and piece.endswith(b"\r"):
            piece = piece[:-1]
        line = trim(piece)
        if not line or line.startswith(b"#"):
            continue
        if not is_utf8(line):
            out.append(("exact", b"Warning: Line %d of orbilet.ini is not valid UTF-8; save the file as UTF-8" % number))
        parts = fields(line)
        if len(parts) < 6:
            out.append(("exact", b"Skipping invalid line: " + line))
        else:
            out.append(("task", b" ".join(parts[:5]), b" ".join(parts[5:])))
    return out


def message_bytes(raw):
    text = HEADER.sub(b"", raw, count=1)
    return text[:-1] if text.endswith(b"\n") else text


def last_load(d):
    """The messages of the last whole load in the log (bytes), and its count."""
    with d._cond:
        lines = [message_bytes(r) for r in d.raw]
    start = len(lines) - 1 - lines[::-1].index(RELOADING)
    for end in range(start + 1, len(lines)):
        found = LOADED.match(lines[end])
        if found:
            return lines[start + 1 : end], int(found.group(1))
    raise AssertionError("the last load has no count line")


class BadInput(DaemonTest):
    def started(self):
        d = self.daemon()
        d.write_tasks("0 0 1 1 * echo start\n")
        d.start()
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        d.settle()
        return d

    def load_and_check(self, d, data, timeout=60):
        """Loads `data` and checks every message of its load against the
        prediction; returns the messages."""
        d.replace_tasks(data)
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Successfully loaded \d+ tasks\.$", timeout)
        d.settle()
        got, count = last_load(d)
        want = predict(data)
        self.assertEqual(len(got), len(want), b"\n".join(got[:20]))
        scheduled = 0
        for message, item in zip(got, want):
            if item[0] == "exact":
                self.assertEqual(message, item[1])
            elif message.startswith(b"Scheduled: "):
                self.assertEqual(message, b"Scheduled: [%s] -> %s" % item[1:])
                scheduled += 1
            else:
                self.assertTrue(message.startswith(b"Error scheduling [%s]: " % item[2]), message)
                self.assertGreater(len(message), len(b"Error scheduling [%s]: " % item[2]))
        self.assertEqual(count, scheduled)
        return got

    def reloads_good_file(self, d):
        d.replace_tasks("0 0 1 1 * echo good\n")
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Scheduled: \[0 0 1 1 \*\] -> echo good$", 30)
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 10)
        self.assertIsNone(d.proc.poll())

    def test_random_bytes(self):
        d = self.started()
        data = random.Random(20240801).randbytes(256 * 1024)
        got = self.load_and_check(d, data)
        # Random bytes give invalid lines and refused schedules in plenty.
        self.assertGreater(sum(m.startswith(b"Skipping invalid line: ") for m in got), 50)
        self.assertGreater(sum(m.startswith(b"Error scheduling [") for m in got), 50)
        self.reloads_good_file(d)

    def test_utf16_with_byte_order_mark(self):
        d = self.started()
        data = "# comment\r\n*/5 * * * * echo wide\r\n".encode("utf-16")
        self.assertTrue(data.startswith(b"\xff\xfe"))
        d.replace_tasks(data)
        d.wait_for(r"^orbilet\.ini changed! Reloading tasks\.\.\.$", 20)
        d.wait_for(r"^Successfully loaded \d+ tasks\.$", 60)
        d.settle()
        # Read as the text it holds, not as bytes.
        self.assertEqual(last_load(d), ([b"Scheduled: [*/5 * * * *] -> echo wide"], 1))
        self.reloads_good_file(d)

    def test_legacy_code_page(self):
        # As old Notepad or Set-Content of Windows PowerShell save it: the line
        # is named, and its task still registered.
        d = self.started()
        data = "# Caf\u00e9\r\n0 3 * * * C:\\Caf\u00e9\\run.bat\r\n0 4 * * * echo ok\r\n".encode("cp1252")
        got = self.load_and_check(d, data)
        self.assertEqual(
            got,
            [
                b"Warning: Line 2 of orbilet.ini is not valid UTF-8; save the file as UTF-8",
                b"Scheduled: [0 3 * * *] -> C:\\Caf\xe9\\run.bat",
                b"Scheduled: [0 4 * * *] -> echo ok",
            ],
        )
        self.assertEqual(last_load(d)[1], 2)
        self.reloads_good_file(d)

    def test_utf16_without_byte_order_mark(self):
        d = self.started()
        for encoding in ("utf-16-le", "utf-16-be"):
            data = "# comment\r\n*/5 * * * * echo wide\r\n".encode(encoding)
            got = self.load_and_check(d, data)
            self.assertEqual((got, last_load(d)[1]), ([UTF16_REFUSAL], 0), encoding)
        self.reloads_good_file(d)

    def test_ten_megabyte_line(self):
        d = self.started()
        data = b"0 0 * * * echo " + b"x" * (10 * 1024 * 1024) + b"\n0 0 1 1 * echo after\n"
        got = self.load_and_check(d, data)
        self.assertEqual(
            got,
            [
                b"Warning: Skipping line 1 of orbilet.ini: longer than 65535 bytes",
                b"Scheduled: [0 0 1 1 *] -> echo after",
            ],
        )
        self.reloads_good_file(d)

    def test_hundred_thousand_lines(self):
        d = self.started()
        kinds = ["0 0 1 1 * echo task %d\n", "# comment %d\n", "only three %d\n", "0 0 * * 7 echo refused %d\n"]
        data = "".join(kinds[i % 5] % i if i % 5 < 4 else "\n" for i in range(100_000)).encode()
        began = time.monotonic()
        got = self.load_and_check(d, data, timeout=240)
        self.assertEqual(last_load(d)[1], 20_000)
        self.assertEqual(len(got), 60_000)
        self.assertEqual(got[-1], b"Error scheduling [echo refused 99998]: end of range (7) above maximum (6): 7")
        print("100,000 lines loaded and logged in %.1f s" % (time.monotonic() - began))
        self.reloads_good_file(d)

    def test_nul_byte_in_a_command(self):
        d = self.started()
        data = b"* * * * * echo a\x00b\n"
        got = self.load_and_check(d, data)
        self.assertEqual(got, [b"Scheduled: [* * * * *] -> echo a\x00b"])
        # The run starts and is refused before any process: no output line.
        d.wait_for(r"^Executing: echo a\x00b$", seconds_to_next_minute() + 20)
        shell = r"(?i)^.*C:\\windows\\system32\\cmd\.exe" if is_windows() else r"^.*/bin/sh"
        d.wait_for(shell + r": invalid argument$", 10)
        self.assertRegex(d.messages()[d.cursor - 1], r"^Error running echo a\x00b: start ")
        d.expect_none(r"^Output for ", 3)
        self.reloads_good_file(d)


PEM = b"-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"
# What each folder holds beside the task file.
FLEET_FILES = {
    "ca.pem": PEM,
    "garbage.pem": b"\x00\x17 not a certificate\n",
    "pw": b"\xef\xbb\xbfs3cret\r\n",
    "empty.pw": b"\r\n",
    "wide.pw": "s3cret\r\n".encode("utf-16-le"),
}


def ended(d, timeout=120):
    """Every line the daemon wrote before its end, each without its line end."""
    deadline = time.monotonic() + timeout
    with d._cond:
        while not d._ended:
            if not d._cond.wait(max(0.0, deadline - time.monotonic())):
                raise AssertionError("the daemon's output did not end within %d s" % timeout)
        return [raw.rstrip(b"\r\n") for raw in d.raw]


class BadFleetSettings(DaemonTest):
    def test_refused_at_start_with_the_option_and_the_value(self):
        url = "http://127.0.0.1:%d" % free_port()
        base = ["--cluster", url, "--cluster-name", "e2e", "--node", "n1"]
        cases = [
            (["--cluster", "http://"], re.escape("--cluster: etcd URLs with a host, not 'http://'")),
            (["--cluster", "http://:23790"], re.escape("--cluster: etcd URLs with a host, not 'http://:23790'")),
            (["--cluster", url + "/prefix"],
             re.escape("--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not '%s/prefix'"
                       % url)),
            (["--cluster", url + "?x=1"],
             re.escape("--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not '%s?x=1'"
                       % url)),
            (["--cluster", "http://root:s3cret@127.0.0.1:2379"],
             re.escape("--cluster: etcd URLs without a user name or password (give them with --cluster-user and "
                       "--cluster-password-file), not 'http://***@127.0.0.1:2379'")),
            (["--node", "n1\n2026/12/16 10:00:00 Executing: x"],
             re.escape("--node: a name in UTF-8 without control characters, not "
                       "'n1\\n2026/12/16 10:00:00 Executing: x'")),
            (["--overlap", "replace"],
             re.escape("--overlap replace does not go with --cluster: one machine cannot end a run that another "
                       "started")),
            (["--cluster-ca", "missing.pem"],
             re.escape("--cluster-ca: open missing.pem: ") + ".+"),
            (["--cluster-ca", "folder"], re.escape("--cluster-ca: open folder: not a regular file")),
            (["--cluster-ca", "garbage.pem"], re.escape("--cluster-ca: 'garbage.pem': no certificate in PEM form")),
            (["--cluster-user", "u", "--cluster-password-file", "missing.pw"],
             re.escape("--cluster-password-file: open missing.pw: ") + ".+"),
            (["--cluster-user", "u", "--cluster-password-file", "empty.pw"],
             re.escape("--cluster-password-file: 'empty.pw': it holds no password (its first line is empty)")),
            (["--cluster-user", "u", "--cluster-password-file", "wide.pw"],
             re.escape("--cluster-password-file: 'wide.pw': it is UTF-16 without a byte-order mark; save it as "
                       "UTF-8, or as UTF-16 with its mark")),
        ]
        good = ["--cluster-user", "u", "--cluster-password-file", "pw", "--cluster-ca", "ca.pem", "--node", "good"]
        # Started side by side: each start under Wine takes a while.
        daemons = []
        for args, _ in cases + [(good, None)]:
            d = self.daemon()
            d.write_tasks("# nothing to run\n")
            for name, data in FLEET_FILES.items():
                d.write(name, data)
            os.mkdir(d.path("folder"))
            d.start(args=base + args)
            daemons.append(d)
        for (args, pattern), d in zip(cases, daemons):
            self.assertEqual(d.wait_exit(120), 2, args)
            lines = ended(d)
            said = [line for line in lines if line.startswith(b"orbilet: ")]
            self.assertEqual(len(said), 1, lines)
            self.assertRegex(said[0].decode("utf-8"), "^orbilet: " + pattern + "$")
            self.assertIn(b"usage: orbilet [--metrics FILE] [--log-format text|json] [--event-log]", lines)
            self.assertFalse(any(HEADER.match(line) for line in lines), lines)
            self.assertNotIn(b"s3cret", b"".join(lines))
            self.assertFalse(os.path.exists(d.path("orbilet.lock")), args)
        # Settings that serve: it starts, and the cluster that does not
        # answer is a warning.
        d = daemons[-1]
        d.wait_for(r"^Sharing the schedule with cluster e2e at %s as node good$" % re.escape(url), 60)
        d.wait_for(r"^Warning: Could not sign in to the cluster yet: POST %s/v3/auth/authenticate: " % re.escape(url),
                   60)
        self.assertIsNone(d.proc.poll())

    @unittest.skipUnless(is_windows(), "a Windows service")
    def test_install_refuses_them_in_the_same_words(self):
        folder = self.daemon().dir
        for name, data in FLEET_FILES.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        name = "orbilet-e2e-settings-%d" % os.getpid()
        service = program_path("orbilet-service")
        # Nothing is meant to be installed; should it be, it goes again.
        self.addCleanup(subprocess.run, command_for(service, "uninstall", "--name", name), cwd=folder,
                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        base = ["install", "--name", name, "--dir", ".", "--start", "demand", "--cluster", "http://127.0.0.1:2379",
                "--cluster-name", "e2e"]
        for args, said in (
                (["--cluster", "http://127.0.0.1:2379/prefix"],
                 "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not "
                 "'http://127.0.0.1:2379/prefix'"),
                (["--cluster-ca", "garbage.pem"], "--cluster-ca: 'garbage.pem': no certificate in PEM form"),
                (["--cluster-user", "u", "--cluster-password-file", "wide.pw"],
                 "--cluster-password-file: 'wide.pw': it is UTF-16 without a byte-order mark; save it as UTF-8, or "
                 "as UTF-16 with its mark")):
            # Through files, not pipes: see test_service.py.
            with tempfile.TemporaryFile() as err:
                code = subprocess.run(command_for(service, *base, *args), cwd=folder, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=err, timeout=120).returncode
                err.seek(0)
                lines = err.read().decode("utf-8", "replace").splitlines()
            self.assertEqual((code, lines[0]), (2, "orbilet-service: " + said), lines)
