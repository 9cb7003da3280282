/*
 * Checks the service program's command line in both directions: arguments are parsed into
 * ServiceOptions, and options are written out as the line registered with the service manager. A
 * helper flattens a parse into one line of text, so that a table row can state settings or an
 * error alike. A second helper splits a line as the C run-time would, which lets the tests feed
 * the written line back to the parser and compare the settings. The splitter keeps the program's
 * name as the first element, and the tests erase it before parsing. The remaining tests cover
 * which registered lines count as this service's own, where its metrics file lies and which
 * folders are refused.
 */
#include "service/service_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orbilet {
namespace {

// The settings of a parse, as one line, or its error.
std::string parsed(const std::vector<std::string>& args) {
  // Name, folder, log size, file count and start kind are printed for a good parse; the rest
  // appears only where it differs from its default. A short expected line therefore also states
  // that those other settings were left alone. Hooks and notes are not printed, so they need
  // checks of their own.
  Expected<ServiceOptions> o = parseServiceArguments(args);
  if (!o) return "error: " + o.error().text();
  // Indexed by the number of the action, so the names have to stand in the order of the
  // enumerators. An action added there needs its name here too, or the index runs past the end.
  static const char* const actions[] = {"help", "version", "install", "uninstall", "start", "stop", "status", "run"};
  // Durations are printed as their count of seconds: a time limit of 4h reads limit=14400, and a
  // catch-up window of 6h reads within=21600.
  return std::string(actions[static_cast<int>(o->action)]) + " name=" + o->name + " dir=" + o->dir +
         " size=" + std::to_string(o->logSize) + " files=" + std::to_string(o->logFiles) +
         (o->autoStart ? " auto" : " demand") + (o->secureFolder ? " secure" : "") +
         (o->daemon.metricsFile.empty() ? "" : " metrics=" + o->daemon.metricsFile) +
         (o->daemon.fleet.endpoints.empty() ? "" : " cluster=" + o->daemon.fleet.clusterName) +
         (o->daemon.fleet.spread ? "" : " spread=off") +
         (o->daemon.defaults.timeLimit ? " limit=" + std::to_string(o->daemon.defaults.timeLimit->count()) : "") +
         (o->daemon.defaults.overlap == Overlap::allow ? ""
                                                       : " " + std::string(overlapText(o->daemon.defaults.overlap))) +
         (o->daemon.defaults.catchUp == CatchUp::none ? "" : " catch-up") +
         (o->daemon.defaults.catchUpWithin == std::chrono::hours(24)
              ? ""
              : " within=" + std::to_string(o->daemon.defaults.catchUpWithin.count()));
}

// The arguments are given already split and without the program's name, so quoting plays no part
// here. Both spellings of an option, `--name x` and `--name=x`, are covered. The limits are tried
// from both sides: 65536 bytes pass and 65535 do not, 1 log file passes while 0 and 101 do not. A
// request for help sets aside what came before it: `install --name jobs /?` prints the default
// name, orbilet.
TEST(ServiceArguments, CommandsOptionsAndTheirErrors) {
  struct Case {
    std::vector<std::string> args;
    // Either the settings as printed by the helper above or "error: " and the full message, so a
    // change to a message's wording has to be made here as well.
    std::string expected;
  } cases[] = {
      {{"install"}, "install name=orbilet dir= size=10485760 files=8 auto"},
      {{"install", "--name", "jobs", "--dir", "C:\\My Jobs", "--log-size=65536", "--log-files", "1", "--start",
        "demand", "--secure-folder"},
       "install name=jobs dir=C:\\My Jobs size=65536 files=1 demand secure"},
      {{"status", "--name=x"}, "status name=x dir= size=10485760 files=8 auto"},
      {{"run", "--name", "n", "--dir", "D:\\a"}, "run name=n dir=D:\\a size=10485760 files=8 auto"},
      {{"install", "--metrics", "m\\o.prom"}, "install name=orbilet dir= size=10485760 files=8 auto metrics=m\\o.prom"},
      {{"run", "--name", "n", "--dir", "d", "--metrics=C:\\m.prom"},
       "run name=n dir=d size=10485760 files=8 auto metrics=C:\\m.prom"},
      {{"install", "--metrics="}, "error: --metrics: a value is needed"},
      {{"install", "--cluster", "http://e:2379", "--cluster-name", "jobs"},
       "install name=orbilet dir= size=10485760 files=8 auto cluster=jobs"},
      {{"install", "--cluster", "http://e:2379"}, "error: --cluster needs --cluster-name"},
      {{"install", "--cluster", "http://e:2379", "--cluster-name", "jobs", "--cluster-spread", "off"},
       "install name=orbilet dir= size=10485760 files=8 auto cluster=jobs spread=off"},
      {{"run", "--name", "n", "--dir", "d", "--cluster", "http://e:2379", "--cluster-name", "jobs",
        "--cluster-spread=on"},
       "run name=n dir=d size=10485760 files=8 auto cluster=jobs"},
      // What the daemon would refuse at its start is refused at install, in
      // its words.
      {{"install", "--cluster", "http://e:2379/v3", "--cluster-name", "jobs"},
       "error: --cluster: etcd URLs without a path, a query or a fragment (a last '/' aside), not "
       "'http://e:2379/v3'"},
      {{"install", "--cluster", "http://root:pw@e:2379", "--cluster-name", "jobs"},
       "error: --cluster: etcd URLs without a user name or password (give them with --cluster-user and "
       "--cluster-password-file), not 'http://***@e:2379'"},
      {{"install", "--time-limit", "4h", "--overlap=skip"},
       "install name=orbilet dir= size=10485760 files=8 auto limit=14400 skip"},
      {{"run", "--name", "n", "--dir", "d", "--overlap", "replace"},
       "run name=n dir=d size=10485760 files=8 auto replace"},
      {{"install", "--time-limit", "4 hours"},
       "error: --time-limit: a duration such as 90s, 45m, 2h, 3d or 1h30m, not '4 hours'"},
      {{"install", "--overlap", "replace", "--cluster", "http://e:2379", "--cluster-name", "jobs"},
       "error: --overlap replace does not go with --cluster: one machine cannot end a run that another started"},
      {{"stop", "--overlap", "skip"}, "error: 'stop' does not take '--overlap'"},
      {{"install", "--catch-up", "once", "--catch-up-within=6h"},
       "install name=orbilet dir= size=10485760 files=8 auto catch-up within=21600"},
      {{"run", "--name", "n", "--dir", "d", "--catch-up=once", "--cluster", "http://e:2379", "--cluster-name", "jobs"},
       "run name=n dir=d size=10485760 files=8 auto cluster=jobs catch-up"},
      {{"install", "--catch-up", "always"}, "error: --catch-up: none or once, not 'always'"},
      {{"install", "--catch-up-within", "0s"}, "error: --catch-up-within: a duration longer than zero, not '0s'"},
      {{"start", "--catch-up", "once"}, "error: 'start' does not take '--catch-up'"},
      {{"status", "--cluster", "http://e:2379"}, "error: 'status' does not take '--cluster'"},
      {{"status", "--metrics", "x"}, "error: 'status' does not take '--metrics'"},
      {{"install", "--metrics", "C:\\%TEMP%\\m.prom"},
       "error: --metrics: a value without '%' (the service manager expands %NAME% in a service's command "
       "line), not 'C:\\%TEMP%\\m.prom'"},
      // A hook is a daemon's option like the others; a variable in it is for
      // a script to read, since the service manager would expand it here.
      {{"status", "--on-failure", "x"}, "error: 'status' does not take '--on-failure'"},
      {{"install", "--on-failure", "echo %ORBILET_REASON%"},
       "error: --on-failure: a value without '%' (the service manager expands %NAME% in a service's command "
       "line), not 'echo %ORBILET_REASON%'"},
      {{"install", "--hook-time-limit", "0s"}, "error: --hook-time-limit: a duration longer than zero, not '0s'"},
      {{"--help"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{"stop", "--help"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{"/?"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{"install", "--name", "jobs", "/?"}, "help name=orbilet dir= size=10485760 files=8 auto"},
      {{"--version"}, "version name=orbilet dir= size=10485760 files=8 auto"},
      {{"status", "--version"}, "error: 'status' does not take '--version'"},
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
      // The service manager would expand %OS% in the installed command line.
      {{"install", "--name", "a%OS%b"},
       "error: --name: a service name without '%' (the service manager expands %NAME% in a service's command "
       "line), not 'a%OS%b'"},
      {{"install", "--dir=C:\\x\\a%OS%b"},
       "error: --dir: a folder without '%' (the service manager expands %NAME% in a service's command line), "
       "not 'C:\\x\\a%OS%b'"},
      // A name is only looked up by the other commands: one installed before
      // can still be stopped and removed.
      {{"uninstall", "--name", "a%b"}, "uninstall name=a%b dir= size=10485760 files=8 auto"},
  };
  for (const Case& c : cases) {
    // Serves the failure message only. Each argument gets a blank in front, so an empty argument
    // shows as two blanks in a row or one at the end.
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
    // Both quotes are dropped and i is set just behind the closing one. Backslashes in the
    // program's path are copied as they are, even one right before the quote. A line that does not
    // open with a quote skips this step, and its program name is split like an ordinary argument.
    const std::size_t close = line.find('"', 1);
    out.push_back(line.substr(1, close - 1));
    i = close + 1;
  }
  // One pass per argument. Blanks are skipped before the test for the end, so blanks at the end of
  // the line do not add an empty argument.
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    // Belongs to one argument and can change several times within it, since quotes may open and
    // close in the middle, as in `--dir="C:\My Jobs"`.
    bool quoted = false;
    // A blank ends the argument only outside quotes. Inside an open quote the loop runs on, to the
    // end of the line if no closing quote comes.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // The backslashes are counted before anything is written, because their meaning depends on
      // whether a double quote follows the run.
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        // Integer division covers both cases: two backslashes before a quote give one, three give
        // one as well, and a single one gives none. The remainder then decides whether the quote
        // is text or grouping.
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg += '"';
        } else {
          // The quote itself is not copied. Two in a row, `""`, switch grouping on and off again
          // and leave the argument empty.
          quoted = !quoted;
        }
        // The quote is consumed in either case; otherwise the next round would read it again
        // without its backslashes.
        ++i;
      } else {
        // No quote follows, so the backslashes are plain text and the full run is kept: `C:\\x`
        // stays as written.
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    // Added even when empty, so that `""` counts as an argument and those after it keep their
    // places.
    out.push_back(arg);
  }
  return out;
}

// What cmd's completion writes for a folder, `--dir "C:\jobs\"`, reaches
// the program as `C:\jobs"`: the backslash keeps the closing quote. The
// command lines here are read as the C run-time reads them.
TEST(ServiceArguments, AFolderWhoseClosingQuoteWasKept) {
  // In `--dir "C:\" --name jobs` the backslash turns the closing quote into text, so the group
  // stays open and the folder becomes `C:" --name jobs`. The parser repairs a kept quote only
  // where it ends the argument, by taking a backslash in its place and leaving a note. With more
  // text behind the quote it refuses the folder.
  struct Case {
    std::string typed;     // what follows the program's name
    std::string expected;  // the settings, or the error
    // Empty for a refused line and for one that needed no repair.
    std::vector<std::string> notes;
  } cases[] = {
      {"install --dir \"C:\\jobs\\\"",
       "install name=orbilet dir=C:\\jobs\\ size=10485760 files=8 auto",
       {"--dir C:\\jobs\": taken as C:\\jobs\\ (a backslash before the closing quote keeps the quote in the "
        "argument)"}},
      {"install --dir \"C:\\\" --name jobs",
       "error: --dir: a folder cannot hold a double quote, and 'C:\" --name jobs' does: a backslash before the "
       "closing quote keeps the quote, and what follows joins the folder; write \"C:\" or \"C:\\\\\"",
       {}},
      {"install --name jobs --dir \"C:\\My Jobs\\\"",
       "install name=jobs dir=C:\\My Jobs\\ size=10485760 files=8 auto",
       {"--dir C:\\My Jobs\": taken as C:\\My Jobs\\ (a backslash before the closing quote keeps the quote in the "
        "argument)"}},
      {"install --dir \"C:\\My Jobs\\\" --start demand",
       "error: --dir: a folder cannot hold a double quote, and 'C:\\My Jobs\" --start demand' does: a backslash "
       "before the closing quote keeps the quote, and what follows joins the folder; write \"C:\\My Jobs\" or "
       "\"C:\\My Jobs\\\\\"",
       {}},
      // Written as the run-time wants it: nothing to take.
      {"install --dir \"C:\\jobs\\\\\"", "install name=orbilet dir=C:\\jobs\\ size=10485760 files=8 auto", {}},
      {"install --dir C:\\jobs\\", "install name=orbilet dir=C:\\jobs\\ size=10485760 files=8 auto", {}},
      {"install --dir=\"C:\\jobs\\\"",
       "install name=orbilet dir=C:\\jobs\\ size=10485760 files=8 auto",
       {"--dir C:\\jobs\": taken as C:\\jobs\\ (a backslash before the closing quote keeps the quote in the "
        "argument)"}},
  };
  for (const Case& c : cases) {
    // The splitter reads the first item by the rules for a program's name, so one has to stand in
    // front of the typed text. It is erased again because the parser expects the command first.
    std::vector<std::string> args = splitLikeTheCRuntime("\"C:\\orbilet\\orbilet-service.exe\" " + c.typed);
    args.erase(args.begin());
    EXPECT_EQ(parsed(args), c.expected) << c.typed;
    // Parsed a second time because the one-line text does not show the notes.
    Expected<ServiceOptions> options = parseServiceArguments(args);
    // A refused parse has no options to ask, so an empty list stands in for its notes.
    EXPECT_EQ(options ? options->notes : std::vector<std::string>{}, c.notes) << c.typed;
  }
}

// Builds the line, splits it with the separate splitter above and parses the result, so an error
// in quoting shows as a setting that changed on the way. The round trip is made three times with
// ever more options set: first the basic ones, then metrics, cluster and run defaults, then the
// hooks.
TEST(ServiceCommandLine, QuotesEveryPathSoThatItComesBackWhole) {
  ServiceOptions options;
  options.name = "orbilet jobs";
  // The backslash at the end is the hard case: written once before the closing quote it would keep
  // that quote in the argument. The line therefore has to double it, `"C:\My Jobs\\"`, which
  // splits back to one.
  options.dir = "C:\\My Jobs\\";
  // This and the number of log files differ from the defaults of 10485760 and 8, so a value lost
  // on the way cannot pass as the one that was set.
  options.logSize = 65536;
  options.logFiles = 3;
  const std::string program = "C:\\Program Files\\orbilet\\orbilet-service.exe";
  const std::string line = serviceCommandLine(program, options);
  EXPECT_EQ(line, "\"C:\\Program Files\\orbilet\\orbilet-service.exe\" run --name \"orbilet jobs\" --dir "
                  "\"C:\\My Jobs\\\\\" --log-size 65536 --log-files 3");
  EXPECT_EQ(splitLikeTheCRuntime(line),
            (std::vector<std::string>{program, "run", "--name", "orbilet jobs", "--dir", "C:\\My Jobs\\", "--log-size",
                                      "65536", "--log-files", "3"}));
  // A path without blanks is quoted all the same.
  options.dir = "C:\\jobs";
  // The path has 30 characters, and two quotes, a blank and the r of `run` make 34. The part
  // compared ends there, so it checks the quotes and not the options.
  EXPECT_EQ(serviceCommandLine("C:\\orbilet\\orbilet-service.exe", options).substr(0, 34),
            "\"C:\\orbilet\\orbilet-service.exe\" r");
  // What the service reads back from it is what was installed.
  std::vector<std::string> back = splitLikeTheCRuntime(serviceCommandLine(program, options));
  back.erase(back.begin());
  Expected<ServiceOptions> read = parseServiceArguments(back);
  // Stops the test here on a refused line, since the checks below read through the result.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->name, options.name);
  EXPECT_EQ(read->dir, options.dir);
  EXPECT_EQ(read->logSize, options.logSize);
  EXPECT_EQ(read->logFiles, options.logFiles);
  // No metrics option was written, so none may be read back.
  EXPECT_EQ(read->daemon.metricsFile, "");
  // The metrics file only when there is one, and whole however it is spelt.
  options.daemon.metricsFile = "C:\\Program Files\\metrics\\orbilet \"x\".prom";
  // Two endpoints, so that the comparison further down covers a list and its order, not just a
  // single URL.
  options.daemon.fleet.endpoints = {"http://etcd1:2379", "https://etcd2:2379"};
  // The parser refuses --cluster without --cluster-name, so without this name the line could not
  // be read back.
  options.daemon.fleet.clusterName = "jobs";
  options.daemon.fleet.user = "orbilet";
  options.daemon.fleet.passwordFile = "C:\\secrets\\etcd password.txt";
  // A fleet takes a time limit, and no overlap rule but allow yet.
  options.daemon.defaults = {std::chrono::seconds(4 * 3600 + 30), Overlap::allow, CatchUp::once,
                             std::chrono::seconds(3 * 3600)};
  // 14430 seconds are written as 4h0m30s, with the zero minutes kept, and three hours as 3h0m0s.
  // The time limit is followed directly by the catch-up rule, so the overlap rule allow is not
  // written between them. The blanks at both ends of the text make sure that whole options are
  // matched.
  EXPECT_NE(
      serviceCommandLine(program, options).find(" --time-limit 4h0m30s --catch-up once --catch-up-within 3h0m0s "),
      std::string::npos);
  back = splitLikeTheCRuntime(serviceCommandLine(program, options));
  back.erase(back.begin());
  read = parseServiceArguments(back);
  ASSERT_TRUE(read);
  // Compares the run defaults as a whole: time limit, overlap rule, catch-up rule and its window.
  EXPECT_EQ(read->daemon.defaults, options.daemon.defaults);
  // This path holds blanks and double quotes, so it comes back only if the quotes inside were
  // escaped as well as the whole being quoted.
  EXPECT_EQ(read->daemon.metricsFile, options.daemon.metricsFile);
  EXPECT_EQ(read->daemon.fleet.endpoints, options.daemon.fleet.endpoints);
  EXPECT_EQ(read->daemon.fleet.passwordFile, options.daemon.fleet.passwordFile);
  // The hooks come back whole, quotes, blanks and text beyond ASCII in them.
  options.daemon.hooks = {"powershell.exe -NoProfile -File \"C:\\My Scripts\\mail failure.ps1\"",
                          "curl.exe -fsS -m 10 --retry 3 https://hc.example.com/ping/caf\xC3\xA9", "echo \"\"",
                          std::chrono::seconds(90)};
  back = splitLikeTheCRuntime(serviceCommandLine(program, options));
  back.erase(back.begin());
  read = parseServiceArguments(back);
  ASSERT_TRUE(read);
  // Covers the three commands and their time limit of 90 seconds in one comparison. `echo ""` is
  // the tight case, with two quotes side by side right before the end of the argument.
  EXPECT_EQ(read->daemon.hooks, options.daemon.hooks);
  EXPECT_NE(serviceUsage().find("[--on-failure COMMAND] [--on-success COMMAND] [--on-start COMMAND]"),
            std::string::npos);
}

// A line counts as the service's own when its program is the one asked about or has the file name
// orbilet-service.exe, in upper or lower case, and its arguments parse as `run` with a name and a
// folder. Both halves are needed: `status --name a` fails on the command, svchost.exe on the
// program.
TEST(ServiceCommandLine, OnlyTheRunOfOrbiletServiceIsOurs) {
  const std::string own = "C:\\Program Files\\orbilet\\orbilet-service.exe";
  ServiceOptions installed;
  installed.name = "orbilet jobs";
  installed.dir = "C:\\My Jobs\\";
  struct Case {
    std::string line;
    // The path of the program that asks. The jobs.exe line appears twice, once with this set to
    // its own path and once not, and only the first is accepted.
    std::string ownProgram;
    bool ours;
  } cases[] = {
      {serviceCommandLine(own, installed), own, true},
      // Another copy of the program, or this one renamed.
      {"\"D:\\Other Copy\\ORBILET-SERVICE.EXE\" run --name a --dir D:\\a", own, true},
      {"\"C:\\tools\\jobs.exe\" run --name a --dir D:\\a", "C:\\tools\\jobs.exe", true},
      {"C:\\orbilet\\orbilet-service.exe run --name=a --dir=D:\\a --log-files 2", own, true},
      {"\"C:\\orbilet\\orbilet-service.exe\" \"run\" --name \"a b\" --dir \"D:\\a b\\\\\"", own, true},
      // Other programs, and other commands of this one.
      {"C:\\Windows\\System32\\svchost.exe -k netsvcs -p", own, false},
      {"\"C:\\tools\\jobs.exe\" run --name a --dir D:\\a", own, false},
      {"\"C:\\orbilet\\orbilet-service.exe.bak\" run --name a --dir D:\\a", own, false},
      {"C:\\Windows\\System32\\cmd.exe /c C:\\orbilet\\orbilet-service.exe run --name a --dir D:\\a", own, false},
      {"\"C:\\orbilet\\orbilet-service.exe\" status --name a", own, false},
      {"\"C:\\orbilet\\orbilet-service.exe\" run --name a", own, false},
      {"\"C:\\orbilet\\orbilet-service.exe\" \"run --name a --dir D:\\a\"", own, false},
      {"\"C:\\orbilet\\orbilet-service.exe run --name a --dir D:\\a", own, false},
      {"", own, false},
  };
  // Two refused rows turn on quotes alone. With the arguments in one pair of quotes there is a
  // single argument, `run --name a --dir D:\a`, which is no command. With the closing quote
  // missing, the rest of the line belongs to the program's name.
  for (const Case& c : cases) EXPECT_EQ(isServiceRunCommandLine(c.line, c.ownProgram), c.ours) << c.line;
}

// The metrics file that uninstall removes is the one the service writes from
// its folder, however the registered command line names it.
TEST(ServiceCommandLine, TheMetricsFileAsTheServiceFindsItFromItsFolder) {
  // A path with a drive and a slash, or with a host and share, is kept as registered. A bare
  // relative one is joined to the folder with a single backslash, and `..` is left in place. One
  // that starts with a single backslash takes only the folder's drive or share. `D:orbilet.prom`
  // lands in the folder when that is on the same drive, whatever the letter's case, and in the
  // root of its own drive otherwise.
  struct Case {
    std::string dir;
    std::string metrics;  // as registered
    std::string removed;
  } cases[] = {
      {"C:\\jobs", "C:\\metrics\\orbilet.prom", "C:\\metrics\\orbilet.prom"},
      {"C:\\jobs", "d:/metrics/orbilet.prom", "d:/metrics/orbilet.prom"},
      {"C:\\jobs", "\\\\host\\share\\orbilet.prom", "\\\\host\\share\\orbilet.prom"},
      {"C:\\My Jobs", "orbilet.prom", "C:\\My Jobs\\orbilet.prom"},
      {"C:\\jobs\\", "sub\\orbilet.prom", "C:\\jobs\\sub\\orbilet.prom"},
      {"C:\\", "orbilet.prom", "C:\\orbilet.prom"},
      {"C:\\jobs", "..\\orbilet.prom", "C:\\jobs\\..\\orbilet.prom"},
      {"D:\\jobs", "\\metrics\\orbilet.prom", "D:\\metrics\\orbilet.prom"},
      {"\\\\host\\share\\jobs", "\\orbilet.prom", "\\\\host\\share\\orbilet.prom"},
      {"\\\\host\\share\\jobs", "orbilet.prom", "\\\\host\\share\\jobs\\orbilet.prom"},
      {"d:\\jobs", "D:orbilet.prom", "d:\\jobs\\orbilet.prom"},
      {"C:\\jobs", "E:orbilet.prom", "E:\\orbilet.prom"},
      {"C:\\jobs", "", ""},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so nothing carries over from the row before. An empty metrics
    // setting has to give an empty path and not the folder itself, as uninstall removes what is
    // named here.
    ServiceOptions registered;
    registered.dir = c.dir;
    registered.daemon.metricsFile = c.metrics;
    EXPECT_EQ(serviceMetricsFile(registered), c.removed) << c.dir << " " << c.metrics;
  }
  // From the registered command line, as uninstall reads it.
  const std::optional<ServiceOptions> read =
      serviceRunOptions("\"C:\\orbilet\\orbilet-service.exe\" run --name a --dir \"D:\\My Jobs\" --metrics m.prom",
                        "x.exe");
  // The program asked about is x.exe, so the line is recognised by its file name and not by its
  // path.
  ASSERT_TRUE(read);
  EXPECT_EQ(serviceMetricsFile(*read), "D:\\My Jobs\\m.prom");
  // The file name matches here too, but the command is not `run`, so there are no options to
  // return.
  EXPECT_FALSE(serviceRunOptions("\"C:\\orbilet\\orbilet-service.exe\" status --name a", "x.exe"));
}

TEST(ServiceFolder, NoPercentAndShortEnoughForTheInterpreterAndTheServicesFiles) {
  // Gives "C:\" followed by the letter repeated, so the path is three units longer than the
  // repeated part. The letter is a string because one character may take several bytes in UTF-8.
  const auto folder = [](int letters, const std::string& letter) {
    std::string path = "C:\\";
    for (int i = 0; i < letters; ++i) path += letter;
    return path;
  };
  struct Case {
    std::string dir;
    // Decides the longest file name that has to fit, since the last rotated log has the number one
    // below the count. With 100 files that is orbilet.99.log, 14 characters, and 244 + 1 + 14 make
    // 259. With a single file orbilet.lock has 12, and 246 + 1 + 12 make 259 again. A backslash at
    // the folder's end serves as the separator, so 242 letters still pass with one added.
    int logFiles;
    // Empty when the folder is accepted. The folder of 128 emoji has 3 + 2 * 128 = 259 units, over
    // both limits, and the one for the command interpreter is what gets reported.
    std::string expected;
  } cases[] = {
      {"C:\\", 8, ""},
      // The longest with 8 log files: "C:\" and 242 letters, then
      // "\orbilet.7.log", make 259.
      {folder(242, "a"), 8, ""},
      {folder(242, "a") + "\\", 8, ""},
      {folder(243, "a"), 8,
       "--dir: Windows cannot open orbilet.7.log in a folder whose path is over 245 characters, and this one has "
       "246: " +
           folder(243, "a")},
      {folder(241, "a"), 100, ""},
      {folder(242, "a"), 100,
       "--dir: Windows cannot open orbilet.99.log in a folder whose path is over 244 characters, and this one has "
       "245: " +
           folder(242, "a")},
      // One log file: "orbilet.lock" is the longest name.
      {folder(243, "a"), 1, ""},
      {folder(244, "a"), 1,
       "--dir: Windows cannot open orbilet.lock in a folder whose path is over 246 characters, and this one has "
       "247: " +
           folder(244, "a")},
      // Counted in UTF-16 units, not in bytes: U+00E9 is one unit of two
      // bytes, U+1F600 two units of four.
      {folder(242, "\xc3\xa9"), 8, ""},
      {folder(128, "\xf0\x9f\x98\x80"), 8,
       "--dir: the command interpreter cannot start in a folder whose path is over 258 characters, and this one "
       "has 259: " +
           folder(128, "\xf0\x9f\x98\x80")},
      {"C:\\x\\a%OS%b", 8,
       "--dir: a folder without '%' (the service manager expands %NAME% in a service's command line), not "
       "'C:\\x\\a%OS%b'"},
  };
  for (const Case& c : cases) {
    const Status refused = checkServiceFolder(c.dir, c.logFiles);
    // Acceptance is turned into an empty text so that one comparison covers both outcomes. The '%'
    // row expects the same words as the parser gives for --dir.
    EXPECT_EQ(refused.ok() ? "" : refused.error().text(), c.expected)
        << c.dir.size() << " bytes, " << c.logFiles << " files";
  }
}

}  // namespace
}  // namespace orbilet
