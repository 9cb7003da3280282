#include "daemon/daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilet {
namespace {

TEST(DaemonArguments, TheMetricsFileAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // the metrics file, "help", or "error: ..."
  } cases[] = {
      {{}, ""},
      {{"--metrics", "m.prom"}, "m.prom"},
      {{"--metrics=C:\\metrics\\orbilet.prom"}, "C:\\metrics\\orbilet.prom"},
      {{"--metrics", "a", "--metrics", "b"}, "b"},
      {{"--help"}, "help"},
      {{"/?"}, "help"},
      {{"--metrics", "m.prom", "/?"}, "help"},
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
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    const std::string text = !got ? "error: " + got.error().text() : got->help ? "help" : got->metricsFile;
    EXPECT_EQ(text, c.expected) << (c.args.empty() ? "" : c.args[0]);
  }
}

// The fleet's options, what they need of each other, and the arguments that
// pass them on giving the same options back.
TEST(DaemonArguments, TheFleetsOptions) {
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
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    Expected<DaemonOptions> back = parseDaemonArguments(daemonArguments(*got));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->metricsFile, got->metricsFile);
    EXPECT_EQ(back->fleet.endpoints, got->fleet.endpoints);
    EXPECT_EQ(back->fleet.clusterName, got->fleet.clusterName);
    EXPECT_EQ(back->fleet.node, got->fleet.node);
    EXPECT_EQ(back->fleet.user, got->fleet.user);
    EXPECT_EQ(back->fleet.passwordFile, got->fleet.passwordFile);
    EXPECT_EQ(back->fleet.caFile, got->fleet.caFile);
    EXPECT_EQ(back->fleet.window, got->fleet.window);
    EXPECT_EQ(back->fleet.runWhenUnreachable, got->fleet.runWhenUnreachable);
  }
  Expected<DaemonOptions> full = parseDaemonArguments(cases[1].args);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->fleet.endpoints, (std::vector<std::string>{"http://a:2379", "https://b:2379"}));
  EXPECT_EQ(full->fleet.window, std::chrono::seconds(900));
  EXPECT_TRUE(full->fleet.runWhenUnreachable);
}

}  // namespace
}  // namespace orbilet
