// The built binary as a user meets it: help, usage block, option errors and both forms of the
// announcement, compared byte for byte with their streams and exit statuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "options/flags.h"
#include "support/fakeDnsServer.h"
#include "support/process.h"
#include "support/textMatch.h"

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

// The runs that end before they send name this loopback address, where nothing listens: one that
// sent by mistake would still reach nothing off this machine.
const std::string unsentServer = "127.55.0.9";

TEST(CommandLine, HelpUsageAndOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {{"-h"}, helpText(), 0},
      {{"--help", unsentServer}, helpText(), 0},
      {{},
       "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList,
       1},
      {{"-fast", "--"},
       "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList,
       1},
      // A base domain that could not be sent is no matter until there is a server to send to.
      {{"-domain", "a..b"},
       "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList,
       1},
      {{"-count", "abc", unsentServer},
       "invalid value \"abc\" for flag -count: parse error\n" + helpText(),
       2},
      {{"-count", "9223372036854775808", unsentServer},
       "invalid value \"9223372036854775808\" for flag -count: value out of range\n" + helpText(),
       2},
      {{"-fast=yes", unsentServer},
       "invalid boolean value \"yes\" for -fast: parse error\n" + helpText(),
       2},
      {{"--bogus=3"}, "flag provided but not defined: -bogus\n" + helpText(), 2},
      {{"-delay"}, "flag needs an argument: -delay\n" + helpText(), 2},
      // A count the run cannot take is an option error too, before anything is printed.
      {{"-count", "-5", unsentServer},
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
  programRun run = runZonetrial({zonetrialPath(), "-count", "9223372036854775807", unsentServer});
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

// A base under which no name can be sent would rank lookups that never happened: with names
// to look up it is an option error, before anything is printed or sent.
TEST(CommandLine, RefusesABaseDomainUnderWhichNothingIsSent) {
  auto server = startFakeDnsServer("127.55.0.4", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  const std::string invalid = "not a valid domain name";
  const std::string onion = "names under .onion are never sent";
  struct Case {
    std::string domain;
    std::string quoted;
    std::string reason;
  };
  const Case cases[] = {
      {"bench..example.org", "\"bench..example.org\"", invalid},
      {"bench example.org", "\"bench example.org\"", invalid},
      {"-fast", "\"-fast\"", invalid},  // the value forgotten
      {std::string(64, 'a') + ".test", "\"" + std::string(64, 'a') + ".test\"", invalid},
      {"bench.example.onion", "\"bench.example.onion\"", onion},
      {"Example.ONION.", "\"Example.ONION.\"", onion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.domain);
    programRun run =
        runZonetrial({zonetrialPath(), "-fast", "-domain", c.domain, "-count", "3", "127.55.0.4"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "invalid value " + c.quoted + " for flag -domain: " + c.reason + "\n" + helpText());
    EXPECT_EQ(run.status, 2);
  }
  // Without names to look up, the base decides nothing: the run goes on as before.
  programRun none = runZonetrial(
      {zonetrialPath(), "-fast", "-domain", "bench..example.org", "-count", "0", "127.55.0.4"},
      warmUpFromHosts());
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.err, "");
  EXPECT_EQ(none.out.substr(0, none.out.find('\n')),
            "Testing 1 server(s) with 0 unique random subdomain queries each against "
            "bench..example.org (fast mode, no delay, interleaved)");
  // The warm-up of a refused run would have asked the server for its name.
  EXPECT_TRUE(server->received().empty());
}

// Under an address-space limit (ulimit -v, in KiB) the count check sees what the process may
// still take. The sanitizers reserve more address space than such a limit allows.
#ifndef __SANITIZE_ADDRESS__
programRun runUnderLimit(int kib, const std::string& count, bool withServer = true) {
  const std::string limited = "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"";
  std::vector<std::string> args = {"sh", "-c", limited, zonetrialPath(), "-fast", "-count", count};
  if (withServer) args.push_back("127.55.0.5");
  return runZonetrial(args);
}

TEST(CommandLine, RefusesACountBeyondTheAddressSpaceLimit) {
  auto server = startFakeDnsServer("127.55.0.5", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  programRun run = runUnderLimit(400'000, "100000000");
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  const std::string firstLine = run.err.substr(0, run.err.find('\n'));
  EXPECT_TRUE(matchesWhole(firstLine,
                           "invalid value \"100000000\" for flag -count: too many names: they "
                           "would need 800 MB of memory, and (3[0-9][0-9]|40[0-9]) MB is "
                           "available"))
      << firstLine;
  EXPECT_EQ(run.err.substr(run.err.find('\n') + 1), helpText());
  EXPECT_TRUE(server->received().empty());
}

// The check keeps aside what a run still needs once its names are drawn: under the tightest
// limit that lets a count through, the names fill their room to within a KiB, and the run still
// draws them and makes every lookup. 16,384 names are 128 KiB, which the allocator maps apart
// with a header of its own, as it does a long run's names.
TEST(CommandLine, ARunAtTheEdgeOfTheCheckMakesEveryLookup) {
  auto server = startFakeDnsServer("127.55.0.5", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  const std::string count = "16384";
  // Refused runs send nothing; a limit too tight to start the program at all counts as refused.
  int refused = 1, passes = 200'000;
  while (passes - refused > 1) {
    int middle = (passes + refused) / 2;
    programRun probe = runUnderLimit(middle, count, false);
    (probe.status == 1 ? passes : refused) = middle;  // 1: no server given
  }

  programRun run = runUnderLimit(passes, count);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out.substr(0, run.out.find('\n')),
            "Testing 1 server(s) with 16384 unique random subdomain queries each against github.io "
            "(fast mode, no delay, interleaved)");
  // The warm-up and every name, an A and an AAAA question each.
  EXPECT_EQ(server->received().size(), 2u * (16384 + 1));
}
#endif

TEST(CommandLine, AnnouncementFormsAndARunWithoutNames) {
  // "a" is a host name: wherever the system's resolver would take it, only loopback is there.
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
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
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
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
  EXPECT_TRUE(matchesWhole(run.out.substr(rows + heading.size()),
                           "1\\. 127\\.55\\.0\\.3: [0-9]+\\.[0-9]{2} ms \\(fastest\\)\n"))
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
