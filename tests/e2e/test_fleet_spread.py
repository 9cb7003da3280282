"""The runs of a fleet spread over its live machines: three native daemons
and a three-member etcd, 30 every-minute tasks. Each daemon announces
itself and logs the live nodes it sees; for each activation the one ranked
first claims at once and the others wait 300 ms per rank, so the machine
that runs each activation is the one the ranking puts first, worked out here
with Python's hashlib. One daemon is killed with SIGKILL four seconds before
a boundary: its announcement still lives, the others wait its turn and then
run its share; once its announcement's 10 s have run out they no longer see
it. Throughout, every activation runs exactly once.

A daemon of another cluster with --cluster-spread off names the option on
its start line and announces nothing.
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


@unittest.skipIf(is_windows(), "native daemons")
class RunsSpread(DaemonTest):
    def test_runs_spread_and_a_dead_nodes_share_moves(self):
        etcd = Etcd(members=3, extra=["--heartbeat-interval", "250", "--election-timeout", "2500"])
        self.addCleanup(etcd.stop)
        folder = tempfile.mkdtemp(prefix="orbilet-spread-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        shared = os.path.join(folder, "runs.txt")
        commands = {t: 'echo "$FLEET_NODE %s $(date +%%H:%%M)" >> %s' % (t, shared) for t in TASKS}
        keys = {t: task_key("* * * * *", commands[t]) for t in TASKS}
        tasks = "".join("* * * * * %s\n" % commands[t] for t in TASKS)
        daemons = {}
        for node in NODES:
            daemon = self.daemon(program=NATIVE_BIN, native=True)
            daemon.write_tasks(tasks)
            daemon.start(env={"FLEET_NODE": node},
                         args=["--cluster", etcd.urls(), "--cluster-name", "spread", "--node", node])
            daemons[node] = daemon
        racer = self.daemon(program=NATIVE_BIN, native=True)
        racer.write_tasks("# nothing\n")
        racer.start(args=["--cluster", etcd.urls(), "--cluster-name", "race", "--node", "racer",
                          "--cluster-spread", "off"])
        everyone = "Live nodes of cluster spread: " + ", ".join(NODES)
        for node, daemon in daemons.items():
            daemon.wait_for(r"^Successfully loaded 30 tasks\.$", 60)
            daemon.wait_for("^%s$" % re.escape(everyone), 60)
        racer.wait_for(r" with --cluster-spread off$", 60)
        racer.wait_for(r"^Sharing the schedule with cluster race at ", 60)

        def lines():
            if not os.path.exists(shared):
                return []
            with open(shared) as f:
                return [tuple(line.split()) for line in f if line.strip()]

        def decisions(daemon, task):
            command = commands[task]
            return [m for m in daemon.messages()
                    if m == "Executing: " + command or m.startswith("Skipped %s: " % command)
                    or m.startswith("Error running %s" % command)]

        seen = collections.defaultdict(list)  # node -> decisions logged so far, per task

        def check_minute(boundary, live, ranking):
            """After `boundary`: every task ran once, on a live node, which the
            others logged; the node is the first of `ranking` for all but two
            at most. Gives {node: runs}."""
            minute = time.strftime("%H:%M", time.localtime(boundary))
            sleep_until(boundary)
            deadline = boundary + 40
            while True:
                ran = [(node, task) for node, task, at in lines() if at == minute]
                if {t for _, t in ran} >= set(TASKS) or time.time() > deadline:
                    break
                time.sleep(0.5)
            # Every live daemon has decided every task: a claim gives up
            # after its hold and 5 s.
            sleep_until(max(time.time(), boundary + 8))
            by_task = collections.defaultdict(list)
            for node, task in ran:
                by_task[task].append(node)
            self.assertEqual({t: n for t, n in by_task.items() if len(n) != 1}, {}, "run twice at " + minute)
            self.assertEqual(sorted(by_task), TASKS, "lost at " + minute)
            mismatched = {}
            for task in TASKS:
                winner = by_task[task][0]
                self.assertIn(winner, live)
                for node in live:
                    made = decisions(daemons[node], task)[len(seen[(node, task)]):]
                    expected = ["Executing: " + commands[task]] if node == winner else [
                        "Skipped %s: run by %s" % (commands[task], winner)]
                    self.assertEqual(made, expected, "%s on %s at %s" % (task, node, minute))
                    seen[(node, task)] += made
                first = ranking(task)[0]
                if winner != first:
                    mismatched[task] = (winner, first)
            counts = collections.Counter(by_task[t][0] for t in TASKS)
            predicted = collections.Counter(ranking(t)[0] for t in TASKS)
            sys.stderr.write("%s: runs per node %s, ranked first %s, not the first-ranked: %s\n"
                             % (minute, dict(counts), dict(predicted), mismatched))
            self.assertLessEqual(len(mismatched), 2, "%s: won by another than the first-ranked" % minute)
            return counts

        boundary = (int(time.time() + 3) // 60 + 1) * 60
        for _ in range(2):
            counts = check_minute(boundary, NODES, lambda t, b=boundary: ranked(keys[t], b, NODES))
            # Every machine has its share.
            self.assertEqual(set(counts), set(NODES), counts)
            boundary += 60

        # The node ranked first most often at the next boundary dies four
        # seconds before it, its announcement still alive: the others wait
        # its turn, then run its share.
        firsts = collections.Counter(ranked(keys[t], boundary, NODES)[0] for t in TASKS)
        victim = firsts.most_common(1)[0][0]
        live = [n for n in NODES if n != victim]
        sleep_until(boundary - 4)
        killed = time.time()
        os.kill(daemons[victim].proc.pid, signal.SIGKILL)
        daemons[victim].proc.wait(timeout=30)
        counts = check_minute(boundary, live, lambda t, b=boundary: ranked(keys[t], b, live))
        self.assertEqual(set(counts), set(live), counts)

        # Within its announcement's time to live and a round of the view,
        # the others see it gone.
        gone = "Live nodes of cluster spread: " + ", ".join(live)
        for node in live:
            daemons[node].wait_for("^%s$" % re.escape(gone), max(1, killed + NODE_TTL + NODES_EVERY + 2 - time.time()))
        boundary += 60
        counts = check_minute(boundary, live, lambda t, b=boundary: ranked(keys[t], b, live))
        self.assertEqual(set(counts), set(live), counts)

        # Across the whole test, nothing ran twice; the racer announced
        # nothing.
        twice = {k: n for k, n in collections.Counter((t, m) for _, t, m in lines()).items() if n > 1}
        self.assertEqual(twice, {})
        self.assertEqual([m for m in racer.messages() if m.startswith("Live nodes")], [])
        status, answer = etcd_range(etcd, "orbilet/race/nodes/")
        self.assertEqual((status, answer.get("kvs")), (200, None))


def etcd_range(etcd, prefix):
    """(status, answer) of a read of the keys under `prefix`."""
    end = prefix[:-1] + chr(ord(prefix[-1]) + 1)
    return post(etcd.url() + "/v3/kv/range",
                {"key": base64.b64encode(prefix.encode()).decode(),
                 "range_end": base64.b64encode(end.encode()).decode()})


if __name__ == "__main__":
    unittest.main()
