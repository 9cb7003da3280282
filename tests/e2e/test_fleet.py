"""Machines that share a schedule through etcd (`--cluster`): each
activation of each task runs on exactly one of them, minute after minute,
while a daemon dies, etcd members stop and a quorum is lost and comes back.

Every daemon has the same task file; each task appends one line, "NODE TASK
MINUTE", to one file the test reads (an append of one short line is atomic
with O_APPEND). The minute a line names is the activation it counts for;
each daemon's log says, per activation, whether it ran the task, skipped it
for the node that holds it, or could not ask the cluster. Stops and starts
happen between :20 and :40, away from the minute boundaries.

Natively: three daemons and a three-member etcd. Under Wine: the Windows
build (WinHTTP) beside two native daemons, one etcd member. A task's key in
the fleet is a digest of its schedule and command text, so the command text
is the same on every machine: "rec TASK", which sh finds on PATH (a shell
script put there for the native daemons) and cmd in the Windows daemon's
folder (rec.cmd), which appends to a file of each task's own beside the
shared one (see recorders); the Windows recorder writes cmd's %TIME%, "4:15
AM" in Wine's default locale, read here as 04:15. Natively libcurl claims a few
tens of milliseconds before WinHTTP under Wine, so left alone the native
daemons win every race; each side reaches etcd through a relay here that
lets the side meant to lose one task's claim through only once the other
side's claim of that activation has been won (or after 1.2 s, within
the daemon's 2 s request limit): Windows is ahead for t1, the natives for
t2, and t3 is a plain race.
"""

import base64
import collections
import glob
import http.server
import json
import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from etcd_stack import Etcd, b64, post, serve_on_loopback, task_key
from harness import HEADER, DaemonTest, is_windows

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE_BIN = os.path.join(REPO, "build", "native", "orbilet")
TASKS = ("t1", "t2", "t3")
STAMP = re.compile(rb"^\d{4,}/\d\d/\d\d (\d\d:\d\d):\d\d ")


def minute_of(epoch):
    return time.strftime("%H:%M", time.localtime(epoch))


def recorded_minute(text):
    """"04:15", from date's "04:15" or cmd's "4:15 AM" / "16:15:07.12"."""
    match = re.fullmatch(r"(\d{1,2}):(\d\d)(?::\d\d(?:[.,]\d+)?)?(?:\s*([AP]M))?", text.strip())
    if not match:
        raise AssertionError("not a time of day: %r" % text)
    hour, minute, half = int(match.group(1)), match.group(2), match.group(3)
    if half:
        hour = hour % 12 + (12 if half == "PM" else 0)
    return "%02d:%s" % (hour, minute)


def sleep_until(epoch):
    while True:
        left = epoch - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 1))


def mid_minute():
    """Waits until the clock is between :20 and :40 of a minute; gives the
    next minute boundary."""
    second = time.time() % 60
    if second > 40:
        sleep_until(time.time() - second + 80)
    elif second < 20:
        sleep_until(time.time() - second + 20)
    return (int(time.time()) // 60 + 1) * 60


def recorded_text(shared):
    """The text of the file `shared`, and of the Windows recorder's file of
    each task beside it (see recorders)."""
    text = ""
    for name in [shared] + sorted(glob.glob(glob.escape(shared) + ".*")):
        if os.path.exists(name):
            with open(name, "rb") as f:
                text += f.read().decode("utf-8", "replace")
    return text


def recorders(folder, windows, shared):
    """The recorders of a Windows daemon beside native ones, each run of
    "rec TASK" writing "NODE TASK TIME": a shell script on the native
    daemons' PATH, appending to `shared`, and a batch file in the Windows
    daemon's folder, where cmd looks first, appending to a file of each
    task's own beside it (cmd's appends to one file from runs that start
    together meet a sharing violation). Gives the environment to start the
    native daemons with."""
    tools = os.path.join(folder, "bin")
    os.mkdir(tools)
    with open(os.path.join(tools, "rec"), "w") as f:
        f.write('#!/bin/sh\necho "$FLEET_NODE $1 $(date +%%H:%%M)" >> %s\n' % shared)
    os.chmod(os.path.join(tools, "rec"), 0o755)
    windows.write("rec.cmd", "@echo %%FLEET_NODE%% %%1 %%TIME%% >>%s.%%1\r\n" % shared)
    return dict(PATH=tools + os.pathsep + os.environ["PATH"])


class Fleet:
    """The daemons of one test, the tasks they share and the file the tasks
    write."""

    def __init__(self, test, folder, command):
        self.test = test
        self.shared = os.path.join(folder, "runs.txt")
        self.commands = {task: command(task, self.shared) for task in TASKS}
        self.daemons = {}  # node -> Daemon
        self.checked = []  # the minutes checked to run once, as "HH:MM"
        self.silent = []  # the minutes nothing was to run in

    def task_file(self):
        return "".join("* * * * * %s\n" % self.commands[t] for t in TASKS)

    def start(self, node, daemon, endpoints, env=None, args=()):
        daemon.write_tasks(self.task_file())
        daemon.start(env=dict(env or {}, FLEET_NODE=node),
                     args=["--cluster", endpoints, "--cluster-name", "fleet", "--node", node, *args])
        self.daemons[node] = daemon

    def wait_loaded(self, timeout=60):
        """Waits until every daemon has joined and loaded the tasks; gives
        the first minute boundary all of them will act on."""
        for node, daemon in self.daemons.items():
            daemon.wait_for(r"^Sharing the schedule with cluster fleet at \S+ as node %s$" % node, timeout)
            daemon.wait_for(r"^Successfully loaded %d tasks\.$" % len(TASKS), timeout)
        return (int(time.time() + 3) // 60 + 1) * 60

    def runs(self):
        """(node, task, minute) of each line of the shared file (and of the
        Windows recorder's files)."""
        out = []
        for line in recorded_text(self.shared).splitlines():
            parts = line.strip().split(" ", 2)
            self.test.assertEqual(len(parts), 3, "a line of the shared file: %r" % line)
            out.append((parts[0], parts[1], recorded_minute(parts[2])))
        return out

    def outcomes(self, daemon, minute):
        """{task: [outcome, ...]} of the daemon's log lines stamped in
        `minute`: ("ran",), ("skipped", HOLDER) or ("error", REASON)."""
        found = collections.defaultdict(list)
        for raw in list(daemon.raw):
            stamp = STAMP.match(raw)
            if not stamp or stamp.group(1).decode() != minute:
                continue
            text = HEADER.sub(b"", raw, count=1).rstrip(b"\r\n").decode("utf-8", "replace")
            for task, command in self.commands.items():
                if text == "Executing: " + command:
                    found[task].append(("ran",))
                elif text.startswith("Skipped %s: run by " % command):
                    found[task].append(("skipped", text[len("Skipped %s: run by " % command):]))
                elif text.startswith("Error running %s: not run: the cluster did not answer: " % command):
                    found[task].append(("error", text.split(": the cluster did not answer: ", 1)[1]))
        return found

    def check_minute(self, boundary, live, runs=True):
        """After `boundary`: each of the `live` daemons decided on each task
        once; with `runs`, exactly one of them ran it (the one its line in
        the shared file names) and the others skipped it for that node;
        without, each logged that the cluster did not answer and nothing
        ran. Gives {task: winner} or {task: [reason, ...]}."""
        minute = minute_of(boundary)
        sleep_until(boundary)
        # Every decision is in well before the next minute, loaded machine
        # or not: a claim gives up after 5 s.
        deadline = boundary + 45
        while True:
            per_node = {node: self.outcomes(self.daemons[node], minute) for node in live}
            lines = [r for r in self.runs() if r[2] == minute]
            decided = all(len(per_node[n][t]) >= 1 for n in live for t in TASKS)
            written = {t for _, t, _ in lines} >= set(TASKS) if runs else True
            if decided and written:
                break
            if time.time() > deadline:
                self.fail_with_logs("minute %s not settled by :45: outcomes %r, lines %r"
                                    % (minute, per_node, lines))
            time.sleep(0.25)
        for node in live:
            for task in TASKS:
                self.test.assertEqual(len(per_node[node][task]), 1,
                                      "%s decided %s at %s more than once: %r" % (node, task, minute, per_node))
        result = {}
        for task in TASKS:
            decisions = {node: per_node[node][task][0] for node in live}
            ran = sorted(node for node, t, _ in lines if t == task)
            if runs:
                self.test.assertEqual(len(ran), 1, "%s at %s ran on %r; decisions %r" % (task, minute, ran, decisions))
                winner = ran[0]
                self.test.assertIn(winner, live)
                for node, decision in decisions.items():
                    expected = ("ran",) if node == winner else ("skipped", winner)
                    self.test.assertEqual(decision, expected, "%s at %s on %s" % (task, minute, node))
                result[task] = winner
            else:
                self.test.assertEqual(ran, [], "%s ran at %s without a quorum" % (task, minute))
                for node, decision in decisions.items():
                    self.test.assertEqual(decision[0], "error", "%s at %s on %s" % (task, minute, node))
                result[task] = [d[1] for d in decisions.values()]
        (self.checked if runs else self.silent).append(minute)
        return result

    def check_whole_file(self):
        """Across the whole test: no activation ran twice, and none ran in
        a minute that was to run nothing."""
        counts = collections.Counter((task, minute) for _, task, minute in self.runs())
        twice = {k: n for k, n in counts.items() if n > 1}
        self.test.assertEqual(twice, {}, "activations run more than once")
        self.test.assertEqual([k for k in counts if k[1] in self.silent], [])
        for minute in self.checked:
            self.test.assertEqual({t for t, m in counts if m == minute}, set(TASKS), minute)

    def fail_with_logs(self, message):
        logs = "\n".join("--- %s\n%s" % (node, "\n".join(d.messages())) for node, d in self.daemons.items())
        raise AssertionError("%s\n%s" % (message, logs))


def native_command(task, shared):
    return 'echo "$FLEET_NODE %s $(date +%%H:%%M)" >> %s' % (task, shared)


@unittest.skipIf(is_windows(), "three native daemons; the Windows build's fleet test is below")
class NativeFleet(DaemonTest):
    def test_each_activation_runs_once_through_failures(self):
        # The members share two cores with the whole suite: a leader kept
        # from the CPU for a second must not be voted out at a boundary.
        etcd = Etcd(members=3, extra=["--heartbeat-interval", "250", "--election-timeout", "2500"])
        self.addCleanup(etcd.stop)
        folder = tempfile.mkdtemp(prefix="orbilet-fleet-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fleet = Fleet(self, folder, native_command)
        for node in ("north", "south", "west"):
            fleet.start(node, self.daemon(program=NATIVE_BIN, native=True), etcd.urls())
        boundary = fleet.wait_loaded()

        # Three minutes with every daemon; before the third, the member every
        # daemon asks first stops, so the claims fail over to the next.
        wins = collections.Counter()
        for step in range(3):
            if step == 2:
                self.assertEqual(mid_minute(), boundary)
                etcd.stop_member(0)
                etcd.wait_writable([1, 2], 15)
            winners = fleet.check_minute(boundary, ["north", "south", "west"])
            wins.update(winners.values())
            boundary += 60

        # The daemon that won most dies without a word; the two left share
        # the next minute.
        self.assertEqual(mid_minute(), boundary)
        victim = wins.most_common(1)[0][0]
        os.kill(fleet.daemons[victim].proc.pid, signal.SIGKILL)
        fleet.daemons[victim].proc.wait(timeout=30)
        live = [n for n in ("north", "south", "west") if n != victim]
        fleet.check_minute(boundary, live)

        # A second member stops: one of three is no quorum, so nothing runs
        # and each live daemon says why, naming the member left.
        boundary += 60
        self.assertEqual(mid_minute(), boundary)
        etcd.stop_member(1)
        reasons = fleet.check_minute(boundary, live, runs=False)
        for task, texts in reasons.items():
            for text in texts:
                self.assertIn(etcd.url(2), text, task)

        # Both come back; once the cluster takes writes again, the next minute
        # runs once.
        boundary += 60
        self.assertEqual(mid_minute(), boundary)
        etcd.start_member(0)
        etcd.start_member(1)
        etcd.wait_writable([0, 1, 2], boundary - time.time() - 5)
        fleet.check_minute(boundary, live)
        fleet.check_whole_file()


class Relay:
    """A relay for etcd's JSON gateway, one request per connection, that may
    hold a claim's transaction back: `waits` are the task keys whose
    transactions wait until `answered` has the activation's claim key (the
    other side's transaction won it), 1.2 s at most; `announces` the ones
    whose won transactions are put there (a task's first claim may take two
    transactions, the first not deciding it). With `late_answers`, every
    transaction is passed on at once, and its answer that many seconds after
    it came."""

    HOLD = 1.2

    def __init__(self, upstream_port, waits=(), announces=(), answered=None, late_answers=0):
        self.upstream_port = upstream_port
        self.waits, self.announces, self.answered = set(waits), set(announces), answered
        self.late_answers = late_answers
        self.held = []  # (claim key, seconds held, the other side answered first)
        self.listener = serve_on_loopback(self._serve)
        self.port = self.listener.getsockname()[1]

    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def close(self):
        self.listener.close()

    @staticmethod
    def _read_request(connection):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return None, None
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.split(b"\r\n")
        headers = []
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            lowered = name.strip().lower()
            if lowered == b"content-length":
                length = int(value.strip())
            if lowered == b"expect":
                connection.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                continue
            if lowered in (b"connection", b"keep-alive"):
                continue
            headers.append(line)
        while len(body) < length:
            chunk = connection.recv(65536)
            if not chunk:
                return None, None
            body += chunk
        request = b"\r\n".join([lines[0]] + headers + [b"Connection: close"]) + b"\r\n\r\n" + body
        return lines[0].split(b" ")[1].decode(), (request, body)

    def _serve(self, connection):
        with connection:
            connection.settimeout(30)
            try:
                path, request = self._read_request(connection)
                if path is None:
                    return
                claim = task = None
                if path == "/v3/kv/txn":
                    compare = json.loads(request[1])["compare"][0]
                    claim = base64.b64decode(compare["key"]).decode()
                    task = claim.split("/")[2]
                if task in self.waits:
                    start = time.monotonic()
                    first = self.answered(claim).wait(self.HOLD)
                    self.held.append((claim, time.monotonic() - start, first))
                with socket.create_connection(("127.0.0.1", self.upstream_port), timeout=30) as upstream:
                    upstream.sendall(request[0])
                    answer = b""
                    while True:
                        chunk = upstream.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                if path == "/v3/kv/txn":
                    time.sleep(self.late_answers)
                connection.sendall(answer)
                if task in self.announces and b'"succeeded":true' in answer:
                    self.answered(claim).set()
            except (OSError, ValueError, KeyError, IndexError):
                return


class NotFound(http.server.BaseHTTPRequestHandler):
    """An etcd member with its JSON gateway off, as Go's HTTP server answers
    a path it does not serve."""

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"404 page not found\n"
        self.send_response(404)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@unittest.skipIf(is_windows(), "native daemons")
class ClaimsOfOneActivation(DaemonTest):
    """Groups of native daemons, each a cluster of its own in one etcd, that
    all act on one activation (a minute chosen here, once an hour): twins of
    one node name with a line written three times; a first endpoint that
    answers 404; transactions answered 3 s late, past the 2 s request limit;
    and a daemon paused across the activation until the winner's key is gone
    (window 60 s), which must not run it again."""

    def group(self, folder, cluster, schedule, tasks, members, args=()):
        """Starts a daemon per (node, folder name, endpoints) of `members`,
        each with a line per task (a task may come more than once); gives
        ({folder name: daemon}, commands, the file the runs are written to)."""
        shared = os.path.join(folder, cluster + ".txt")
        commands = {t: native_command(t, shared) for t in tasks}
        daemons = {}
        for node, name, endpoints in members:
            daemon = self.daemon(program=NATIVE_BIN, native=True)
            daemon.write_tasks("".join("%s %s\n" % (schedule, commands[t]) for t in tasks))
            daemon.start(env={"FLEET_NODE": name},
                         args=["--cluster", endpoints, "--cluster-name", cluster, "--node", node, *args])
            daemons[name] = daemon
        return daemons, commands, shared

    @staticmethod
    def lines(shared):
        if not os.path.exists(shared):
            return []
        with open(shared) as f:
            return [tuple(line.split()[:2]) for line in f]

    def test_one_run_per_activation(self):
        etcd = Etcd(members=1)
        self.addCleanup(etcd.stop)
        gateway_off = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFound)
        threading.Thread(target=gateway_off.serve_forever, daemon=True).start()
        self.addCleanup(gateway_off.server_close)
        self.addCleanup(gateway_off.shutdown)
        slow = Relay(etcd.client_ports[0], late_answers=3)
        self.addCleanup(slow.close)
        folder = tempfile.mkdtemp(prefix="orbilet-claims-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)

        # The activation: a minute boundary far enough ahead for every
        # daemon to start and the sleeper to be paused before it.
        activation = (int(time.time()) + 15) // 60 * 60 + 60
        schedule = "%d * * * *" % time.localtime(activation).tm_min
        url = etcd.url()
        twins, twin_commands, twin_file = self.group(
            folder, "twins", schedule, ["t1", "t1", "t1", "t2", "t3"],
            [("twin", "twin-a", url), ("twin", "twin-b", url)])
        gateway, gateway_commands, gateway_file = self.group(
            folder, "gateway", schedule, ["g"],
            [("g", "g", "http://127.0.0.1:%d,%s" % (gateway_off.server_address[1], url))])
        # The slow pair's task has run before: its claim is then one
        # transaction, where a task's first takes two, each answered 3 s late,
        # past the claim's 5 s.
        slow_task = task_key(schedule, native_command("s", os.path.join(folder, "slow.txt")))
        status, _ = post(url + "/v3/kv/put", {
            "key": b64("orbilet/slow/%s/last" % slow_task),
            "value": b64('{"due":"2000-01-01T00:00:00Z","instance":"","node":"earlier"}')})
        self.assertEqual(status, 200)
        answered_late, slow_commands, slow_file = self.group(
            folder, "slow", schedule, ["s"], [("a", "slow-a", slow.url()), ("b", "slow-b", slow.url())])
        paused, paused_commands, paused_file = self.group(
            folder, "paused", schedule, ["p"], [("awake", "awake", url), ("sleeper", "sleeper", url)],
            args=["--cluster-window", "60"])
        everyone = {**twins, **gateway, **answered_late, **paused}
        for daemon in everyone.values():
            daemon.wait_for(r"^Successfully loaded \d+ tasks?\.$", 60)
        sleeper = paused["sleeper"]
        self.assertLess(time.time(), activation - 1, "the daemons started too late for the activation")
        os.kill(sleeper.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: sleeper.proc.poll() is None and os.kill(sleeper.proc.pid, signal.SIGCONT))

        def decisions(daemon, command):
            return [m for m in daemon.messages()
                    if m == "Executing: " + command or m.startswith("Skipped %s: run by " % command)
                    or m.startswith("Error running %s" % command)]

        # Every claim is decided within its 5 s limit.
        sleep_until(activation + 12)
        # Twins: each activation ran once, though six claims of t1 came from
        # one node name; a daemon that lost to its twin said so once.
        with self.subTest("twins"):
            ran = collections.Counter(task for _, task in self.lines(twin_file))
            self.assertEqual(ran, {"t1": 1, "t2": 1, "t3": 1}, self.lines(twin_file))
            for task, command in twin_commands.items():
                made = [d for daemon in twins.values() for d in decisions(daemon, command)]
                skipped = ["Skipped %s: run by twin" % command] * (5 if task == "t1" else 1)
                self.assertEqual(sorted(made), sorted(["Executing: " + command] + skipped), task)
            warning = "Warning: another machine claims activations as node twin; give each machine its own --node"
            warned = {name: daemon.messages().count(warning) for name, daemon in twins.items()}
            self.assertLessEqual(max(warned.values()), 1, warned)
            self.assertGreaterEqual(sum(warned.values()), 1, warned)
        # Past a first endpoint that answers 404, the claim was made.
        with self.subTest("gateway off"):
            self.assertEqual(decisions(gateway["g"], gateway_commands["g"]), ["Executing: " + gateway_commands["g"]])
            self.assertEqual(self.lines(gateway_file), [("g", "g")])
        # Answers 3 s late: the claim that went through was learned of, and
        # ran on one machine.
        with self.subTest("answers late"):
            self.assertEqual(len(self.lines(slow_file)), 1, self.lines(slow_file))
            winner = self.lines(slow_file)[0][0]
            loser = "slow-b" if winner == "slow-a" else "slow-a"
            command = slow_commands["s"]
            self.assertEqual(decisions(answered_late[winner], command), ["Executing: " + command])
            self.assertEqual(decisions(answered_late[loser], command),
                             ["Skipped %s: run by %s" % (command, winner[-1])])
        self.assertEqual(self.lines(paused_file), [("awake", "p")])

        # The sleeper wakes once the key of the awake daemon's claim is gone:
        # the fleet's record of the task's last run tells it the activation
        # ran, and it does not run it.
        sleep_until(activation + 70)
        os.kill(sleeper.proc.pid, signal.SIGCONT)
        due = time.strftime("%Y/%m/%d %H:%M:%S", time.localtime(activation))
        with self.subTest("paused past the window"):
            sleeper.wait_for("^Skipped late run of %s: run by awake at %s$" % (re.escape(paused_commands["p"]), due),
                             30)
            self.assertEqual(decisions(sleeper, paused_commands["p"]), [])
            self.assertEqual(self.lines(paused_file), [("awake", "p")])


@unittest.skipUnless(is_windows(), "the Windows build beside native daemons")
class WindowsInTheFleet(DaemonTest):
    def test_windows_and_native_daemons_share_each_activation(self):
        etcd = Etcd(members=1)
        self.addCleanup(etcd.stop)
        folder = tempfile.mkdtemp(prefix="orbilet-fleet-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fleet = Fleet(self, folder, lambda task, shared: "rec " + task)
        events = collections.defaultdict(threading.Event)
        lock = threading.Lock()

        def answered(claim):
            with lock:
                return events[claim]

        key = {t: task_key("* * * * *", fleet.commands[t]) for t in TASKS}
        native_relay = Relay(etcd.client_ports[0], [key["t1"]], [key["t2"]], answered)
        windows_relay = Relay(etcd.client_ports[0], [key["t2"]], [key["t1"]], answered)
        self.addCleanup(native_relay.close)
        self.addCleanup(windows_relay.close)

        windows = self.daemon()
        path = recorders(folder, windows, fleet.shared)
        fleet.start("windows", windows, windows_relay.url())
        for node in ("linux-a", "linux-b"):
            fleet.start(node, self.daemon(program=NATIVE_BIN, native=True), native_relay.url(), env=path)
        boundary = fleet.wait_loaded(timeout=120)

        nodes = ["windows", "linux-a", "linux-b"]
        winners = collections.Counter()
        for _ in range(3):
            winners.update(fleet.check_minute(boundary, nodes).values())
            boundary += 60
        fleet.check_whole_file()
        self.assertGreater(winners["windows"], 0, (winners, native_relay.held))
        self.assertGreater(winners["linux-a"] + winners["linux-b"], 0, (winners, windows_relay.held))

