#!/usr/bin/env python3
"""Runs a command beside a real etcd of MEMBERS members started here on
loopback ports (3 by default), with ORBILET_BENCH_ETCD naming their client
URLs; stops them after it, and exits with the command's status.

usage: tests/soak/with_etcd.py [--members N] COMMAND [ARG...]
  e.g. tests/soak/with_etcd.py build/native/bench/orbilet-bench --benchmark_filter='Etcd|Claim'
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from etcd_stack import Etcd  # noqa: E402


def main():
    args = sys.argv[1:]
    members = 3
    if args[:1] == ["--members"]:
        members, args = int(args[1]), args[2:]
    etcd = Etcd(members=members)
    try:
        return subprocess.run(args, env=dict(os.environ, ORBILET_BENCH_ETCD=etcd.urls())).returncode
    finally:
        etcd.stop()


if __name__ == "__main__":
    sys.exit(main())
