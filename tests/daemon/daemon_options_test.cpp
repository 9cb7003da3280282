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
      {{"--metrics"}, "error: --metrics: a file name is needed"},
      {{"--metrics="}, "error: --metrics: a file name is needed"},
      {{"--cluster", "x"}, "error: unknown option '--cluster'"},
      {{"orbilet.ini"}, "error: unknown option 'orbilet.ini'"},
  };
  for (const Case& c : cases) {
    Expected<DaemonOptions> got = parseDaemonArguments(c.args);
    const std::string text = !got ? "error: " + got.error().text() : got->help ? "help" : got->metricsFile;
    EXPECT_EQ(text, c.expected) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
}  // namespace orbilet
