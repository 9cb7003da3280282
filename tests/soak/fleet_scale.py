#!/usr/bin/env python3
"""How far one etcd cluster carries a fleet: DAEMONS native daemons, each in
a folder of its own with the same TASKS every-minute tasks, share them
through an etcd of three members started here on loopback (with automatic
compaction), for MINUTES whole minutes counted once every daemon has loaded
and sees all the others. For each minute it prints:

- the activations run exactly once, lost (run by no daemon) and doubled;
- the claims that failed ("not run: the cluster did not answer") and why;
- the time from the boundary to the median and the last start, from the
  daemons' JSON log lines;
- how many each daemon ran;
- the requests etcd served for that boundary (the members' own counters, by
  method and by the codes other than OK), the proposals committed, and
  etcd's latency meanwhile: its handling of a transaction (p50 and p99 over
  the members), and the 99th percentile of its WAL fsync and backend commit.

The counters are read from every member's /metrics 20 s before each
boundary, so a minute's figures hold that boundary's leases granted ahead,
its claims, and the announcements of the minute around it.

Exits 1 when an activation of a counted minute was lost or doubled, or its
last start came more than 10 s after the boundary.

usage: tests/soak/fleet_scale.py [--daemons N] [--tasks N] [--minutes N]
                                 [--program PATH] [--json FILE] [--csv FILE]
                                 [--keep]
  natively, build/native/orbilet by default; --keep leaves the folder (the
  daemons' logs and etcd's) and names it.
"""

import argparse
import collections
import csv
import datetime
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

LAST_START_LIMIT = 10.0
NOT_ANSWERED = "not run: the cluster did not answer: "


def read_metrics(url):
    """{(name, frozenset of labels): value} of one member's /metrics."""
    text = urllib.request.urlopen(url + "/metrics", timeout=10).read().decode()
    values = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        head, _, value = line.rpartition(" ")
        name, _, labels = head.partition("{")
        pairs = []
        for part in labels.rstrip("}").split('",'):
            if "=" in part:
                key, _, val = part.partition("=")
                pairs.append((key.strip(), val.strip('"')))
        values[(name, frozenset(pairs))] = float(value)
    return values


def delta(after, before):
    return {key: value - before.get(key, 0.0) for key, value in after.items()}


def summed(samples, name, **match):
    return sum(v for (n, labels), v in samples.items()
               if n == name and all((k, w) in labels for k, w in match.items()))


def quantile(samples, name, q, **match):
    """The q-quantile of a histogram's bucket deltas, summed over the
    members, interpolated within its bucket as Prometheus does; None when
    nothing was observed."""
    buckets = collections.defaultdict(float)
    for (n, labels), v in samples.items():
        if n == name + "_bucket" and all((k, w) in labels for k, w in match.items()):
            buckets[float(dict(labels)["le"])] += v
    bounds = sorted(buckets)
    if not bounds or buckets[bounds[-1]] <= 0:
        return None
    rank = q * buckets[bounds[-1]]
    lower, below = 0.0, 0.0
    for bound in bounds:
        if buckets[bound] >= rank:
            if math.isinf(bound):
                return lower
            return lower + (bound - lower) * (rank - below) / max(buckets[bound] - below, 1e-9)
        lower, below = bound, buckets[bound]
    return lower


def read_log(path):
    lines = []
    with open(path, errors="replace") as f:
        for line in f:
            try:
                lines.append(json.loads(line))
            except ValueError:
                pass
    return lines


def stamp(event):
    return datetime.datetime.fromisoformat(event["time"]).timestamp()


def wait_for(what, test, timeout):
    deadline = time.time() + timeout
    while not test():
        if time.time() > deadline:
            raise AssertionError("not within %d s: %s" % (timeout, what))
        time.sleep(0.5)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemons", type=int, default=3)
    parser.add_argument("--tasks", type=int, default=1000)
    parser.add_argument("--minutes", type=int, default=3)
    parser.add_argument("--program", default=os.path.join(ROOT, "build/native/orbilet"))
    parser.add_argument("--json")
    parser.add_argument("--csv")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    from etcd_stack import Etcd

    folder = tempfile.mkdtemp(prefix="orbilet-fleet-scale-")
    nodes = ["n%d" % (n + 1) for n in range(args.daemons)]
    logs = {node: os.path.join(folder, node, "orbilet.log") for node in nodes}
    etcd = Etcd(members=3, extra=["--metrics", "extensive", "--auto-compaction-mode=periodic",
                                  "--auto-compaction-retention=1h"])
    procs = []
    samples = {}
    done = threading.Event()
    try:
        # The loads and the first view of the live nodes take a few seconds:
        # started at least 20 s before a boundary.
        if 60 - time.time() % 60 < 20:
            time.sleep(60 - time.time() % 60 + 1)
        for node in nodes:
            home = os.path.join(folder, node)
            os.mkdir(home)
            with open(os.path.join(home, "orbilet.ini"), "w") as f:
                for k in range(args.tasks):
                    f.write("* * * * * echo s-%d\n" % k)
            with open(logs[node], "wb") as log:
                procs.append(subprocess.Popen(
                    [args.program, "--log-format", "json", "--cluster", etcd.urls(), "--cluster-name", "scale",
                     "--node", node], cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log))

        def ready():
            for node in nodes:
                events = read_log(logs[node])
                if not any(e.get("message", "").startswith("Successfully loaded") for e in events):
                    return False
                views = [e for e in events if e.get("event") == "fleet_nodes"]
                if args.daemons > 1 and (not views or len(views[-1]["nodes"].split(", ")) != args.daemons):
                    return False
            return True

        wait_for("every daemon loaded and seeing the others", ready, 120)
        first = math.ceil((time.time() + 3) / 60) * 60
        boundaries = [first + 60 * m for m in range(args.minutes)]

        def sample():
            # 20 s before each boundary, and before the one after the last.
            for at in [b - 20 for b in boundaries] + [boundaries[-1] + 40]:
                if done.wait(max(0.0, at - time.time())):
                    return
                merged = {}
                for member in range(3):
                    try:
                        for (name, labels), value in read_metrics(etcd.url(member)).items():
                            merged[(name, labels | {("member", str(member))})] = value
                    except OSError as e:
                        print("member %d's metrics: %s" % (member, e), file=sys.stderr)
                samples[at] = merged

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        sampler.join(boundaries[-1] + 45 - time.time())
    finally:
        done.set()
        for proc in procs:
            proc.kill()
            proc.wait()
        etcd.stop()

    runs = collections.defaultdict(lambda: collections.defaultdict(list))  # boundary -> command -> [(node, t)]
    failures = collections.defaultdict(collections.Counter)
    for node in nodes:
        for event in read_log(logs[node]):
            at = stamp(event)
            boundary = math.floor(at / 60) * 60
            if boundary not in boundaries:
                continue
            if event.get("event") == "executing":
                runs[boundary][event["command"]].append((node, at - boundary))
            elif event.get("event") == "error" and event.get("reason", "").startswith(NOT_ANSWERED):
                reason = event["reason"][len(NOT_ANSWERED):]
                # One reason per kind: the endpoints' and figures' texts vary.
                failures[boundary][reason.split(": ")[-1][:80]] += 1

    rows = []
    ok = True
    commands = ["echo s-%d" % k for k in range(args.tasks)]
    for boundary in boundaries:
        starts = runs[boundary]
        counts = [len(starts.get(c, [])) for c in commands]
        times = sorted(t for c in commands for _, t in starts.get(c, []))
        share = collections.Counter(node for c in commands for node, _ in starts.get(c, []))
        before, after = samples.get(boundary - 20), samples.get(boundary + 40)
        row = {
            "daemons": args.daemons, "tasks": args.tasks,
            "minute": time.strftime("%H:%M", time.localtime(boundary)),
            "once": counts.count(1), "lost": counts.count(0), "doubled": sum(1 for n in counts if n > 1),
            "claims_failed": sum(failures[boundary].values()),
            "why": "; ".join("%d× %s" % (n, why) for why, n in failures[boundary].most_common(3)),
            "median_start_s": round(times[len(times) // 2], 3) if times else None,
            "last_start_s": round(times[-1], 3) if times else None,
            "share": "/".join(str(share.get(node, 0)) for node in nodes),
        }
        if before and after:
            d = delta(after, before)
            methods = collections.Counter()
            refused = collections.Counter()
            for (name, labels), v in d.items():
                if name == "grpc_server_handled_total" and v > 0:
                    label = dict(labels)
                    methods[label["grpc_method"]] += int(v)
                    if label["grpc_code"] != "OK":
                        refused["%s %s" % (label["grpc_method"], label["grpc_code"])] += int(v)
            committed = max(summed(d, "etcd_server_proposals_committed_total", member=str(m)) for m in range(3))

            def ms(value):
                return None if value is None else round(value * 1000, 2)

            row.update({
                "requests": sum(methods.values()),
                "by_method": " ".join("%s=%d" % kv for kv in sorted(methods.items())),
                "refused": " ".join("%s=%d" % kv for kv in sorted(refused.items())),
                "proposals_committed": int(committed),
                "proposals_failed": int(summed(d, "etcd_server_proposals_failed_total")),
                "txn_p50_ms": ms(quantile(d, "grpc_server_handling_seconds", 0.5, grpc_method="Txn")),
                "txn_p99_ms": ms(quantile(d, "grpc_server_handling_seconds", 0.99, grpc_method="Txn")),
                "wal_fsync_p99_ms": ms(quantile(d, "etcd_disk_wal_fsync_duration_seconds", 0.99)),
                "backend_commit_p99_ms": ms(quantile(d, "etcd_disk_backend_commit_duration_seconds", 0.99)),
            })
        rows.append(row)
        if row["lost"] or row["doubled"] or row["last_start_s"] is None or row["last_start_s"] > LAST_START_LIMIT:
            ok = False

    print("%d daemons x %d every-minute tasks, a three-member etcd on loopback, %d minutes:"
          % (args.daemons, args.tasks, args.minutes))
    for row in rows:
        print("  %(minute)s: once %(once)d, lost %(lost)d, doubled %(doubled)d, claims failed %(claims_failed)d; "
              "start median +%(median_start_s)s s, last +%(last_start_s)s s; share %(share)s" % row)
        if row["why"]:
            print("    failed: %s" % row["why"])
        if "requests" in row:
            print("    etcd: %(requests)d requests (%(by_method)s), %(proposals_committed)d proposals committed, "
                  "%(proposals_failed)d failed; Txn p50 %(txn_p50_ms)s ms, p99 %(txn_p99_ms)s ms; "
                  "WAL fsync p99 %(wal_fsync_p99_ms)s ms, backend commit p99 %(backend_commit_p99_ms)s ms" % row)
            if row["refused"]:
                print("    refused: %s" % row["refused"])
    if args.json:
        with open(args.json, "w") as f:
            json.dump(rows, f, indent=1)
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            writer = csv.DictWriter(f, fieldnames=sorted({k for row in rows for k in row}))
            writer.writeheader()
            writer.writerows(rows)
    if args.keep:
        print("logs in %s" % folder)
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
