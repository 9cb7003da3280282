"""The runs of a fleet spread over its live machines: three native daemons
and a three-member etcd, 30 every-minute tasks. Each daemon announces
itself and logs the live nodes it sees; the tasks due at each instant are
shared evenly, each with a first node that claims at once while the others
wait 300 ms per rank, so the machine that runs each activation is the one
the sharing puts first, worked out here with Python's hashlib, and each of
the three runs 10 of the 30 every minute. One daemon is killed with SIGKILL
four seconds before a boundary: its announcement still lives, the others
wait its turn and then run its share; once its announcement's 10 s have run
out they no longer see it, and the two share the 30; started again, it has
its 10 again. Throughout, every activation runs exactly once.

A daemon of another cluster with --cluster-spread off names the option on
its start line and announces nothing.

Under Wine: the Windows build (WinHTTP) beside two native daemons and one
etcd member, two minutes: left to a race the native daemons would win every
activation; spread, each takes a share every minute (the ranks themselves
are checked natively). The recorders
are test_fleet's (see recorders there): "rec TASK", a shell script for the
native daemons, rec.cmd for the Windows one.
"""

import base64
import collections
import hashlib
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

from etcd_stack import Etcd, post, task_key
from harness import DaemonTest, is_windows
from test_fleet import recorded_minute, recorded_text, recorders

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NATIVE_BIN = os.path.join(REPO, "build", "native", "orbilet")
NODES = ("north", "south", "west")
TASKS = ["t%02d" % i for i in range(30)]
# The announcement's time to live and how often it is renewed and the view
# read again.
NODE_TTL = 10
NODES_EVERY = 3


def sleep_until(epoch):
    while True:
        left = epoch - time.time()
        if left <= 0:
            return
        time.sleep(min(left, 1))


def ranked(key, boundary, nodes):
    """The nodes in the order they claim the activation at `boundary` of the
    task `key`: the SHA-256 of the three parts, each after its length in
    bytes and a colon, the highest first."""
    instant = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(boundary)).encode()

    def weight(node):
        parts = (key.encode(), instant, node.encode())
        return hashlib.sha256(b"".join(b"%d:%s" % (len(p), p) for p in parts)).hexdigest()

    return sorted(nodes, key=lambda n: (weight(n), [-ord(c) for c in n]), reverse=True)


def first_nodes(keys, boundary, nodes):
    """{task key: the node that claims it first at `boundary`}: the tasks in
    the order of the SHA-256 of their key and the instant (each after its
    length and a colon), each to the first node of its ranking that holds
    fewer than ceil(tasks / nodes)."""
    instant = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(boundary)).encode()

    def order(key):
        parts = (key.encode(), instant)
        return hashlib.sha256(b"".join(b"%d:%s" % (len(p), p) for p in parts)).hexdigest()

    distinct = sorted(set(keys))
    share = -(-len(distinct) // len(set(nodes)))
    held = collections.Counter()
    first = {}
    for key in sorted(distinct, key=order):
        node = next(n for n in ranked(key, boundary, nodes) if held[n] < share)
        held[node] += 1
        first[key] = node
    return first


def claim_order(keys, key, boundary, nodes):
    """The nodes in the order they claim the task `key`, one of the tasks
    `keys` due at `boundary`: its first node, then the others as ranked."""
    first = first_nodes(keys, boundary, nodes)[key]
    return [first] + [n for n in ranked(key, boundary, nodes) if n != first]


class Spread:
    """The daemons of one fleet of a test, the 30 tasks they share and the
    file the tasks write, "NODE TASK TIME" a line."""

    def __init__(self, test, folder, command):
        self.test = test
        self.shared = os.path.join(folder, "runs.txt")
        self.commands = {t: command(t, self.shared) for t in TASKS}
        self.keys = {t: task_key("* * * * *", self.commands[t]) for t in TASKS}
        self.daemons = {}
        self.seen = collections.defaultdict(list)  # (node, task) -> decisions checked so far

    def start(self, node, daemon, endpoints, env=None):
        daemon.write_tasks("".join("* * * * * %s\n" % self.commands[t] for t in TASKS))
        daemon.start(env=dict(env or {}, FLEET_NODE=node),
                     args=["--cluster", endpoints, "--cluster-name", "spread", "--node", node])
        self.daemons[node] = daemon

    def wait_seen(self, nodes, timeout=60, loading=None):
        """Waits until the daemons of `loading` (all by default) have loaded
        the tasks, and every daemon sees `nodes`."""
        everyone = "Live nodes of cluster spread: " + ", ".join(sorted(nodes))
        for node, daemon in self.daemons.items():
            if loading is None or node in loading:
                daemon.wait_for(r"^Successfully loaded 30 tasks\.$", timeout)
            daemon.wait_for("^%s$" % re.escape(everyone), timeout)

    def lines(self):
        return [(p[0], p[1], recorded_minute(p[2]))
                for p in (line.strip().split(" ", 2) for line in recorded_text(self.shared).splitlines())
                if len(p) == 3]

    def decisions(self, daemon, task):
        command = self.commands[task]
        return [m for m in daemon.messages()
                if m == "Executing: " + command or m.startswith("Skipped %s: " % command)
                or m.startswith("Error running %s" % command)]

    def start_counting(self, boundary):
        """Once the activations before `boundary` are decided (a claim takes
        its hold and 5 s at most), counts what the daemons logged so far as
        seen: the checks count from `boundary` on, whichever boundaries came
        while the daemons started."""
        sleep_until(max(time.time(), boundary - 60 + 8))
        for node, daemon in self.daemons.items():
            for task in TASKS:
                self.seen[(node, task)] = self.decisions(daemon, task)

    def check_minute(self, boundary, live, off_rank=2, seen=None, ranks=True):
        """After `boundary`: every task ran once, on a live node, which the
        others logged; with `ranks`, the node is the first of the claim
        order among the nodes `seen` (`live` unless given) that is live, for
        all but `off_rank` at most, and with all seen live, each runs its
        share of the 30 give or take 4. Gives {node: runs}."""
        seen = seen or live
        test = self.test
        minute = time.strftime("%H:%M", time.localtime(boundary))
        sleep_until(boundary)
        deadline = boundary + 40
        while True:
            ran = [(node, task) for node, task, at in self.lines() if at == minute]
            if {t for _, t in ran} >= set(TASKS) or time.time() > deadline:
                break
            time.sleep(0.5)
        # Every live daemon has decided every task: a claim gives up after
        # its hold and 5 s.
        sleep_until(max(time.time(), boundary + 8))
        by_task = collections.defaultdict(list)
        for node, task in ran:
            by_task[task].append(node)
        def told(tasks):
            """What each daemon logged of `tasks`, for a failure's message."""
            return "\n".join("%s: %s" % (node, [m for m in daemon.messages() if any(t in m for t in tasks)][-6:])
                             for node, daemon in self.daemons.items())

        twice = {t: n for t, n in by_task.items() if len(n) != 1}
        test.assertEqual(twice, {}, "run twice at %s\n%s" % (minute, told(twice)))
        lost = sorted(set(TASKS) - set(by_task))
        test.assertEqual(lost, [], "lost at %s\n%s\n%s" % (minute, told(lost), self.lines()))
        mismatched = {}
        for task in TASKS:
            winner = by_task[task][0]
            test.assertIn(winner, live)
            for node in live:
                made = self.decisions(self.daemons[node], task)[len(self.seen[(node, task)]):]
                expected = ["Executing: " + self.commands[task]] if node == winner else [
                    "Skipped %s: run by %s" % (self.commands[task], winner)]
                test.assertEqual(made, expected, "%s on %s at %s\n%s" % (task, node, minute, told([task])))
                self.seen[(node, task)] += made
            first = next(n for n in claim_order(list(self.keys.values()), self.keys[task], boundary, seen) if n in live)
            if winner != first:
                mismatched[task] = (winner, first)
        counts = collections.Counter(by_task[t][0] for t in TASKS)
        predicted = collections.Counter(first_nodes(list(self.keys.values()), boundary, seen).values())
        sys.stderr.write("%s: runs per node %s, first nodes %s, not the first: %s\n"
                         % (minute, dict(counts), dict(predicted), mismatched))
        if not ranks:
            return counts
        test.assertLessEqual(len(mismatched), off_rank, "%s: won by another than the first node" % minute)
        if set(seen) == set(live):
            share = len(TASKS) / len(live)
            for node in live:
                test.assertLessEqual(abs(counts[node] - share), 4, "%s: %s" % (minute, dict(counts)))
        return counts

    def check_whole_file(self):
        twice = {k: n for k, n in collections.Counter((t, m) for _, t, m in self.lines()).items() if n > 1}
        self.test.assertEqual(twice, {}, "activations run more than once")


def native_command(task, shared):
    return 'echo "$FLEET_NODE %s $(date +%%H:%%M)" >> %s' % (task, shared)


def next_boundary():
    return (int(time.time() + 3) // 60 + 1) * 60


@unittest.skipIf(is_windows(), "native daemons")
class RunsSpread(DaemonTest):
    def test_runs_spread_and_a_dead_nodes_share_moves(self):
        etcd = Etcd(members=3, extra=["--heartbeat-interval", "250", "--election-timeout", "2500"])
        self.addCleanup(etcd.stop)
        folder = tempfile.mkdtemp(prefix="orbilet-spread-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fleet = Spread(self, folder, native_command)
        for node in NODES:
            fleet.start(node, self.daemon(program=NATIVE_BIN, native=True), etcd.urls())
        racer = self.daemon(program=NATIVE_BIN, native=True)
        racer.write_tasks("# nothing\n")
        racer.start(args=["--cluster", etcd.urls(), "--cluster-name", "race", "--node", "racer",
                          "--cluster-spread", "off"])
        fleet.wait_seen(NODES)
        racer.wait_for(r" with --cluster-spread off$", 60)
        racer.wait_for(r"^Sharing the schedule with cluster race at ", 60)

        boundary = next_boundary()
        fleet.start_counting(boundary)
        for _ in range(2):
            counts = fleet.check_minute(boundary, NODES)
            # Every machine has its share.
            self.assertEqual(set(counts), set(NODES), counts)
            boundary += 60

        # A node dies four seconds before the next boundary, its
        # announcement still alive: the others wait its turn, then run its
        # share.
        victim = NODES[0]
        live = [n for n in NODES if n != victim]
        sleep_until(boundary - 4)
        killed = time.time()
        os.kill(fleet.daemons[victim].proc.pid, signal.SIGKILL)
        fleet.daemons[victim].proc.wait(timeout=30)
        counts = fleet.check_minute(boundary, live, seen=NODES)
        self.assertEqual(set(counts), set(live), counts)

        # Within its announcement's time to live and a round of the view,
        # the others see it gone.
        gone = "Live nodes of cluster spread: " + ", ".join(live)
        for node in live:
            fleet.daemons[node].wait_for("^%s$" % re.escape(gone),
                                         max(1, killed + NODE_TTL + NODES_EVERY + 2 - time.time()))
        boundary += 60
        counts = fleet.check_minute(boundary, live)
        self.assertEqual(set(counts), set(live), counts)

        # Started again, it is seen within a round of the view and takes its
        # share again.
        fleet.daemons[victim].wait_log_end()
        fleet.start(victim, fleet.daemons[victim], etcd.urls())
        fleet.wait_seen(NODES, loading=[victim])
        boundary = next_boundary()
        fleet.start_counting(boundary)
        counts = fleet.check_minute(boundary, NODES)
        self.assertEqual(set(counts), set(NODES), counts)

        # Across the whole test, nothing ran twice; the racer announced
        # nothing.
        fleet.check_whole_file()
        self.assertEqual([m for m in racer.messages() if m.startswith("Live nodes")], [])
        status, answer = etcd_range(etcd, "orbilet/race/nodes/")
        self.assertEqual((status, answer.get("kvs")), (200, None))


@unittest.skipUnless(is_windows(), "the Windows build beside native daemons")
class WindowsTakesItsShare(DaemonTest):
    """The Windows build (WinHTTP under Wine) beside two native daemons:
    left to a race the native ones win every activation; spread, the Windows
    daemon takes a share of them every minute."""

    def test_a_windows_daemon_runs_its_share(self):
        etcd = Etcd(members=1)
        self.addCleanup(etcd.stop)
        folder = tempfile.mkdtemp(prefix="orbilet-spread-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        fleet = Spread(self, folder, lambda task, shared: "rec " + task)
        windows = self.daemon()
        path = recorders(folder, windows, fleet.shared)
        fleet.start("windows", windows, etcd.url())
        for node in ("linux-a", "linux-b"):
            fleet.start(node, self.daemon(program=NATIVE_BIN, native=True), etcd.url(), env=path)
        nodes = ["linux-a", "linux-b", "windows"]
        fleet.wait_seen(nodes, timeout=120)
        boundary = next_boundary()
        fleet.start_counting(boundary)
        for _ in range(2):
            # Each takes its share, every activation once. Which node runs
            # each is checked natively: beside the native suite on two
            # cores, the daemons here may wake for a boundary later than
            # the 300 ms hold of a rank (seen: 11 of 30 off the first node),
            # which moves runs to the next node, as it should.
            counts = fleet.check_minute(boundary, nodes, ranks=False)
            self.assertEqual(set(counts), set(nodes), counts)
            boundary += 60
        fleet.check_whole_file()


def etcd_range(etcd, prefix):
    """(status, answer) of a read of the keys under `prefix`."""
    end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
    return post(etcd.url() + "/v3/kv/range",
                {"key": base64.b64encode(prefix.encode()).decode(),
                 "range_end": base64.b64encode(end.encode()).decode()})


if __name__ == "__main__":
    unittest.main()
