"""A real etcd for the end-to-end tests: members of one cluster on free
loopback ports in a temporary folder, each its own process, stopped and
started again by its process id; plain http or https with a certificate made
here; and etcd's JSON gateway reached from Python.

    etcd = Etcd(members=3)
    etcd.url(0)                  # "http://127.0.0.1:PORT"
    etcd.stop_member(1)          # ... etcd.start_member(1)
    etcd.wait_writable([0, 2])   # a put goes through: a leader with quorum
    etcd.stop()                  # every member, and the folder
"""

import base64
import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

ETCD = shutil.which("etcd") or "/usr/bin/etcd"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def serve_on_loopback(serve, backlog=64):
    """A listener on a free loopback port whose connections are each given
    to `serve` on a thread of their own until the listener is closed."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=serve, args=(connection,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return listener


def post(url, body, token=None, context=None, timeout=10):
    """(status, answer) of a POST to etcd's gateway, made by Python."""
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST")
    request.add_header("Content-Type", "application/json")
    if token:
        request.add_header("Authorization", token)
    try:
        with urllib.request.urlopen(request, timeout=timeout, context=context) as answer:
            return answer.status, json.loads(answer.read())
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"{}")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def task_key(schedule, command):
    """The task key as Python works it out: SHA-256 of both parts, each
    after its length in bytes and a colon."""
    framed = b"".join(b"%d:%s" % (len(p.encode()), p.encode()) for p in (schedule, command))
    return hashlib.sha256(framed).hexdigest()


class Etcd:
    """Members of one etcd cluster, each an etcd process of its own."""

    def __init__(self, members=1, tls=None, extra=()):
        self.dir = tempfile.mkdtemp(prefix="orbilet-etcd-")
        self.procs = []
        self.args = []
        self.scheme = "https" if tls else "http"
        self.host = "localhost" if tls else "127.0.0.1"
        names = ["m%d" % i for i in range(members)]
        self.client_ports = [free_port() for _ in names]
        peer_ports = [free_port() for _ in names]
        cluster = ",".join("%s=http://127.0.0.1:%d" % (n, p) for n, p in zip(names, peer_ports))
        for name, client, peer in zip(names, self.client_ports, peer_ports):
            args = [ETCD, "--name", name, "--data-dir", os.path.join(self.dir, name),
                    "--listen-client-urls", "%s://127.0.0.1:%d" % (self.scheme, client),
                    "--advertise-client-urls", "%s://127.0.0.1:%d" % (self.scheme, client),
                    "--listen-peer-urls", "http://127.0.0.1:%d" % peer,
                    "--initial-advertise-peer-urls", "http://127.0.0.1:%d" % peer,
                    "--initial-cluster", cluster, "--initial-cluster-state", "new",
                    "--initial-cluster-token", os.path.basename(self.dir)] + list(extra)
            if tls:
                args += ["--cert-file", tls[0], "--key-file", tls[1]]
            self.args.append(args)
            self.procs.append(None)
        for member in range(members):
            self.start_member(member)
        self.context = None
        if tls:
            self.context = ssl.create_default_context(cafile=tls[2])
        # Ready once a write goes through: a leader is elected.
        try:
            self.wait_writable(range(members), 60)
        except AssertionError:
            self.stop()
            raise

    def url(self, member=0):
        return "%s://%s:%d" % (self.scheme, self.host, self.client_ports[member])

    def urls(self):
        return ",".join(self.url(m) for m in range(len(self.procs)))

    def start_member(self, member):
        """Starts the member's process; one stopped before comes back with
        its data folder, so as the same member of the same cluster."""
        assert self.procs[member] is None or self.procs[member].poll() is not None
        name = self.args[member][2]
        with open(os.path.join(self.dir, name + ".log"), "ab") as log:
            self.procs[member] = subprocess.Popen(self.args[member], stdin=subprocess.DEVNULL, stdout=log,
                                                  stderr=log)

    def stop_member(self, member):
        proc = self.procs[member]
        if proc is not None and proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def stop(self):
        for member in range(len(self.procs)):
            self.stop_member(member)
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_writable(self, members, timeout, token=None):
        """Waits until a put through each of `members` goes through, that is
        until the cluster has a leader and a quorum again."""
        deadline = time.monotonic() + timeout
        for member in members:
            last = None
            while True:
                try:
                    last = post(self.url(member) + "/v3/kv/put", {"key": b64("ready"), "value": b64("1")},
                                token, self.context, timeout=5)
                    if last[0] == 200:
                        break
                except (OSError, ValueError) as e:
                    last = e
                if time.monotonic() > deadline:
                    raise AssertionError("etcd member %d took no write within %s s: %r" % (member, timeout, last))
                time.sleep(0.2)

    def value(self, key, token=None):
        status, answer = post(self.url() + "/v3/kv/range", {"key": b64(key)}, token, self.context)
        kvs = answer.get("kvs", [])
        if status != 200 or not kvs:
            return None, None
        return base64.b64decode(kvs[0].get("value", "")).decode(), kvs[0].get("lease")

    def enable_auth(self, users):
        """Adds the root role and each (user, password), root among them,
        granted root, and turns authentication on."""
        calls = [("/v3/auth/role/add", {"name": "root"})]
        for user, password in users:
            calls += [("/v3/auth/user/add", {"name": user, "password": password}),
                      ("/v3/auth/user/grant", {"user": user, "role": "root"})]
        calls.append(("/v3/auth/enable", {}))
        for path, body in calls:
            status, answer = post(self.url() + path, body, context=self.context)
            if status != 200:
                raise AssertionError("%s: %s %s" % (path, status, answer))

    def log(self, member=0):
        with open(os.path.join(self.dir, "m%d.log" % member), "rb") as f:
            return f.read().decode("utf-8", "replace")


def make_certificates(folder):
    """A CA, a server certificate for localhost and 127.0.0.1 signed by it,
    and a second CA that signed nothing: (server cert, key, CA, other CA)."""
    def run(*args):
        subprocess.run(["openssl"] + list(args), cwd=folder, check=True, capture_output=True)
    for name in ("ca", "other"):
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out", name + ".pem",
            "-days", "2", "-subj", "/CN=orbilet test " + name, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(folder, n) for n in ("server.pem", "server.key", "ca.pem", "other.pem"))


def etcd_with_users(users, **options):
    """An Etcd (started with `options`) whose authentication is on with
    `users` ((name, password) pairs, root among them); stopped again when
    that fails."""
    etcd = Etcd(**options)
    try:
        etcd.enable_auth(users)
    except BaseException:
        etcd.stop()
        raise
    return etcd
