#!/usr/bin/env python3
"""A claim at the boundary (its lease granted ahead) beside one etcd write,
in the same run, through the platform's HTTP backend: claim_probe of the
build (natively, or the Windows build's under Wine with --wine) beside an
etcd of three members started here on loopback. Each figure is the median
of ROUNDS rounds of REPEAT requests, the rounds of both taken in turn on one
kept connection each.

usage: tests/soak/claim_figures.py [--wine] [--rounds N] [--repeat N]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from etcd_stack import Etcd, b64  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--repeat", type=int, default=50)
    args = parser.parse_args()
    if args.wine:
        command = [os.path.join(ROOT, "scripts/wine-run"), os.path.join(ROOT, "build/windows/claim_probe.exe")]
    else:
        command = [os.path.join(ROOT, "build/native/claim_probe")]

    def times(lines, prefix):
        return [int(line.split()[-1]) for line in lines if line.startswith(prefix)]

    etcd = Etcd(members=3)
    try:
        writes, claims = [], []
        for round_ in range(args.rounds):
            out = subprocess.run(command + ["post", etcd.url(0) + "/v3/kv/put",
                                            '{"key":"%s","value":"%s"}' % (b64("bench"), b64("1")),
                                            "--repeat", str(args.repeat + 1), "--micros"],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
            # The first request makes the connection.
            writes.append(statistics.median(times(out, "status 200 ")[1:]))
            out = subprocess.run(command + ["claim", etcd.url(0), "figures-%d-%d" % (time.time(), round_), "n",
                                            "* * * * * true", "--ahead", "--micros", "--repeat",
                                            str(args.repeat + 1)],
                                 capture_output=True, text=True, check=True).stdout.splitlines()
            claims.append(statistics.median(times(out, "won ")[1:]))
        print("%s: one write (a put) %s us, a claim at the boundary %s us; ratios %s" % (
            "Wine" if args.wine else "native", [round(w) for w in writes], [round(c) for c in claims],
            ", ".join("%.2f" % (c / w) for w, c in zip(writes, claims))))
    finally:
        etcd.stop()


if __name__ == "__main__":
    sys.exit(main())
