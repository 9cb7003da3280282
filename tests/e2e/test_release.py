"""scripts/release and its installer under Wine: two versions built from one
build folder (the second signed with a throwaway certificate), their
checksums, zips and manifests; then the first installed silently with its
service, the second installed over it, and the removal. One minute boundary:
a task saved before the upgrade runs after it. The test has a Wine prefix of
its own (see test_service.py for why it keeps the Wine server alive)."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from harness import is_windows
from test_service import Wine, wait_until, windows_path

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NAME = "orbilet-release-e2e"
FIRST, SECOND = "0.9.0", "0.9.1"
PROGRAMS = ["orbilet.exe", "orbilet-plan.exe", "orbilet-service.exe"]
# The pages of docs/ the README links to, and the alert rules docs/metrics.md
# links to: the zip carries them as they are.
DOCS = ["docs/" + n for n in ("building.md", "clock.md", "fleet.md", "hooks.md", "linux-service.md", "log.md",
                              "metrics.md", "next-activation.md", "orbilet-alerts.yml", "performance.md", "plan.md",
                              "reliability.md", "task-file.md", "windows.md")]
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall"
ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"


def sha256(path):
    return subprocess.run(["sha256sum", path], check=True, capture_output=True, text=True).stdout.split()[0]


def read_log(path):
    """An installer's log, which Wine may write in UTF-16."""
    if not os.path.exists(path):
        return "(no log)"
    with open(path, "rb") as f:
        data = f.read()
    return data.decode("utf-16" if b"\x00" in data[:200] else "utf-8", "replace")


@unittest.skipUnless(is_windows(), "a Windows installer")
class Release(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="orbilet-release-")
        self.addCleanup(shutil.rmtree, self.home, ignore_errors=True)
        self.secret = "pw-%d-not-shown" % os.getpid()

    def release(self, version, dist, env=None):
        clean = {k: v for k, v in os.environ.items()
                 if not k.startswith("ORBILET_SIGN_") and k not in ("ORBILET_VERSION", "RELEASE_URL")}
        clean.update(env or {})
        with tempfile.TemporaryFile() as out:
            # At the lowest priority: the suite's other tests, which wait for
            # minute boundaries beside this one, keep their share of the CPU.
            result = subprocess.run(["nice", "-n", "19", os.path.join(ROOT, "scripts", "release"), "--version",
                                     version, "--build-dir",
                                     os.path.join(ROOT, "build", "release-e2e"), "--dist", dist], cwd=ROOT,
                                    env=clean, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    timeout=1800)
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        self.assertEqual(result.returncode, 0, text[-4000:])
        self.assertNotIn(self.secret, text)
        return text

    def make_certificate(self):
        """A self-signed code-signing certificate in a PFX whose password is in a file."""
        # openssl reads two lines of one file given for both passwords.
        password, again = os.path.join(self.home, "password"), os.path.join(self.home, "password-again")
        for path in (password, again):
            with open(path, "w") as f:
                f.write(self.secret + "\n")
        key, cert, pfx = (os.path.join(self.home, n) for n in ("key.pem", "cert.pem", "cert.pfx"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-keyout", key, "-out", cert, "-days", "2",
                        "-subj", "/CN=orbilet release test", "-addext", "extendedKeyUsage=codeSigning",
                        "-passout", "file:" + password], check=True, capture_output=True)
        subprocess.run(["openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", pfx,
                        "-passin", "file:" + password, "-passout", "file:" + again], check=True,
                       capture_output=True)
        return cert, pfx, password

    def check_dist(self, dist, version):
        name = "orbilet-%s-windows-x64" % version
        checked = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(sorted(checked.stdout.splitlines()),
                         sorted(n + ": OK" for n in (name + ".zip", name + "-debug.zip", name + ".msi")))
        extra = [n for n in ("LICENSE", "CHANGELOG.md") if os.path.exists(os.path.join(ROOT, n))]
        with zipfile.ZipFile(os.path.join(dist, name + ".zip")) as z:
            self.assertEqual(z.namelist(), sorted(name + "/" + n for n in PROGRAMS + ["README.md", "orbilet.ini"]
                                                  + DOCS + extra))
            self.assertEqual(len({info.date_time for info in z.infolist()}), 1)
            for shipped, source in [("orbilet.ini", "packaging/orbilet.ini"), ("README.md", "README.md")] + \
                    [(n, n) for n in DOCS]:
                with open(os.path.join(ROOT, source), "rb") as f:
                    self.assertEqual(z.read(name + "/" + shipped), f.read(), shipped)
        with zipfile.ZipFile(os.path.join(dist, name + "-debug.zip")) as z:
            self.assertEqual(z.namelist(), sorted(name + "/" + n.replace(".exe", ".debug")
                                                  for n in PROGRAMS + ["orbilet-msi-actions.exe"]))
        msi_sha, zip_sha = sha256(os.path.join(dist, name + ".msi")), sha256(os.path.join(dist, name + ".zip"))
        with open(os.path.join(dist, "winget", version, "orbilet.orbilet.installer.yaml")) as f:
            installer = f.read()
        self.assertIn("PackageVersion: %s\n" % version, installer)
        self.assertIn("InstallerSha256: %s\n" % msi_sha.upper(), installer)
        self.assertIn("InstallerUrl: https://example.invalid/orbilet/releases/download/v%s/%s.msi\n"
                      % (version, name), installer)
        self.assertRegex(installer, r"ProductCode: '\{[0-9A-F-]{36}\}'")
        for kind in ("orbilet.orbilet.yaml", "orbilet.orbilet.locale.en-US.yaml"):
            with open(os.path.join(dist, "winget", version, kind)) as f:
                self.assertIn("ManifestVersion: 1.6.0\n", f.read())
        with open(os.path.join(dist, "scoop", "orbilet.json")) as f:
            scoop = json.load(f)
        self.assertEqual((scoop["version"], scoop["architecture"]["64bit"]["hash"], scoop["bin"]),
                         (version, zip_sha, PROGRAMS))
        return name

    def verified(self, path, cert):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                              capture_output=True).returncode == 0

    def test_build_install_upgrade_remove(self):
        # Two releases from one build folder: the second only rebuilds what
        # its version changes, and is signed.
        dist1, dist2 = os.path.join(self.home, "dist1"), os.path.join(self.home, "dist2")
        started = time.monotonic()
        self.assertIn("unsigned: ORBILET_SIGN_CERT not set", self.release(FIRST, dist1))
        cert, pfx, password = self.make_certificate()
        signed = self.release(SECOND, dist2, {"ORBILET_SIGN_CERT": pfx, "ORBILET_SIGN_PASSWORD_FILE": password,
                                              "ORBILET_SIGN_CAFILE": cert})
        built = time.monotonic() - started
        first, second = self.check_dist(dist1, FIRST), self.check_dist(dist2, SECOND)
        for program in PROGRAMS:
            self.assertIn("signed and verified: " + program, signed)
        self.assertIn("signed and verified: %s.msi" % second, signed)
        unpacked = os.path.join(self.home, "unpacked")
        for dist, name in ((dist1, first), (dist2, second)):
            with zipfile.ZipFile(os.path.join(dist, name + ".zip")) as z:
                z.extractall(os.path.join(unpacked, name))
        for program in PROGRAMS:
            self.assertTrue(self.verified(os.path.join(unpacked, second, second, program), cert), program)
            self.assertFalse(self.verified(os.path.join(unpacked, first, first, program), cert), program)
        self.assertTrue(self.verified(os.path.join(dist2, second + ".msi"), cert))

        wine = Wine(self.home)
        wine.run("wineboot", "-i")
        wine.server("-w")
        wine.server("-p")
        self.addCleanup(wine.server, "-k")
        installed = os.path.join(self.home, "prefix", "drive_c", "Program Files", "orbilet")
        tasks = os.path.join(self.home, "tasks")
        log = os.path.join(tasks, "orbilet.log")
        metrics = os.path.join(tasks, "orbilet.prom")

        logs = []

        def msiexec(*args, fails=False):
            name = os.path.join(self.home, "msiexec-%d.log" % len(logs))
            logs.append(name)
            result = wine.run("msiexec", *args, "/l*v", windows_path(name))
            if fails:
                self.assertNotEqual(result.returncode, 0, read_log(name)[-6000:])
            else:
                self.assertEqual(result.returncode, 0, read_log(name)[-6000:])
            return read_log(name)

        def log_text():
            with open(log, "rb") as f:
                return f.read().decode("utf-8", "replace")

        def service_key():
            result = wine.run("reg", "query", r"HKLM\System\CurrentControlSet\Services" + "\\" + NAME, "/v",
                              "ImagePath")
            return result.returncode, result.stdout

        def status():
            return wine.run(os.path.join(installed, "orbilet-service.exe"), "status", "--name", NAME).stdout.strip()

        def products():
            listed = wine.run("reg", "query", UNINSTALL_KEY, "/s").stdout.replace("\r\n", "\n")
            return [re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block).group(1)
                    for block in listed.split("\n\n") if re.search(r"DisplayName\s+REG_SZ\s+orbilet\s*$", block, re.M)]

        def path_entry():
            return wine.run("reg", "query", ENVIRONMENT_KEY, "/v", "PATH").stdout.lower()

        def nothing_installed():
            self.assertNotEqual(service_key()[0], 0)
            self.assertFalse(any(os.path.exists(os.path.join(installed, p)) for p in PROGRAMS))
            self.assertEqual(products(), [])
            self.assertNotIn("orbilet", path_entry())

        # The first version, with a service name, a folder and a metrics file.
        msiexec("/i", windows_path(os.path.join(dist1, first + ".msi")), "/qn", "TASKDIR=" + windows_path(tasks),
                "SERVICENAME=" + NAME, "METRICS=" + windows_path(metrics))

        def remove_service():
            if os.path.exists(os.path.join(installed, "orbilet-service.exe")):
                wine.run(os.path.join(installed, "orbilet-service.exe"), "uninstall", "--name", NAME)
        self.addCleanup(remove_service)
        for program in PROGRAMS:
            self.assertEqual(sha256(os.path.join(installed, program)),
                             sha256(os.path.join(unpacked, first, first, program)), program)
        with open(os.path.join(ROOT, "packaging", "orbilet.ini"), "rb") as f, \
                open(os.path.join(tasks, "orbilet.ini"), "rb") as g:
            self.assertEqual(g.read(), f.read())
        self.assertRegex(status(), r"^%s: running \(process \d+\)$" % NAME)
        code, image = service_key()
        self.assertEqual(code, 0, image)
        line = re.search(r"ImagePath\s+REG_\w+\s+(.*\S)", image).group(1)
        # Wine's installer leaves the program's path unquoted; Windows quotes it.
        self.assertRegex(line, r'^"?C:\\Program Files\\orbilet\\orbilet-service\.exe"? run --name %s --dir %s '
                               r'--log-size 10485760 --log-files 8 --metrics %s$'
                         % (NAME, re.escape(windows_path(tasks)), re.escape(windows_path(metrics))))
        self.assertEqual(products(), [FIRST])
        wait_until("the sample's load", lambda: os.path.exists(log) and "Successfully loaded 1 tasks." in log_text(),
                   60)
        # On the PATH of a new process: the installed orbilet-plan checks the sample.
        plan = wine.run("cmd", "/c", "orbilet-plan", windows_path(os.path.join(tasks, "orbilet.ini")))
        self.assertEqual(plan.returncode, 0, plan.stdout + plan.stderr)
        self.assertIn("echo orbilet is running", plan.stdout)

        # The task file edited; then the second version over the first,
        # without properties.
        with open(os.path.join(tasks, "orbilet.ini"), "w") as f:
            f.write("* * * * * echo edited before the upgrade\n")
        wait_until("the edit's load", lambda: log_text().count("Successfully loaded 1 tasks.") >= 2, 60)
        before = log_text()
        msiexec("/i", windows_path(os.path.join(dist2, second + ".msi")), "/qn")
        for program in PROGRAMS:
            self.assertEqual(sha256(os.path.join(installed, program)),
                             sha256(os.path.join(unpacked, second, second, program)), program)
        self.assertRegex(status(), r"^%s: running \(process \d+\)$" % NAME)
        self.assertEqual(service_key(), (code, image))
        self.assertEqual(products(), [SECOND])
        # The version given to the release is the programs' own, where they
        # tell it.
        told = wine.run(os.path.join(installed, "orbilet-plan.exe"), "--version")
        if told.returncode == 0 and told.stdout.startswith("orbilet-plan "):
            self.assertTrue(told.stdout.startswith("orbilet-plan %s " % SECOND), told.stdout)
        with open(os.path.join(tasks, "orbilet.ini")) as f:
            self.assertEqual(f.read(), "* * * * * echo edited before the upgrade\n")
        # The log goes on in the same file, and the edited task runs in its minute.
        wait_until("a run after the upgrade",
                   lambda: "Output for echo edited before the upgrade: edited before the upgrade"
                           in log_text()[len(before):], 90)
        self.assertTrue(log_text().startswith(before))
        self.assertFalse(os.path.exists(os.path.join(tasks, "orbilet.1.log")))
        wait_until("the metrics file", lambda: os.path.exists(metrics), 30)

        # No downgrade: the older package refuses, and the newer stays as it
        # was. (Windows shows and logs the launch condition's message; Wine's
        # log names the newer product found.)
        told = msiexec("/i", windows_path(os.path.join(dist1, first + ".msi")), "/qn", fails=True)
        self.assertIn("WIX_DOWNGRADE_DETECTED = {", told)
        self.assertEqual(products(), [SECOND])
        self.assertRegex(status(), r"^%s: running \(process \d+\)$" % NAME)

        # Removal: the service and the programs go, the task folder stays,
        # the metrics file goes.
        msiexec("/x", windows_path(os.path.join(dist2, second + ".msi")), "/qn")
        nothing_installed()
        with open(os.path.join(tasks, "orbilet.ini")) as f:
            self.assertEqual(f.read(), "* * * * * echo edited before the upgrade\n")
        self.assertTrue(log_text().startswith(before))
        self.assertFalse(os.path.exists(metrics))

        # The programs alone: no service installed, and none removed.
        msiexec("/i", windows_path(os.path.join(dist2, second + ".msi")), "/qn", "NOSERVICE=1",
                "TASKDIR=" + windows_path(tasks), "SERVICENAME=" + NAME)
        self.assertTrue(all(os.path.exists(os.path.join(installed, p)) for p in PROGRAMS))
        self.assertNotEqual(service_key()[0], 0)
        msiexec("/x", windows_path(os.path.join(dist2, second + ".msi")), "/qn")
        nothing_installed()

        # A folder the service's install refuses: the install fails with the
        # refusal in its log, and takes back all it did. (Last: Wine's
        # rollback leaves a ';' at the end of PATH, and Wine's cmd stops its
        # search at an empty entry.)
        refused = os.path.join(self.home, "tasks-100%")
        told = msiexec("/i", windows_path(os.path.join(dist2, second + ".msi")), "/qn",
                       "TASKDIR=" + windows_path(refused), "SERVICENAME=" + NAME, fails=True)
        self.assertIn("--dir: a folder without '%'", told)
        nothing_installed()
        self.assertFalse(os.path.exists(refused))
        print("\nrelease builds: %.0f s; the whole test: %.0f s" % (built, time.monotonic() - started))


if __name__ == "__main__":
    unittest.main()
