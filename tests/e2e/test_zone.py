"""The machine's time zone changes under a running daemon: its runs follow
the new zone from the minute it is seen, and the log says so once.

Natively the daemon's TZ names a zone file in its folder, which the test
replaces; libfaketime sets the daemon's clock to a chosen moment. Under Wine
the zone comes from the Linux side (TZ or /etc/localtime) and is read there
once per process, so another zone cannot be set while a program runs; what
can change is the rules Windows keeps for the zone in the registry, as an
update brings them: the test changes the bias of the zone the daemon is in."""

import datetime
import glob
import os
import subprocess
import unittest

from harness import DaemonTest, command_for, is_windows


def faketime_library():
    found = glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1")
    if not found:
        raise AssertionError("libfaketime is missing: scripts/setup installs the faketime package")
    return found[0]


def zone_data(name):
    with open(os.path.join("/usr/share/zoneinfo", name), "rb") as f:
        return f.read()


@unittest.skipIf(is_windows(), "a zone file named by TZ is read once per process under Wine")
class ZoneFileReplaced(DaemonTest):
    def test_runs_follow_the_new_zone_from_the_minute_it_is_seen(self):
        """07:59:20 UTC, 08:59:20 in Berlin. The zone becomes London's (an
        hour back) before 09:00 Berlin. The daemon sees it at once (when its
        runner starts after the replacement) or at 08:00 London (the wake for
        09:00 Berlin): either way 'nine' does not run, 'eight' runs at 08:00
        London and 'eight-one' at 08:01 London."""
        d = self.daemon()
        d.write("zone", zone_data("Europe/Berlin"))
        d.write_tasks("0 9 * * * echo nine\n0 8 * * * echo eight\n1 8 * * * echo eight-one\n")
        # libfaketime reads the start in the zone TZ names: Berlin's 08:59:20,
        # 40 seconds before the first run, time enough for a loaded machine.
        d.start(env={"TZ": d.path("zone"), "LD_PRELOAD": faketime_library(),
                     "FAKETIME": "@2027-01-10 08:59:20", "FAKETIME_DONT_FAKE_MONOTONIC": "1"})
        d.wait_for(r"^Successfully loaded 3 tasks\.$", 30)
        self.assertTrue(d.raw[-1].startswith(b"2027/01/10 08:59:"), d.raw[-1])
        d.write("zone.new", zone_data("Europe/London"))
        os.replace(d.path("zone.new"), d.path("zone"))

        changed = d.wait_for(r"^Time zone changed: ", 90)
        self.assertEqual(changed, "Time zone changed: schedules now follow %s (GMT/BST)" % d.path("zone"))
        changed_line = d.raw[d.cursor - 1]
        # Each at the start of its own minute: within its first seconds, as a
        # loaded machine may take a second to start the run's thread.
        self.assertTrue(changed_line.startswith((b"2027/01/10 07:59:", b"2027/01/10 08:00:0")), changed_line)
        d.wait_for(r"^Executing: echo eight$", 90)
        self.assertTrue(d.raw[d.cursor - 1].startswith(b"2027/01/10 08:00:0"), d.raw[d.cursor - 1])
        d.wait_for(r"^Executing: echo eight-one$", 90)
        self.assertTrue(d.raw[d.cursor - 1].startswith(b"2027/01/10 08:01:0"), d.raw[d.cursor - 1])
        d.wait_for(r"^Output for echo eight-one: eight-one$", 30)
        self.assertEqual([m for m in d.messages() if m.startswith(("Executing", "Time zone"))],
                         [changed, "Executing: echo eight", "Executing: echo eight-one"])


# Tokyo's rules as Wine keeps them (UTC+9, no daylight time), and the same
# zone moved to UTC+10 as an update of the rules could move it.
TOKYO_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion\Time Zones\Tokyo Standard Time"
TOKYO_RULES = "E4FDFFFF00000000C4FFFFFF" + "00" * 32
TOKYO_MOVED = "A8FDFFFF00000000C4FFFFFF" + "00" * 32


def set_tokyo_rules(rules):
    subprocess.run(command_for("reg", "add", TOKYO_KEY, "/v", "TZI", "/t", "REG_BINARY", "/d", rules, "/f"),
                   env=dict(os.environ, TZ="Asia/Tokyo"), check=True, timeout=120,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


@unittest.skipUnless(is_windows(), "the Windows registry's zone rules")
class ZoneRulesUpdated(DaemonTest):
    def test_runs_follow_new_rules_for_the_same_zone(self):
        """The daemon runs in Tokyo's zone; a task names the hour it is in
        UTC+10 (and the next), which Tokyo's own UTC+9 never reaches. Once the
        registry moves Tokyo to UTC+10, the task runs within two minutes."""
        set_tokyo_rules(TOKYO_RULES)
        self.addCleanup(set_tokyo_rules, TOKYO_RULES)
        hour = (datetime.datetime.now(datetime.timezone.utc).hour + 10) % 24
        d = self.daemon()
        d.write_tasks("* %d,%d * * * echo new-rules\n" % (hour, (hour + 1) % 24))
        d.start(env={"TZ": "Asia/Tokyo"})
        d.wait_for(r"^Successfully loaded 1 tasks\.$", 60)
        set_tokyo_rules(TOKYO_MOVED)
        d.wait_for(r"^Time zone changed: schedules now follow Tokyo Standard Time$", 90)
        d.wait_for(r"^Executing: echo new-rules$", 90)
        messages = d.messages()
        self.assertEqual(len([m for m in messages if m.startswith("Time zone changed")]), 1)
        self.assertLess(messages.index("Time zone changed: schedules now follow Tokyo Standard Time"),
                        messages.index("Executing: echo new-rules"))


if __name__ == "__main__":
    unittest.main()
