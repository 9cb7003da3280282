#include "service/service_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbilet {
namespace {

// The settings of a parse, as one line, or its error.
std::string parsed(const std::vector<std::string>& args) {
  Expected<ServiceOptions> o = parseServiceArguments(args);
  if (!o) return "error: " + o.error().text();
  static const char* const actions[] = {"help", "install", "uninstall", "start", "stop", "status", "run"};
  return std::string(actions[static_cast<int>(o->action)]) + " name=" + o->name + " dir=" + o->dir +
         " size=" + std::to_string(o->logSize) + " files=" + std::to_string(o->logFiles) +
         (o->autoStart ? " auto" : " demand") + (o->secureFolder ? " secure" : "");
}

TEST(ServiceArguments, CommandsOptionsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"install"}, "install name=orbilet dir= size=10485760 files=8 auto"},
      {{"install", "--name", "jobs", "--dir", "C:\\My Jobs", "--log-size=65536", "--log-files", "1", "--start",
        "demand", "--secure-folder"},
       "install name=jobs dir=C:\\My Jobs size=65536 files=1 demand secure"},
      {{"status", "--name=x"}, "status name=x dir= size=10485760 files=8 auto"},
      {{"run", "--name", "n", "--dir", "D:\\a"}, "run name=n dir=D:\\a size=10485760 files=8 auto"},
      {{"--help"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{"stop", "--help"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{}, "error: a command is needed"},
      {{"restart"}, "error: unknown command 'restart'"},
      {{"start", "--dir", "x"}, "error: 'start' does not take '--dir'"},
      {{"install", "name"}, "error: 'install' does not take 'name'"},
      {{"install", "--name"}, "error: --name: a value is needed"},
      {{"install", "--name", ""}, "error: --name: a service name of 1 to 256 characters without '/' or '\\', not ''"},
      {{"install", "--name", "a\\b"},
       "error: --name: a service name of 1 to 256 characters without '/' or '\\', not 'a\\b'"},
      {{"install", "--log-size", "65535"}, "error: --log-size: a number of bytes of at least 65536, not '65535'"},
      {{"install", "--log-size", "10MB"}, "error: --log-size: a number of bytes of at least 65536, not '10MB'"},
      {{"install", "--log-files", "0"}, "error: --log-files: a number from 1 to 100, not '0'"},
      {{"install", "--log-files", "101"}, "error: --log-files: a number from 1 to 100, not '101'"},
      {{"install", "--start", "boot"}, "error: --start: auto or demand, not 'boot'"},
      {{"install", "--secure-folder=yes"}, "error: --secure-folder takes no value"},
      {{"run", "--name", "n"}, "error: run: --name and --dir are needed"},
      {{"run", "--dir", "d"}, "error: run: --name and --dir are needed"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " " + a;
    EXPECT_EQ(parsed(c.args), c.expected) << joined;
  }
}

// Splits a command line as the C run-time does for arguments after the
// program's name: blanks between arguments, double quotes grouping,
// backslashes literal except before a double quote (2n give n and the quote
// groups, 2n+1 give n and a literal quote). Written apart from the quoting.
std::vector<std::string> splitLikeTheCRuntime(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program's name: up to the closing quote, no escapes.
  if (line[0] == '"') {
    const std::size_t close = line.find('"', 1);
    out.push_back(line.substr(1, close - 1));
    i = close + 1;
  }
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    out.push_back(arg);
  }
  return out;
}

TEST(ServiceCommandLine, QuotesEveryPathSoThatItComesBackWhole) {
  ServiceOptions options;
  options.name = "orbilet jobs";
  options.dir = "C:\\My Jobs\\";
  options.logSize = 65536;
  options.logFiles = 3;
  const std::string program = "C:\\Program Files\\orbilet\\orbilet-service.exe";
  const std::string line = serviceCommandLine(program, options);
  EXPECT_EQ(line,
            "\"C:\\Program Files\\orbilet\\orbilet-service.exe\" run --name \"orbilet jobs\" --dir "
            "\"C:\\My Jobs\\\\\" --log-size 65536 --log-files 3");
  EXPECT_EQ(splitLikeTheCRuntime(line),
            (std::vector<std::string>{program, "run", "--name", "orbilet jobs", "--dir", "C:\\My Jobs\\",
                                      "--log-size", "65536", "--log-files", "3"}));
  // A path without blanks is quoted all the same.
  options.dir = "C:\\jobs";
  EXPECT_EQ(serviceCommandLine("C:\\orbilet\\orbilet-service.exe", options).substr(0, 34),
            "\"C:\\orbilet\\orbilet-service.exe\" r");
  // What the service reads back from it is what was installed.
  std::vector<std::string> back = splitLikeTheCRuntime(serviceCommandLine(program, options));
  back.erase(back.begin());
  Expected<ServiceOptions> read = parseServiceArguments(back);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, options.name);
  EXPECT_EQ(read->dir, options.dir);
  EXPECT_EQ(read->logSize, options.logSize);
  EXPECT_EQ(read->logFiles, options.logFiles);
}

}  // namespace
}  // namespace orbilet
