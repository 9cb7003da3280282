"""The fleet through an etcd that speaks only https, with a certificate
from a CA made here, and that requires signing in: the daemon's
--cluster-ca, --cluster-user and --cluster-password-file end to end, at one
minute boundary.

Two daemons with the right password share the activation: one runs it, the
other skips it for that node. One with a wrong password, and one that trusts
another CA, run nothing and say why. Natively these are native daemons;
under Wine the Windows build, which reaches etcd through WinHTTP: that works
with the endpoint named by host name (localhost) and the CA file (see
http_client_win32.cpp for what Wine 8 refuses).
"""

import json
import os
import shutil
import tempfile
import time

from etcd_stack import Etcd, make_certificates, post, task_key
from harness import DaemonTest

COMMAND = "echo secure"
USER, PASSWORD = "fleet", "fleet-pw"


class FleetOverHttpsWithSignIn(DaemonTest):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="orbilet-tls-")
        cls.server, cls.key, cls.ca, cls.other = make_certificates(cls.certs)
        cls.etcd = Etcd(tls=(cls.server, cls.key, cls.ca))
        try:
            cls.etcd.enable_auth([("root", "rootpw"), (USER, PASSWORD)])
        except AssertionError:
            cls.etcd.stop()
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
        # The first minute boundary all of them act on.
        boundary = (int(time.time() + 3) // 60 + 1) * 60
        timeout = boundary + 45 - time.time()

        outcome = r"^(Executing: %s|Skipped %s: run by .*)$" % (COMMAND, COMMAND)
        first = {node: daemons[node].wait_for(outcome, timeout) for node in ("alpha", "beta")}
        winner = "alpha" if first["alpha"].startswith("Executing") else "beta"
        loser = "beta" if winner == "alpha" else "alpha"
        self.assertEqual(first[winner], "Executing: " + COMMAND, first)
        self.assertEqual(first[loser], "Skipped %s: run by %s" % (COMMAND, winner), first)
        daemons[winner].wait_for(r"^Output for %s: secure\r?$" % COMMAND, 30)

        refused = "^Error running %s: not run: the cluster did not answer: " % COMMAND
        self.assertEqual(daemons["gamma"].wait_for(refused, timeout),
                         "Error running %s: not run: the cluster did not answer: POST %s/v3/auth/authenticate as "
                         "%s: HTTP 400: etcdserver: authentication failed, invalid user ID or password"
                         % (COMMAND, url, USER))
        distrusted = daemons["delta"].wait_for(refused, timeout)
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
            said = [m for m in daemon.messages() if COMMAND in m and not m.startswith("Scheduled:")]
            self.assertEqual(len(said), 2 if node == winner else 1, (node, said))
