"""A real scraping stack for the end-to-end tests: node exporters that read
a folder of text files each, and one Prometheus server that scrapes them,
all in a temporary folder of their own and on loopback ports the system
picks (each program listens on port 0 and the port it got is read from
/proc, so no other program can take it between a pick and a bind).

    stack = Stack()
    folder = stack.exporter("few")              # the job's text file folder
    stack.start()
    stack.values('orbilet_task_runs_total{job="few"}', "command")
    stack.stop()                                # ends every program by its id
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMETHEUS = "/usr/bin/prometheus"


def listening_port(pid):
    """The TCP port process `pid` listens on, or None while it listens on
    none."""
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            match = re.fullmatch(r"socket:\[(\d+)\]", target)
            if match:
                inodes.add(match.group(1))
    except OSError:
        return None
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # State 0A is LISTEN.
            if fields[3] == "0A" and fields[9] in inodes:
                return int(fields[1].rsplit(":", 1)[1], 16)
    return None


class Program:
    """One program of the stack, its output in a log file."""

    def __init__(self, folder, name, command):
        self.name = name
        self.log_path = os.path.join(folder, name + ".log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(command, cwd=folder, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        self.port = None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            if self.proc.poll() is not None:
                raise AssertionError("%s ended with %s before listening:\n%s"
                                     % (self.name, self.proc.returncode, self.log()))
            self.port = listening_port(self.proc.pid)
            if self.port:
                return self.port
            if time.monotonic() > deadline:
                raise AssertionError("%s not listening within %ss:\n%s" % (self.name, timeout, self.log()))
            time.sleep(0.1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait(timeout=30)


class Stack:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orbilet-e2e-stack-")
        self.jobs = []  # (job, folder, scrape interval)
        self.exporters = {}
        self.server = None

    def exporter(self, job, interval=1):
        """Adds a job scraped every `interval` seconds from an exporter of
        its own; gives the folder whose *.prom files it serves."""
        folder = os.path.join(self.dir, job, "textfile")
        os.makedirs(folder)
        self.jobs.append((job, folder, interval))
        return folder

    def start(self, timeout=60):
        for job, folder, _ in self.jobs:
            self.exporters[job] = Program(self.dir, "exporter-" + job, [
                EXPORTER,
                "--web.listen-address=127.0.0.1:0",
                "--web.disable-exporter-metrics",
                "--collector.disable-defaults",
                "--collector.textfile",
                "--collector.textfile.directory=" + folder,
            ])
        for exporter in self.exporters.values():
            exporter.wait_listening(timeout)
        # JSON is YAML too.
        config = {
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s", "evaluation_interval": "1s"},
            "scrape_configs": [
                {
                    "job_name": job,
                    "scrape_interval": "%ds" % interval,
                    "scrape_timeout": "%ds" % interval,
                    "static_configs": [{"targets": ["127.0.0.1:%d" % self.exporters[job].port]}],
                }
                for job, _, interval in self.jobs
            ],
        }
        config_path = os.path.join(self.dir, "prometheus.yml")
        with open(config_path, "w") as f:
            json.dump(config, f, indent=1)
        self.server = Program(self.dir, "prometheus", [
            PROMETHEUS,
            "--config.file=" + config_path,
            "--storage.tsdb.path=" + os.path.join(self.dir, "tsdb"),
            "--web.listen-address=127.0.0.1:0",
        ])
        self.server.wait_listening(timeout)
        deadline = time.monotonic() + timeout
        while True:
            try:
                with urllib.request.urlopen(self.url("/-/ready"), timeout=10) as answer:
                    if answer.status == 200:
                        return self
            except OSError:
                pass
            if self.server.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("prometheus not ready:\n" + self.server.log())
            time.sleep(0.2)

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.port, path)

    def query(self, expr):
        """The result of an instant query now, as the API gives it."""
        with urllib.request.urlopen(self.url("/api/v1/query?" + urllib.parse.urlencode({"query": expr})),
                                    timeout=30) as answer:
            body = json.load(answer)
        if body.get("status") != "success":
            raise AssertionError("query %r: %r" % (expr, body))
        return body["data"]["result"]

    def values(self, expr, label=None):
        """An instant vector as {value of `label`: value}, or the single value
        (None when there is none) without a label."""
        result = self.query(expr)
        if label is None:
            if len(result) > 1:
                raise AssertionError("query %r: more than one series: %r" % (expr, result))
            return float(result[0]["value"][1]) if result else None
        return {r["metric"].get(label): float(r["value"][1]) for r in result}

    def samples(self, expr, seconds):
        """Every sample scraped for the series of `expr` (a plain selector)
        in the last `seconds`: {labels as a sorted tuple: [(time, value)]}."""
        result = self.query("%s[%ds]" % (expr, seconds))
        return {tuple(sorted(r["metric"].items())): [(float(t), float(v)) for t, v in r["values"]] for r in result}

    def stop(self):
        for program in ([self.server] if self.server else []) + list(self.exporters.values()):
            program.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
