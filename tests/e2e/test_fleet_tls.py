"""The fleet through an etcd that speaks only https, with a certificate
from a CA made here, and that requires signing in: the daemon's
--cluster-ca, --cluster-user and --cluster-password-file end to end, at one
minute boundary.

Two daemons with the right password share the activation: one runs it, the
other skips it for that node. One with a wrong password, and one that trusts
another CA, run nothing and say why. A daemon whose cluster's certificate
does not lead to its CA file sends that server neither its password nor a
token. A password file as Windows PowerShell's `>` writes it (UTF-16 with
its mark, CRLF) signs in at start. Natively these are native daemons;
under Wine the Windows build, which reaches etcd through WinHTTP: that works
with the endpoint named by host name (localhost) and the CA file (see
http_client_win32.cpp for what Wine 8 refuses).
"""

import json
import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import time

from etcd_stack import etcd_with_users, make_certificates, post, serve_on_loopback, task_key
from harness import HEADER, DaemonTest

COMMAND = "echo secure"
USER, PASSWORD = "fleet", "fleet-pw"
STAMP = re.compile(rb"^\d{4,}/\d\d/\d\d (\d\d:\d\d):\d\d ")


def said_in(daemon, minute):
    """What the daemon logged about the command in `minute` ("HH:MM"): a
    daemon that loaded before the others may have acted a minute earlier."""
    said = []
    for raw in list(daemon.raw):
        stamp = STAMP.match(raw)
        if stamp and stamp.group(1).decode() == minute:
            text = HEADER.sub(b"", raw, count=1).rstrip(b"\r\n").decode("utf-8", "replace")
            if COMMAND in text and not text.startswith("Scheduled:"):
                said.append(text)
    return said


def wait_said(daemon, minute, pattern, deadline):
    """The first of the daemon's lines in `minute` that matches `pattern`."""
    while True:
        for text in said_in(daemon, minute):
            if re.search(pattern, text):
                return text
        if time.time() > deadline:
            raise AssertionError("no line matching %r in %s; said then: %r" % (pattern, minute, said_in(daemon, minute)))
        time.sleep(0.2)


def logged(daemon, pattern, timeout):
    """Waits for a line anywhere in the daemon's log that matches `pattern`."""
    deadline = time.monotonic() + timeout
    while not any(re.search(pattern, m) for m in daemon.messages()):
        if time.monotonic() > deadline:
            raise AssertionError("no line matching %r in %d s; the log: %r" % (pattern, timeout, daemon.messages()))
        time.sleep(0.2)


class FleetOverHttpsWithSignIn(DaemonTest):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="orbilet-tls-")
        cls.server, cls.key, cls.ca, cls.other = make_certificates(cls.certs)
        try:
            cls.etcd = etcd_with_users([("root", "rootpw"), (USER, PASSWORD)], tls=(cls.server, cls.key, cls.ca))
        except BaseException:
            shutil.rmtree(cls.certs, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        cls.etcd.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def password_file(self, name, text):
        path = os.path.join(self.certs, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_a_password_file_in_utf16_signs_in_at_start(self):
        wide = os.path.join(self.certs, "wide")
        with open(wide, "wb") as f:
            f.write(b"\xff\xfe" + (PASSWORD + "\r\nonly the first line counts\r\n").encode("utf-16-le"))
        daemon = self.daemon()
        daemon.write_tasks("# nothing to run\n")
        daemon.start(args=["--cluster", self.etcd.url(), "--cluster-name", "tls", "--node", "wide", "--cluster-user",
                           USER, "--cluster-password-file", wide, "--cluster-ca", self.ca])
        daemon.wait_for(r"^Signed in to the cluster as %s$" % USER, 120)
        self.assertFalse([m for m in daemon.messages() if "Could not sign in" in m], daemon.messages())

    def test_signed_in_daemons_share_the_activation_others_say_why_not(self):
        url = self.etcd.url()
        self.assertTrue(url.startswith("https://localhost:"), url)
        right = self.password_file("right", PASSWORD + "\nonly the first line counts\n")
        wrong = self.password_file("wrong", "not-" + PASSWORD + "\n")
        setups = {
            "alpha": (right, self.ca),
            "beta": (right, self.ca),
            "gamma": (wrong, self.ca),
            "delta": (right, self.other),
        }
        daemons = {}
        for node, (password, ca) in setups.items():
            daemon = self.daemon()
            daemon.write_tasks("* * * * * %s\n" % COMMAND)
            daemon.start(args=["--cluster", url, "--cluster-name", "tls", "--node", node, "--cluster-user", USER,
                               "--cluster-password-file", password, "--cluster-ca", ca])
            daemons[node] = daemon
        for node, daemon in daemons.items():
            daemon.wait_for(r"^Sharing the schedule with cluster tls at %s as node %s$" % (url, node), 120)
            daemon.wait_for(r"^Successfully loaded 1 tasks\.$", 120)
        # Each signs in at its start: those that cannot say so then.
        logged(daemons["gamma"], r"^Warning: Could not sign in to the cluster yet: POST %s/v3/auth/authenticate as "
                 r"%s: HTTP 400: etcdserver: authentication failed" % (url, USER), 60)
        logged(daemons["delta"], r"^Warning: Could not sign in to the cluster yet: POST %s/v3/auth/authenticate: "
                 r".*certificate" % url, 60)
        # The first minute boundary all of them act on.
        boundary = (int(time.time() + 3) // 60 + 1) * 60
        minute = time.strftime("%H:%M", time.localtime(boundary))
        deadline = boundary + 45

        outcome = r"^(Executing: %s|Skipped %s: run by .*)$" % (re.escape(COMMAND), re.escape(COMMAND))
        first = {node: wait_said(daemons[node], minute, outcome, deadline) for node in ("alpha", "beta")}
        winner = "alpha" if first["alpha"].startswith("Executing") else "beta"
        loser = "beta" if winner == "alpha" else "alpha"
        self.assertEqual(first[winner], "Executing: " + COMMAND, first)
        self.assertEqual(first[loser], "Skipped %s: run by %s" % (COMMAND, winner), first)
        wait_said(daemons[winner], minute, r"^Output for %s: secure\r?$" % re.escape(COMMAND), deadline)

        refused = "^Error running %s: not run: the cluster did not answer: " % re.escape(COMMAND)
        self.assertEqual(wait_said(daemons["gamma"], minute, refused, deadline),
                         "Error running %s: not run: the cluster did not answer: POST %s/v3/auth/authenticate as "
                         "%s: HTTP 400: etcdserver: authentication failed, invalid user ID or password"
                         % (COMMAND, url, USER))
        distrusted = wait_said(daemons["delta"], minute, refused, deadline)
        self.assertRegex(distrusted, "POST %s/v3/auth/authenticate: .*certificate" % url)

        # The claim in etcd is the winner's, read back signed in.
        status, answer = post(url + "/v3/auth/authenticate", {"name": USER, "password": PASSWORD},
                              context=self.etcd.context)
        self.assertEqual(status, 200, answer)
        key = "orbilet/tls/%s/%s" % (task_key("* * * * *", COMMAND),
                                     time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(boundary)))
        value, _ = self.etcd.value(key, token=answer["token"])
        self.assertIsNotNone(value, key)
        self.assertEqual(json.loads(value)["node"], winner)

        # Nothing more at that boundary: one run, one word from each of the
        # others.
        time.sleep(max(0.0, boundary + 15 - time.time()))
        for node, daemon in daemons.items():
            said = said_in(daemon, minute)
            self.assertEqual(len(said), 2 if node == winner else 1, (node, said))


class RecordingServer:
    """A TLS server on a free loopback port that keeps every byte it is sent,
    from any number of connections, and answers nothing."""

    def __init__(self, certificate, key):
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(certificate, key)
        self.lock = threading.Lock()
        self.chunks = []
        self.listener = serve_on_loopback(self._serve, 8)
        self.port = self.listener.getsockname()[1]

    def _serve(self, connection):
        with connection:
            connection.settimeout(60)
            try:
                tls = self.context.wrap_socket(connection, server_side=True)
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        return
                    with self.lock:
                        self.chunks.append(chunk)
            except (OSError, ssl.SSLError):
                pass

    def received(self):
        with self.lock:
            return b"".join(self.chunks)

    def close(self):
        self.listener.close()


class NoSecretToAnUntrustedServer(DaemonTest):
    def test_sign_in_sends_no_password_to_a_server_outside_the_ca_file(self):
        """The daemon signs in at its start; the server's certificate is for
        localhost but from a CA that the daemon's CA file does not hold. At
        most a request without a secret reaches it (WinHTTP checks the chain
        after one), never the sign-in."""
        certs = tempfile.mkdtemp(prefix="orbilet-tls-")
        self.addCleanup(shutil.rmtree, certs, True)
        server_cert, key, ca, other = make_certificates(certs)
        server = RecordingServer(server_cert, key)
        self.addCleanup(server.close)
        password = os.path.join(certs, "password")
        with open(password, "w") as f:
            f.write(PASSWORD + "\n")
        url = "https://localhost:%d" % server.port
        daemon = self.daemon()
        daemon.write_tasks("* * * * * %s\n" % COMMAND)
        daemon.start(args=["--cluster", url, "--cluster-name", "tls", "--node", "eve", "--cluster-user", USER,
                           "--cluster-password-file", password, "--cluster-ca", other])
        logged(daemon, r"^Warning: Could not sign in to the cluster yet: POST %s/v3/auth/authenticate: .*certificate"
               % url, 60)
        got = server.received()
        self.assertNotIn(PASSWORD.encode(), got)
        self.assertNotIn(b"authorization", got.lower())
        self.assertNotIn(b"/v3/", got)
        # Each request that arrived, if any, asked for nothing but the version.
        for line in got.split(b"\r\n"):
            if re.match(rb"^[A-Z]+ /", line):
                self.assertEqual(line, b"GET /version HTTP/1.1", got)
