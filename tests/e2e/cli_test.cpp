// The built binary as a user meets it: help, usage block, option errors and both forms of the
// announcement, compared byte for byte with their streams and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "options/flags.h"
#include "support/fakeDnsServer.h"
#include "support/process.h"

namespace zonetrial::testing {
namespace {

// The option list itself is pinned byte for byte by the options tests; here it must reach
// standard error whole, after the right heading.
const std::string optionList = options::optionList();

std::string helpText() {
  return "Usage of " + zonetrialPath() + ":\n" + optionList;
}

// The warm-up name comes from the hosts file, so a run with -count 0 sends nothing at all.
sandboxFiles warmUpFromHosts() {
  sandboxFiles files;
  files.hosts += "192.0.2.80 www.google.com\n";
  return files;
}

TEST(CommandLine, HelpUsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, helpText(), 0},
      {{"--help", "192.0.2.1"}, helpText(), 0},
      {{},
       "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList,
       1},
      {{"-fast", "--"},
       "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList,
       1},
      {{"-count", "abc", "1.2.3.4"},
       "invalid value \"abc\" for flag -count: parse error\n" + helpText(),
       2},
      {{"-count", "9223372036854775808", "192.0.2.1"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range\n" + helpText(),
       2},
      {{"-fast=yes", "192.0.2.1"},
       "invalid boolean value \"yes\" for -fast: parse error\n" + helpText(),
       2},
      {{"--bogus=3"}, "flag provided but not defined: -bogus\n" + helpText(), 2},
      {{"-delay"}, "flag needs an argument: -delay\n" + helpText(), 2},
      // A count the run cannot take is an option error too, before anything is printed.
      {{"-count", "-5", "192.0.2.1"},
       "invalid value \"-5\" for flag -count: must be 0 or more\n" + helpText(),
       2},
      {{"-count", "-5"},
       "invalid value \"-5\" for flag -count: must be 0 or more\n" + helpText(),
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(no words)" : c.args[0]);
    std::vector<std::string> args = {zonetrialPath()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    programRun run = runZonetrial(args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, c.status);
  }
}

TEST(CommandLine, RefusesACountBeyondMemoryAtOnce) {
  programRun run = runZonetrial({zonetrialPath(), "-count", "9223372036854775807", "192.0.2.1"});
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string head =
      "invalid value \"9223372036854775807\" for flag -count: too many names: they would need "
      "73 EB of memory, and ";
  EXPECT_EQ(run.err.substr(0, head.size()), head);
  EXPECT_NE(run.err.find(" is available\nUsage of "), std::string::npos);
  EXPECT_LT(run.seconds, 5);
}

TEST(CommandLine, AnnouncementFormsAndARunWithoutNames) {
  struct Case {
    std::vector<std::string> options;
    std::string tail;
  };
  const Case cases[] = {
      {{"-delay", "1500ms"}, "(max delay: 1.5s, interleaved)"},
      {{}, "(max delay: 50ms, interleaved)"},
      {{"-fast", "-delay", "2s"}, "(fast mode, no delay, interleaved)"},
      {{"-delay", "0"}, "(fast mode, no delay, interleaved)"},
      {{"-delay", "-1s"}, "(fast mode, no delay, interleaved)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    std::vector<std::string> args = {zonetrialPath()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {"-count", "0", "127.0.0.1"});
    programRun run = runZonetrial(args, warmUpFromHosts());
    EXPECT_EQ(run.out,
              "Testing 1 server(s) with 0 unique random subdomain queries each against github.io " +
                  c.tail +
                  "\n\n"
                  "Warming up DNS servers...\n"
                  "Warm-up complete.\n\n"
                  "\n"
                  "\n\n--- Results (fastest first) ---\n"
                  "1. 127.0.0.1: no successful queries\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }

  programRun repeated =
      runZonetrial({zonetrialPath(), "-fast", "-domain", "example.test", "-count", "0", "a", "a"},
                   warmUpFromHosts());
  EXPECT_EQ(repeated.out.substr(0, repeated.out.find('\n')),
            "Testing 2 server(s) with 0 unique random subdomain queries each against "
            "example.test (fast mode, no delay, interleaved)");
  EXPECT_EQ(repeated.status, 0);
}

// A server given by name is found through the system's resolver (here the hosts file) and
// then asked directly; its text is what the listing shows.
TEST(CommandLine, AServerNamedByHostName) {
  auto server = startFakeDnsServer("127.55.0.2", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  sandboxFiles files = warmUpFromHosts();
  files.hosts += "127.55.0.2 fakedns.test\n";
  programRun run = runZonetrial(
      {zonetrialPath(), "-fast", "-domain", "named.test", "-count", "2", "fakedns.test"}, files);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("\n1. fakedns.test: "), std::string::npos) << run.out;
  // The warm-up name comes from the hosts file; two names, each an A and an AAAA question.
  std::vector<receivedQuery> queries = server->received();
  ASSERT_EQ(queries.size(), 4u);
  for (const receivedQuery& query : queries) {
    EXPECT_EQ(query.name.size(), std::string("12345678.named.test.").size()) << query.name;
  }
}

// One loopback lookup takes far less than a millisecond; it is still an answer with an
// average, never "no successful queries".
TEST(CommandLine, ASingleFastAnswerIsListedWithItsAverage) {
  auto server = startFakeDnsServer("127.55.0.3", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  programRun run =
      runZonetrial({zonetrialPath(), "-fast", "-domain", "one.test", "-count", "1", "127.55.0.3"},
                   warmUpFromHosts());
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  const std::string heading = "\n--- Results (fastest first) ---\n";
  auto rows = run.out.find(heading);
  ASSERT_NE(rows, std::string::npos) << run.out;
  EXPECT_TRUE(
      std::regex_match(run.out.substr(rows + heading.size()),
                       std::regex("1\\. 127\\.55\\.0\\.3: [0-9]+\\.[0-9]{2} ms \\(fastest\\)\n")))
      << run.out;
  EXPECT_EQ(server->received().size(), 2u);
}

// A reader that has gone away makes every write fail; the run still ends normally.
TEST(CommandLine, OutlivesAClosedPipe) {
  auto server = startFakeDnsServer("127.55.0.1", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    int devNull = ::open("/dev/null", O_WRONLY);
    ::dup2(devNull, 2);
    std::string path = zonetrialPath();
    ::execl(path.c_str(), path.c_str(), "-fast", "-domain", "pipe.test", "-count", "3",
            "127.55.0.1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Warm-up plus three names, each an A and an AAAA question.
  EXPECT_EQ(server->received().size(), 8u);
}

}  // namespace
}  // namespace zonetrial::testing
