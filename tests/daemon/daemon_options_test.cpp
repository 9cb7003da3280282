/*
 * Tests the daemon's command line in both directions with tables of rows: words are parsed into
 * DaemonOptions, and the options are written back as the words that pass them on.
 * parseDaemonArguments gives either options or an error, so a row states either what was
 * understood or the exact message. Where options are passed on, daemonArguments must give a fixed
 * order and spelling, and several tests parse that result again and compare it with the first.
 * startLineOptions and daemonUsage are checked as plain text. The tests share no state, and a
 * row's order matters only in the fleet's table, which is also read by index.
 */
#include "daemon/daemon_options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orbilet {
namespace {

// The rows pin down which word decides when several compete. A repeated option takes its last
// value, so "--metrics a --metrics b" gives "b". "--version" settles the result before a later
// "--colour" or "--help" counts, and "/?" after a complete "--metrics m.prom" still gives help. An
// option waiting for its value takes the next word even if that looks like an option: "--metrics
// --version" names a metrics file called "--version".
TEST(DaemonArguments, TheMetricsFileAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the metrics file, "help", "version", or "error: ..."
  } cases[] = {
      {{}, ""},
      {{"--metrics", "m.prom"}, "m.prom"},
      {{"--metrics=C:\\metrics\\orbilet.prom"}, "C:\\metrics\\orbilet.prom"},
      {{"--metrics", "a", "--metrics", "b"}, "b"},
      {{"--help"}, "help"},
      {{"/?"}, "help"},
      {{"--metrics", "m.prom", "/?"}, "help"},
      // --version where an option stands; after one that takes a value, it is
      // that value.
      {{"--version"}, "version"},
      {{"--metrics", "m.prom", "--version", "--colour"}, "version"},
      {{"--version", "--help"}, "version"},
      {{"--metrics", "--version"}, "--version"},
      {{"--version=1"}, "error: --version takes no value"},
      {{"--metrics"}, "error: --metrics: a value is needed"},
      {{"--metrics="}, "error: --metrics: a value is needed"},
      {{"--colour", "x"}, "error: unknown option '--colour'"},
      {{"orbilet.ini"}, "error: unknown option 'orbilet.ini'"},
      // An option that takes no value here is unknown, whatever follows it.
      {{"--verbose"}, "error: unknown option '--verbose'"},
      {{"--verbose=2"}, "error: unknown option '--verbose'"},
      {{"--metrics", "m.prom", "--debug"}, "error: unknown option '--debug'"},
      {{"--cluster-names", "jobs"}, "error: unknown option '--cluster-names'"},
      {{"-v"}, "error: unknown option '-v'"},
      {{"--cluster-window"}, "error: --cluster-window: a value is needed"},
      {{"--log-format", "xml"}, "error: --log-format: text or json, not 'xml'"},
      {{"--log-format"}, "error: --log-format: a value is needed"},
      // A flag: the console daemon's alone.
      {{"--event-log", "--metrics", "m.prom"}, "m.prom, event log"},
      {{"--event-log=yes"}, "error: --event-log takes no value"},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    // Folds the result into one string to compare with the row. The error is tested first because
    // the options may be read only when parsing succeeded. Help is tested before version, so the
    // row "--version --help", which expects "version", also shows that help was not set by the
    // later word.
    const std::string text = !got           ? "error: " + got.error().text()
                             : got->help    ? "help"
                             : got->version ? "version"
                                            : got->metricsFile + (got->eventLog ? ", event log" : "");
    // The first argument labels a failing row. The row without arguments needs the check for
    // empty, since args[0] does not exist there.
    EXPECT_EQ(text, c.expected) << (c.args.empty() ? "" : c.args[0]);
    // Not passed on: a service reports to the Event Log all the same.
    if (got) {
      // Help and version are successful results too, so their options are also turned into
      // arguments here, not just those of a normal start.
      const std::vector<std::string> passed = daemonArguments(*got);
      EXPECT_EQ(std::find(passed.begin(), passed.end(), "--event-log"), passed.end());
    }
  }
}

// Text is the default and is not passed on, even when it was asked for by name; json is. The last
// row gives --log-format before --metrics and expects them the other way round, because the order
// passed on is fixed and does not follow the order given.
TEST(DaemonArguments, TheLogFormatAndItsArguments) {
  struct Case {
    std::vector<std::string> args;
    LogFormat format;
    std::vector<std::string> passedOn;
  } cases[] = {
      {{}, LogFormat::text, {}},
      {{"--log-format", "text"}, LogFormat::text, {}},
      {{"--log-format=json"}, LogFormat::json, {"--log-format", "json"}},
      {{"--log-format", "json", "--metrics", "m.prom"},
       LogFormat::json,
       {"--metrics", "m.prom", "--log-format", "json"}},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    // A refused row ends the whole test here, so the rows after it are not checked. Going on would
    // read options that do not exist.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->logFormat, c.format);
    // Compares the whole list, order and number of words included: "--log-format=json" must come
    // back as the two words "--log-format" and "json".
    EXPECT_EQ(daemonArguments(*got), c.passedOn);
    // Not an option that every run follows: the start line stays as it was.
    EXPECT_EQ(startLineOptions(*got), "");
  }
  EXPECT_NE(daemonUsage().find("--log-format text|json"), std::string::npos);
}

// The fleet's options, what they need of each other, and the arguments that
// pass them on giving the same options back.
TEST(DaemonArguments, TheFleetsOptions) {
  // Rows 1 and 12, counted from 0, are read again by index after the loop: the one with nearly
  // every fleet option and the first with --cluster-spread=off. Add new rows at the end, or change
  // those indexes with them.
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty when the options are taken
  } cases[] = {
      {{"--cluster", "http://127.0.0.1:2379", "--cluster-name", "jobs"}, ""},
      {{"--cluster=http://a:2379,https://b:2379", "--cluster-name=jobs", "--node", "web 1", "--cluster-user", "u",
        "--cluster-password-file", "C:\\secret.txt", "--cluster-ca", "ca.pem", "--cluster-window", "900",
        "--cluster-unreachable", "run", "--metrics", "m.prom"},
       ""},
      {{"--cluster", "http://a:2379"}, "--cluster needs --cluster-name"},
      {{"--cluster-name", "jobs"}, "the --cluster-... and --node options need --cluster"},
      {{"--node", "n1"}, "the --cluster-... and --node options need --cluster"},
      {{"--cluster", "a:2379", "--cluster-name", "j"},
       "--cluster: etcd URLs beginning with http:// or https://, not 'a:2379'"},
      {{"--cluster", "http://a:2379,", "--cluster-name", "j"},
       "--cluster: etcd URLs beginning with http:// or https://, not ''"},
      {{"--cluster", "http://a", "--cluster-name", "a/b"}, "--cluster-name: a name without '/', not 'a/b'"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-user", "u"},
       "--cluster-user and --cluster-password-file go together"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-window", "59"},
       "--cluster-window: a number of seconds from 60 to 86400, not '59'"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-window", "10m"},
       "--cluster-window: a number of seconds from 60 to 86400, not '10m'"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-unreachable", "maybe"},
       "--cluster-unreachable: skip or run, not 'maybe'"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread=off"}, ""},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread", "on"}, ""},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread", "yes"},
       "--cluster-spread: on or off, not 'yes'"},
      {{"--cluster-spread", "off"}, "the --cluster-... and --node options need --cluster"},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    // A row with a message expects a refusal and ends here. The text must match in full, the
    // refused value in quotes included, as with '59', one below the smallest window of 60 seconds.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The round trip: the options just read are written as arguments and parsed anew. This catches
    // an option that is read but not passed on, or that is written in a form the parser refuses.
    Expected<DaemonOptions> back = parseDaemonArguments(daemonArguments(*got));
    ASSERT_TRUE(back) << back.error().text();
    // The comparison goes field by field, so a field added to the fleet's options is not covered
    // until it gets its own line here.
    EXPECT_EQ(back->metricsFile, got->metricsFile);
    EXPECT_EQ(back->fleet.endpoints, got->fleet.endpoints);
    EXPECT_EQ(back->fleet.clusterName, got->fleet.clusterName);
    EXPECT_EQ(back->fleet.node, got->fleet.node);
    EXPECT_EQ(back->fleet.user, got->fleet.user);
    EXPECT_EQ(back->fleet.passwordFile, got->fleet.passwordFile);
    EXPECT_EQ(back->fleet.caFile, got->fleet.caFile);
    EXPECT_EQ(back->fleet.window, got->fleet.window);
    EXPECT_EQ(back->fleet.runWhenUnreachable, got->fleet.runWhenUnreachable);
    EXPECT_EQ(back->fleet.spread, got->fleet.spread);
  }
  // The round trip alone would not notice a value misread the same way both times, so the fullest
  // row is also checked against literal values.
  Expected<DaemonOptions> full = parseDaemonArguments(cases[1].args);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fleet.endpoints, (std::vector<std::string>{"http://a:2379", "https://b:2379"}));
  EXPECT_EQ(full->fleet.window, std::chrono::seconds(900));
  EXPECT_TRUE(full->fleet.runWhenUnreachable);
  // That row does not mention --cluster-spread, so this checks that spreading is on by default.
  EXPECT_TRUE(full->fleet.spread);
  Expected<DaemonOptions> off = parseDaemonArguments(cases[12].args);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->fleet.spread);
  // Options left at their defaults are not written: neither the window nor the choice for an
  // unreachable cluster appears. The spread appears because off is not its default, and
  // "--cluster-spread=off" has become two words.
  EXPECT_EQ(daemonArguments(*off),
            (std::vector<std::string>{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread", "off"}));
  EXPECT_NE(daemonUsage().find("[--cluster-spread on|off]"), std::string::npos);
}

// The tasks' default settings, alone or in a fleet, read back from the
// arguments that pass them on.
TEST(DaemonArguments, TheTasksDefaultSettings) {
  const std::vector<std::string> fleet = {"--cluster", "http://a:2379", "--cluster-name", "jobs"};
  // A duration is passed on in hours, minutes and seconds, whatever units it came in.
  // "--time-limit 20s --time-limit 3d" keeps the last, 3 * 86400 = 259200 seconds, and is written
  // as "72h0m0s". A value equal to its default leaves no trace, as with "--catch-up none
  // --catch-up-within 24h".
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "limit/overlap[/catch-up/within]" in seconds, or the error
    // The exact words expected from daemonArguments. It stays empty in the rows that expect an
    // error, where it is not compared.
    std::vector<std::string> passedOn;
  } cases[] = {
      {{}, "none/allow", {}},
      {{"--time-limit", "2h"}, "7200/allow", {"--time-limit", "2h0m0s"}},
      {{"--time-limit=1h30m", "--overlap=skip"}, "5400/skip", {"--time-limit", "1h30m0s", "--overlap", "skip"}},
      {{"--overlap", "replace", "--metrics", "m.prom"},
       "none/replace",
       {"--metrics", "m.prom", "--overlap", "replace"}},
      {{"--overlap", "allow"}, "none/allow", {}},
      {{"--time-limit", "20s", "--time-limit", "3d"}, "259200/allow", {"--time-limit", "72h0m0s"}},
      {{"--time-limit"}, "--time-limit: a value is needed", {}},
      {{"--time-limit", "0s"}, "--time-limit: a duration longer than zero, not '0s'", {}},
      {{"--time-limit", "2 h"}, "--time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '2 h'", {}},
      {{"--time-limit", "none"}, "--time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not 'none'", {}},
      {{"--overlap", "forbid"}, "--overlap: allow, skip or replace, not 'forbid'", {}},
      {{"--overlap="}, "--overlap: a value is needed", {}},
      {{"--catch-up", "once"}, "none/allow/once/86400", {"--catch-up", "once"}},
      {{"--catch-up-within=90m", "--catch-up=once", "--overlap", "skip"},
       "none/skip/once/5400",
       {"--overlap", "skip", "--catch-up", "once", "--catch-up-within", "1h30m0s"}},
      {{"--catch-up", "none", "--catch-up-within", "24h"}, "none/allow", {}},
      {{"--catch-up-within", "1d12h"}, "none/allow/none/129600", {"--catch-up-within", "36h0m0s"}},
      {{"--catch-up"}, "--catch-up: a value is needed", {}},
      {{"--catch-up", "always"}, "--catch-up: none or once, not 'always'", {}},
      {{"--catch-up-within", "none"},
       "--catch-up-within: a duration such as 90s, 45m, 2h, 3d or 1h30m, not 'none'",
       {}},
      {{"--catch-up-within", "0d"}, "--catch-up-within: a duration longer than zero, not '0d'", {}},
      // They need no fleet; a fleet takes a time limit, and skip, but not replace.
      {{"--overlap", "allow", "--time-limit", "4h", "--cluster", "http://a:2379", "--cluster-name", "jobs"},
       "14400/allow",
       {"--time-limit", "4h0m0s", "--cluster", "http://a:2379", "--cluster-name", "jobs"}},
      {{"--overlap", "skip", "--cluster", "http://a:2379", "--cluster-name", "jobs"},
       "none/skip",
       {"--overlap", "skip", "--cluster", "http://a:2379", "--cluster-name", "jobs"}},
      {{"--catch-up", "once", "--catch-up-within", "2h", "--cluster", "http://a:2379", "--cluster-name", "jobs"},
       "none/allow/once/7200",
       {"--catch-up", "once", "--catch-up-within", "2h0m0s", "--cluster", "http://a:2379", "--cluster-name", "jobs"}},
      {{"--overlap", "replace", "--cluster", "http://a:2379", "--cluster-name", "jobs"},
       "--overlap replace does not go with --cluster: one machine cannot end a run that another started",
       {}},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    // Writes the defaults in the short form of the table, such as "5400/skip" for
    // "--time-limit=1h30m --overlap=skip".
    const auto text = [](const DaemonOptions& o) {
      const TaskSettings& d = o.defaults;
      std::string text = (d.timeLimit ? std::to_string(d.timeLimit->count()) : std::string("none")) + "/" +
                         std::string(overlapText(d.overlap));
      // The catch-up part is added when either of its two settings differs from its default, none
      // and 24 hours. So "--catch-up-within 1d12h" alone gives "none/allow/none/129600", while
      // most rows can stay at two parts. If a default changes, this condition has to change with
      // it.
      if (d.catchUp != CatchUp::none || d.catchUpWithin != std::chrono::hours(24)) {
        text += "/" + std::string(catchUpText(d.catchUp)) + "/" + std::to_string(d.catchUpWithin.count());
      }
      return text;
    };
    EXPECT_EQ(got ? text(*got) : got.error().text(), c.expected) << c.expected;
    // Rows that expect an error are done once their message has been compared; there are no
    // options to pass on.
    if (!got) continue;
    // The order is fixed here as well: the metrics file, the time limit, the overlap rule, the
    // catch-up settings, then the fleet. The row that gives --catch-up-within first still expects
    // it last.
    EXPECT_EQ(daemonArguments(*got), c.passedOn) << c.expected;
    Expected<DaemonOptions> back = parseDaemonArguments(daemonArguments(*got));
    ASSERT_TRUE(back) << back.error().text();
    // Compares the settings as a whole with their own ==, so how much this covers depends on what
    // that operator compares.
    EXPECT_EQ(back->defaults, got->defaults);
  }
}

// The hooks' commands as given, their time limit, and the arguments that pass
// them on giving the same options back; the start line names none of them.
TEST(DaemonArguments, TheHooks) {
  // The commands are passed on word for word, quotes and characters beyond ASCII included, each as
  // a single argument however many spaces it holds. An empty command is refused as a missing
  // value, so an empty string in the options can stand for no hook.
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "failure|success|start|limit in seconds", or the error
    std::vector<std::string> passedOn;
  } cases[] = {
      {{}, "|||60", {}},
      {{"--on-failure", "curl.exe -fsS https://hc.example.com/ping/x/fail"},
       "curl.exe -fsS https://hc.example.com/ping/x/fail|||60",
       {"--on-failure", "curl.exe -fsS https://hc.example.com/ping/x/fail"}},
      {{"--on-start=ping start", "--on-success", "echo \"d\u00e9j\u00e0 \u2192 ok\"", "--hook-time-limit", "90s"},
       "|echo \"d\u00e9j\u00e0 \u2192 ok\"|ping start|90",
       {"--on-success", "echo \"d\u00e9j\u00e0 \u2192 ok\"", "--on-start", "ping start", "--hook-time-limit", "1m30s"}},
      {{"--hook-time-limit", "60s"}, "|||60", {}},
      {{"--on-failure", "a", "--on-failure", "b"}, "b|||60", {"--on-failure", "b"}},
      {{"--on-failure", "x", "--cluster", "http://a:2379", "--cluster-name", "jobs"},
       "x|||60",
       {"--on-failure", "x", "--cluster", "http://a:2379", "--cluster-name", "jobs"}},
      {{"--on-failure"}, "--on-failure: a value is needed", {}},
      {{"--on-success="}, "--on-success: a value is needed", {}},
      {{"--on-start", ""}, "--on-start: a value is needed", {}},
      {{"--hook-time-limit", "0s"}, "--hook-time-limit: a duration longer than zero, not '0s'", {}},
      {{"--hook-time-limit", "1 m"}, "--hook-time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '1 m'", {}},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    // Joins the three commands and the limit with '|', so no hooks and the default limit read
    // "|||60". The commands in the table hold no '|' themselves, which keeps the joined text
    // unambiguous.
    const auto text = [](const DaemonOptions& o) {
      return o.hooks.onFailure + "|" + o.hooks.onSuccess + "|" + o.hooks.onStart + "|" +
             std::to_string(o.hooks.timeLimit.count());
    };
    EXPECT_EQ(got ? text(*got) : got.error().text(), c.expected) << c.expected;
    if (!got) continue;
    // The order is failure, success, start, limit: the row that gives --on-start first expects it
    // after --on-success. Its 90s comes back as "1m30s", while a limit of 60s, the default, is not
    // passed on.
    EXPECT_EQ(daemonArguments(*got), c.passedOn) << c.expected;
    EXPECT_EQ(startLineOptions(*got), "") << c.expected;
    Expected<DaemonOptions> back = parseDaemonArguments(daemonArguments(*got));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->hooks, got->hooks);
  }
  EXPECT_NE(daemonUsage().find("--on-failure COMMAND"), std::string::npos);
  // The usage states the default limit, so changing that default means changing this text and the
  // "|||60" rows together.
  EXPECT_NE(daemonUsage().find("--hook-time-limit (60s)"), std::string::npos);
}

// The start line names the options every run follows as they are written,
// and nothing while they are the defaults.
TEST(DaemonArguments, TheStartLineNamesTheTasksDefaults) {
  struct Case {
    std::vector<std::string> args;
    // The leading space and the "with" belong to the expected text; with nothing to name, it is
    // empty rather than a bare "with".
    std::string said;
  } cases[] = {
      {{}, ""},
      {{"--overlap", "allow", "--metrics", "m.prom"}, ""},
      {{"--time-limit", "90m"}, " with --time-limit 1h30m0s"},
      {{"--overlap=replace"}, " with --overlap replace"},
      {{"--overlap", "skip", "--time-limit", "2h"}, " with --time-limit 2h0m0s --overlap skip"},
      {{"--catch-up", "none", "--catch-up-within", "1d"}, ""},
      {{"--catch-up", "once"}, " with --catch-up once"},
      {{"--catch-up-within", "6h"}, " with --catch-up-within 6h0m0s"},
      {{"--catch-up-within", "45m", "--catch-up", "once", "--time-limit", "1h"},
       " with --time-limit 1h0m0s --catch-up once --catch-up-within 45m0s"},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread", "on"}, ""},
      {{"--cluster", "http://a", "--cluster-name", "j", "--cluster-spread", "off", "--overlap", "skip"},
       " with --overlap skip --cluster-spread off"},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    ASSERT_TRUE(got) << got.error().text();
    // The wording is that of the arguments passed on, so 90m reads "1h30m0s", and the order is
    // fixed: time limit, overlap, catch-up, its bound, spread. A bound of 1d equals the default of
    // 24 hours and is not named, nor is the metrics file.
    EXPECT_EQ(startLineOptions(*got), c.said);
  }
}

// What the HTTP backends can reach is told at start, not at the first
// activation; a password never comes back in the message.
TEST(DaemonArguments, EtcdUrlsAndNames) {
  // A refused value is quoted in a form that stays on one line: a line break appears as \n and a
  // stray byte as \xE9. The same letter in proper UTF-8, \xC3\xA9, is taken in a node's name. The
  // ports tried lie on both sides of the limits: 1 and 65535 are taken, 0 and 65536 are not.
  struct Case {
    std::string option, value;
    std::string error;  // empty when the value is taken
  } cases[] = {
      {"--cluster", "http://127.0.0.1:2379", ""},
      {"--cluster", "https://etcd-1.example.com:2379/", ""},
      {"--cluster", "http://etcd", ""},
      {"--cluster", "https://[::1]:65535,http://10.0.0.2:1", ""},
      {"--cluster", "http://", "--cluster: etcd URLs with a host, not 'http://'"},
      {"--cluster", "http://:23790", "--cluster: etcd URLs with a host, not 'http://:23790'"},
      {"--cluster", "https://[]:2379", "--cluster: etcd URLs with a host, not 'https://[]:2379'"},
      {"--cluster", "http://etcd 1:2379", "--cluster: etcd URLs with a host, not 'http://etcd 1:2379'"},
      {"--cluster", "http://[::1:2379",
       "--cluster: etcd URLs with an IPv6 address closed by ']', not 'http://[::1:2379'"},
      {"--cluster", "http://[::1]2379", "--cluster: etcd URLs with a port after ':' only, not 'http://[::1]2379'"},
      {"--cluster", "http://a:0", "--cluster: etcd URLs with a port from 1 to 65535, not 'http://a:0'"},
      {"--cluster", "http://a:65536", "--cluster: etcd URLs with a port from 1 to 65535, not 'http://a:65536'"},
      {"--cluster", "http://a:", "--cluster: etcd URLs with a port from 1 to 65535, not 'http://a:'"},
      {"--cluster", "http://a:23x9", "--cluster: etcd URLs with a port from 1 to 65535, not 'http://a:23x9'"},
      {"--cluster", "http://a:2379,http://b:2379/prefix",
       "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not 'http://b:2379/prefix'"},
      {"--cluster", "http://a:2379//",
       "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not 'http://a:2379//'"},
      {"--cluster", "http://a:2379?x=1",
       "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not 'http://a:2379?x=1'"},
      {"--cluster", "http://a:2379/#top",
       "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not 'http://a:2379/#top'"},
      {"--cluster", "http://a:2379/\n2026/12/16 10:00:00 x",
       "--cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not "
       "'http://a:2379/\\n2026/12/16 10:00:00 x'"},
      {"--cluster", "ftp://a:2379", "--cluster: etcd URLs beginning with http:// or https://, not 'ftp://a:2379'"},
      {"--cluster", "http://user:s3cret@a:2379",
       "--cluster: etcd URLs without a user name or password (give them with --cluster-user and "
       "--cluster-password-file), not 'http://***@a:2379'"},
      // A password with '/', ',' or '@' in it is cut out whole all the same.
      {"--cluster", "http://a:2379,https://u:p/w,s@r@b:2379",
       "--cluster: etcd URLs without a user name or password (give them with --cluster-user and "
       "--cluster-password-file), not 'http://a:2379,https://***@***@b:2379'"},
      {"--node", "web 1", ""},
      {"--node", "\xC3\xA9t\xC3\xA9", ""},
      {"--node", "web1\n2026/12/16 10:00:00 Executing: x",
       "--node: a name in UTF-8 without control characters, not 'web1\\n2026/12/16 10:00:00 Executing: x'"},
      {"--node", "web\t1", "--node: a name in UTF-8 without control characters, not 'web\\t1'"},
      {"--node", "\x1B[31mweb", "--node: a name in UTF-8 without control characters, not '\\x1B[31mweb'"},
      {"--node", "caf\xE9", "--node: a name in UTF-8 without control characters, not 'caf\\xE9'"},
      {"--cluster-name", "jobs\r\n", "--cluster-name: a name in UTF-8 without control characters, not 'jobs\\r\\n'"},
      {"--cluster-user", "u\x7F", "--cluster-user: a name in UTF-8 without control characters, not 'u\\x7F'"},
  };
  for (const Case& c : cases) {
    // Builds a command line that is complete apart from the value under test, so that an error can
    // come from that value alone. In the --cluster-name row the name is given twice, with the
    // row's value second.
    std::vector<std::string> args = {"--cluster-name", "jobs", c.option, c.value};
    // The name and node options are refused without --cluster, and that message would hide the one
    // the row expects.
    if (c.option != "--cluster") args.insert(args.end(), {"--cluster", "http://a:2379"});
    // A user without a password file is refused as half of a pair, so the file is added to let the
    // user name itself be judged.
    if (c.option == "--cluster-user") args.insert(args.end(), {"--cluster-password-file", "pw"});
    Expected<DaemonOptions> got = parseDaemonArguments(args);
    EXPECT_EQ(got ? "" : got.error().text(), c.error) << c.value;
    if (!got) {
      // Checked apart from the exact text above, so that a leaked password is still reported as
      // such if the expected message is ever changed. The row whose password holds '/', ',' and
      // '@' relies on its exact text instead.
      EXPECT_EQ(got.error().text().find("s3cret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace orbilet
