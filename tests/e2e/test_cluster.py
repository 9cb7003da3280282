"""Claims through the platform's HTTP backend (libcurl, or WinHTTP under
Wine) against a real etcd, started here on free loopback ports in a
temporary folder and stopped by its process id: claims won and lost, sign-in
and an expired token, failover, a refused connection, a time limit cut, a
cluster without quorum, https with a CA file, and the connections a client
keeps across its claims, made again when a member closes them or restarts.
Natively, the backend is
a library of its own that the daemon opens from its program's folder when
it joins a fleet.

The probe (tests/cluster/claim_probe.cpp) prints one line per outcome:
"won MS", "lost to NODE MS" or "error MS: TEXT", MS being the time it took.
"""

import http.server
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from etcd_stack import Etcd, b64, etcd_with_users, free_port, make_certificates, post, serve_on_loopback, task_key
from harness import DaemonTest, command_for, is_windows, program_path, start_line

def probe(*args, timeout=120):
    """The probe's lines: the key (for claim), then each outcome as
    (kind, milliseconds, rest)."""
    out = subprocess.run(command_for(program_path("claim_probe"), *args), stdin=subprocess.DEVNULL,
                         capture_output=True, timeout=timeout)
    lines = out.stdout.decode("utf-8", "replace").splitlines()
    if out.returncode != 0:
        raise AssertionError("claim_probe %s: exit %d\n%s" % (args, out.returncode, out.stderr.decode()))
    return lines


def outcome(line):
    """("won", ms, ""), ("lost", ms, node) or ("error", ms, text)."""
    if line.startswith("won "):
        return "won", int(line.split()[1]), ""
    if line.startswith("lost to "):
        node, ms = line[len("lost to "):].rsplit(" ", 1)
        return "lost", int(ms), node
    if line.startswith("error "):
        head, text = line.split(": ", 1)
        return "error", int(head.split()[1]), text
    raise AssertionError("not an outcome: %r" % line)


def claim(endpoints, node, line, *options):
    lines = probe("claim", endpoints, "fleet", node, line, *options)
    return lines[0][len("key "):], [outcome(x) for x in lines[1:]]


class ClusterClaims(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.etcd = Etcd()

    @classmethod
    def tearDownClass(cls):
        cls.etcd.stop()

    def test_won_then_lost_with_the_holder(self):
        url = self.etcd.url()
        line = "*/5  * * * *   echo   round trip"
        key, outcomes = claim(url, "east-1", line, "--at", "2026-12-16T10:05:00Z", "--window", "120")
        self.assertEqual(key, "orbilet/fleet/%s/2026-12-16T10:05:00Z" % task_key("*/5 * * * *", "echo round trip"))
        self.assertEqual(outcomes[0][0], "won", outcomes)
        value, lease = self.etcd.value(key)
        claimed = json.loads(value)
        self.assertEqual((claimed["node"], claimed["command"]), ("east-1", "echo round trip"))
        self.assertRegex(claimed["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # On a lease of the window's length.
        status, ttl = post(url + "/v3/lease/timetolive", {"ID": lease})
        self.assertEqual((status, ttl["grantedTTL"]), (200, "120"))
        self.assertGreater(int(ttl["TTL"]), 0)

        _, lost = claim(url, "west-1", line, "--at", "2026-12-16T10:05:00Z")
        self.assertEqual([(o[0], o[2]) for o in lost], [("lost", "east-1")])
        # The next activation, and another line, are free.
        self.assertEqual(claim(url, "west-1", line, "--at", "2026-12-16T10:10:00Z")[1][0][0], "won")
        self.assertEqual(claim(url, "west-1", "*/5 * * * * echo other", "--at", "2026-12-16T10:05:00Z")[1][0][0], "won")

    def test_the_record_of_the_last_run_decides_late_claims(self):
        url = self.etcd.url()
        line = "0 * * * * echo late"
        record = "orbilet/fleet/%s/last" % task_key("0 * * * *", "echo late")

        def recorded():
            value, lease = self.etcd.value(record)
            parsed = json.loads(value)
            return parsed["node"], parsed["due"], lease

        self.assertEqual(claim(url, "east", line, "--at", "2026-12-16T10:00:00Z")[1][0][0], "won")
        # On no lease: it outlives the claims' keys.
        self.assertEqual(recorded(), ("east", "2026-12-16T10:00:00Z", None))
        # A late claim of an earlier activation loses to the record, one of a
        # later activation wins and moves it on.
        _, lost = claim(url, "west", line, "--at", "2026-12-16T09:00:00Z", "--late")
        self.assertEqual([(o[0], o[2]) for o in lost], [("lost", "east, which ran 2026-12-16T10:00:00Z")])
        self.assertEqual(claim(url, "west", line, "--at", "2026-12-16T11:00:00Z", "--late")[1][0][0], "won")
        self.assertEqual(recorded(), ("west", "2026-12-16T11:00:00Z", None))
        # An ordinary claim of an earlier activation nobody claimed is made,
        # and leaves the record at the later one.
        self.assertEqual(claim(url, "east", line, "--at", "2026-12-16T10:30:00Z")[1][0][0], "won")
        self.assertEqual(recorded(), ("west", "2026-12-16T11:00:00Z", None))
        # The activation's own key still comes first.
        _, held = claim(url, "east", line, "--at", "2026-12-16T11:00:00Z", "--late")
        self.assertEqual([(o[0], o[2]) for o in held], [("lost", "west")])

    def test_failover_past_a_refusing_and_a_silent_endpoint(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            endpoints = "http://127.0.0.1:%d,http://127.0.0.1:%d,%s" % (
                free_port(), silent.getsockname()[1], self.etcd.url())
            _, outcomes = claim(endpoints, "n", "0 * * * * echo failover", "--request-limit", "1500",
                                "--claim-limit", "8000", "--repeat", "2")
        self.assertEqual([o[0] for o in outcomes], ["won", "won"], outcomes)
        # The silent endpoint took its limit once; the second claim started at
        # the member that answered.
        self.assertGreaterEqual(outcomes[0][1], 1400)
        self.assertLess(outcomes[1][1], outcomes[0][1])

    def test_refused_connection_fails_before_the_limit(self):
        url = "http://127.0.0.1:%d/v3/kv/range" % free_port()
        lines = probe("post", url, "{}", "--limit", "30000")
        kind, ms, text = outcome(lines[0])
        self.assertEqual(kind, "error", lines)
        self.assertTrue(text.startswith("POST %s: " % url), text)
        self.assertRegex(text, "could not connect" if is_windows() else "Failed to connect")
        self.assertLess(ms, 30000)

    def test_time_limit_cuts_a_silent_server(self):
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            url = "http://127.0.0.1:%d/v3/kv/range" % silent.getsockname()[1]
            lines = probe("post", url, "{}", "--limit", "1500")
        kind, ms, text = outcome(lines[0])
        self.assertEqual(kind, "error", lines)
        self.assertTrue(text.startswith("POST %s: " % url), text)
        self.assertRegex(text, "timed out")
        # Not before the limit; a loaded machine may take longer after it.
        self.assertGreaterEqual(ms, 1450)
        self.assertLess(ms, 1500 + 15000)

    def test_an_answer_without_end_is_cut_at_a_mebibyte(self):
        class Endless(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                self.send_response(200)
                self.end_headers()
                try:
                    while True:
                        self.wfile.write(b"x" * 65536)
                except OSError:
                    pass

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Endless)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d/v3/kv/range" % server.server_address[1]
        kind, ms, text = outcome(probe("post", url, "{}", "--limit", "30000")[0])
        self.assertEqual((kind, text), ("error", "POST %s: the answer is longer than 1048576 bytes" % url))

    def test_post_gives_status_and_body_of_an_error(self):
        lines = probe("post", self.etcd.url() + "/v3/kv/put", '{"key":', "--limit", "10000")
        self.assertTrue(lines[0].startswith("status 400 "), lines)
        self.assertEqual(json.loads(lines[1])["error"], "unexpected EOF")


class Relay:
    """A relay of bytes to an etcd member that counts the connections it
    accepts; `drop` closes every connection open, as a restart does."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.lock = threading.Lock()
        self.accepted = 0
        self.open = []
        self.listener = serve_on_loopback(self._serve)

    def url(self):
        return "http://127.0.0.1:%d" % self.listener.getsockname()[1]

    def drop(self):
        with self.lock:
            for connection in self.open:
                try:
                    connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        self.drop()

    def _serve(self, connection):
        with self.lock:
            self.accepted += 1
        try:
            upstream = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30)
        except OSError:
            connection.close()
            return
        with self.lock:
            self.open += [connection, upstream]

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

        threading.Thread(target=pump, args=(upstream, connection), daemon=True).start()
        pump(connection, upstream)


class ProbeLines:
    """A claim_probe that claims an activation a minute with --repeat, its
    outcomes read as they come, so that the test can act between claims."""

    def __init__(self, test, *args):
        self.proc = subprocess.Popen(command_for(program_path("claim_probe"), "claim", *args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.end)
        self.key = self.proc.stdout.readline().decode()

    def next(self):
        line = self.proc.stdout.readline().decode().strip()
        if not line:
            raise AssertionError("claim_probe ended: %s" % self.proc.stderr.read().decode())
        return outcome(line)

    def end(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()


class KeptConnections(unittest.TestCase):
    """Natively a client's claims share the connection it keeps to a member;
    one that the member closed, or that a restart of the member ended, is
    made again for the next claim, which is won. WinHTTP makes a connection
    for each plain http request (see cluster/http_client_win32.cpp), so under
    Wine only the claims' outcomes are checked."""

    @classmethod
    def setUpClass(cls):
        cls.etcd = Etcd(members=3)

    @classmethod
    def tearDownClass(cls):
        cls.etcd.stop()

    def test_claims_share_a_connection_made_again_when_closed(self):
        relay = Relay(self.etcd.client_ports[0])
        self.addCleanup(relay.close)
        claims = ProbeLines(self, relay.url(), "fleet", "n", "* * * * * echo kept", "--repeat", "6",
                            "--pause-ms", "500")
        outcomes = [claims.next() for _ in range(3)]
        if not is_windows():
            self.assertEqual(relay.accepted, 1, outcomes)
        relay.drop()
        outcomes += [claims.next() for _ in range(3)]
        self.assertEqual([o[0] for o in outcomes], ["won"] * 6, outcomes)
        if not is_windows():
            self.assertEqual(relay.accepted, 2, outcomes)

    def test_a_member_restarted_under_a_kept_connection(self):
        claims = ProbeLines(self, self.etcd.url(0), "fleet", "n", "* * * * * echo restarted", "--repeat", "3",
                            "--pause-ms", "12000")
        outcomes = [claims.next()]
        self.etcd.stop_member(0)
        self.etcd.start_member(0)
        self.etcd.wait_writable([0], 10)
        outcomes += [claims.next() for _ in range(2)]
        self.assertEqual([o[0] for o in outcomes], ["won"] * 3, outcomes)


class SignIn(unittest.TestCase):
    """A cluster that requires signing in, whose tokens expire after two
    seconds without use."""

    @classmethod
    def setUpClass(cls):
        cls.etcd = etcd_with_users([("root", "rootpw")], extra=["--auth-token", "simple", "--auth-token-ttl", "2"])

    @classmethod
    def tearDownClass(cls):
        cls.etcd.stop()

    def test_refusals(self):
        url = self.etcd.url()
        cases = [
            # etcd grants a lease to anyone; the transaction is refused.
            ((), "POST %s/v3/kv/txn: HTTP 400: etcdserver: user name is empty" % url),
            (("--user", "root", "--password", "wrong"),
             "POST %s/v3/auth/authenticate as root: HTTP 400: etcdserver: authentication failed, invalid user ID or "
             "password" % url),
        ]
        for options, error in cases:
            _, outcomes = claim(url, "n", "* * * * * echo signed", *options)
            self.assertEqual([(o[0], o[2]) for o in outcomes], [("error", error)], options)

    def test_signed_in_claims_survive_an_expired_token(self):
        url = self.etcd.url()
        # A token left unused for a few seconds is refused as etcd says.
        status, answer = post(url + "/v3/auth/authenticate", {"name": "root", "password": "rootpw"})
        self.assertEqual(status, 200, answer)
        time.sleep(5)
        status, answer = post(url + "/v3/kv/range", {"key": b64("x")}, token=answer["token"])
        self.assertEqual((status, answer.get("error")), (401, "etcdserver: invalid auth token"))

        # So the second and third claims, 5 s apart, each renew their token.
        key, outcomes = claim(url, "n", "* * * * * echo signed", "--user", "root", "--password", "rootpw",
                              "--repeat", "3", "--pause-ms", "5000")
        self.assertEqual([o[0] for o in outcomes], ["won", "won", "won"], outcomes)
        status, answer = post(url + "/v3/auth/authenticate", {"name": "root", "password": "rootpw"})
        value, _ = self.etcd.value(key, token=answer["token"])
        self.assertEqual(json.loads(value)["node"], "n")


class NoQuorum(unittest.TestCase):
    def test_a_claim_without_quorum_is_an_error_within_its_limit(self):
        etcd = Etcd(members=3)
        self.addCleanup(etcd.stop)
        endpoints = ",".join(etcd.url(m) for m in range(3))
        self.assertEqual(claim(endpoints, "n", "* * * * * echo quorum")[1][0][0], "won")
        etcd.stop_member(1)
        etcd.stop_member(2)
        _, outcomes = claim(endpoints, "n", "* * * * * echo quorum", "--at", "2026-12-16T10:01:00Z",
                            "--request-limit", "1500", "--claim-limit", "4000")
        kind, ms, text = outcomes[0]
        self.assertEqual(kind, "error", outcomes)
        # The members that are gone refuse; the one left waits for a quorum
        # that does not come, until the limit (or says it has no leader).
        self.assertIn(etcd.url(0), text)
        self.assertRegex(text, "timed out|no leader")
        self.assertLess(ms, 4000 + 15000)


class Https(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="orbilet-tls-")
        cls.server, cls.key, cls.ca, cls.other = make_certificates(cls.certs)
        cls.etcd = Etcd(tls=(cls.server, cls.key, cls.ca))

    @classmethod
    def tearDownClass(cls):
        cls.etcd.stop()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def test_a_ca_file_leads_to_the_server_others_do_not(self):
        url = self.etcd.url()  # by name: see http_client_win32.cpp on Wine and addresses
        line = "* * * * * echo secure"
        self.assertEqual(claim(url, "n", line, "--ca", self.ca)[1][0][0], "won")
        self.assertEqual(claim(url, "m", line, "--ca", self.ca)[1][0][:3:2], ("lost", "n"))
        # The system's roots, and a CA that signed nothing here, lead nowhere.
        for options in [(), ("--ca", self.other)]:
            _, outcomes = claim(url, "n", line, "--at", "2026-12-16T10:01:00Z", *options)
            kind, _, text = outcomes[0]
            self.assertEqual(kind, "error", options)
            self.assertRegex(text, "certificate|TLS", options)
        self.assertEqual(self.etcd.value("orbilet/fleet/%s/2026-12-16T10:01:00Z" % task_key(
            "* * * * *", "echo secure"))[0], None)

    def test_a_refused_server_never_gets_the_body(self):
        """A server whose chain does not lead to the CA file gets neither the
        body nor the token: libcurl stops in the handshake; WinHTTP sends a
        request without a secret first and checks the chain after it (see
        http_client_win32.cpp)."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(self.server, self.key)
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        self.addCleanup(listener.close)
        received = []

        def serve():
            listener.settimeout(120)
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with connection:
                connection.settimeout(5)
                try:
                    tls = context.wrap_socket(connection, server_side=True)
                    while True:
                        chunk = tls.recv(65536)
                        if not chunk:
                            break
                        received.append(chunk)
                except (OSError, ssl.SSLError):
                    pass

        server = threading.Thread(target=serve, daemon=True)
        server.start()
        url = "https://localhost:%d/v3/auth/authenticate" % listener.getsockname()[1]
        lines = probe("post", url, '{"name":"root","password":"do-not-tell"}', "--ca", self.other,
                      "--limit", "10000", "--token", "token-not-to-tell")
        server.join(30)
        kind, _, text = outcome(lines[0])
        self.assertEqual(kind, "error", lines)
        self.assertIn("certificate", text)
        got = b"".join(received)
        for secret in (b"do-not-tell", b"token-not-to-tell", b"/v3/auth/authenticate"):
            self.assertNotIn(secret, got)


@unittest.skipIf(is_windows(), "WinHTTP is part of the system")
class BackendLibrary(DaemonTest):
    def test_found_beside_the_program_or_named_when_missing(self):
        """The daemon opens liborbilet-http.so from the folder of its own
        file: through a link to the program it is found, and a copy of the
        program alone fails at the start naming the file and the reason."""
        program = os.path.realpath(os.environ["ORBILET_BIN"])
        elsewhere = tempfile.mkdtemp(prefix="orbilet-e2e-lib-")
        self.addCleanup(shutil.rmtree, elsewhere, ignore_errors=True)
        linked = os.path.join(elsewhere, "linked")
        os.symlink(program, linked)
        alone = os.path.join(elsewhere, "alone")
        shutil.copy(program, alone)
        url = "http://127.0.0.1:%d" % free_port()
        args = ["--cluster", url, "--cluster-name", "e2e", "--node", "n1"]

        # The sign-in ahead is a request through the backend.
        found = self.daemon(program=linked)
        found.write_tasks("# nothing to run\n")
        found.write("pw", "secret\n")
        found.start(args=args + ["--cluster-user", "u", "--cluster-password-file", "pw"])
        found.wait_for(r"^Sharing the schedule with cluster e2e at %s as node n1$" % re.escape(url), 60)
        found.wait_for(r"^Warning: Could not sign in to the cluster yet: POST %s/v3/auth/authenticate: "
                       % re.escape(url), 60)

        missing = self.daemon(program=alone)
        missing.write_tasks("0 0 1 1 * echo never\n")
        missing.start(args=args)
        library = os.path.join(elsewhere, "liborbilet-http.so")
        said = missing.wait_for(r"^Could not load ", 60)
        self.assertEqual(missing.wait_exit(60), 1)
        self.assertEqual(said, "Could not load the cluster's HTTP backend %s: %s: cannot open shared object file: "
                               "No such file or directory" % (library, library))
        self.assertEqual(missing.messages(), ["Starting Vantic...", start_line(), said])
