// The benchmark loop and the warm-up against the scriptable fake server: which lookups happen
// in which order, how each outcome is tallied, and what goes to the two streams.
#include "measure/benchmark.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "dns/lookup.h"
#include "support/fakeDnsServer.h"
#include "support/textMatch.h"

namespace zonetrial::measure {
namespace {

using testing::answerByType;
using testing::answerWith;
using testing::fakeScript;
using testing::matchesWhole;
using testing::replyShape;
using testing::silent;
using testing::startFakeDnsServer;

constexpr std::int64_t second = 1'000'000'000;
// The system's resolver as the failure lines name it: on loopback, though never asked.
const std::string configuredServer = "127.54.0.53:53";

struct captured {
  std::string out;
  std::string err;
};

std::string readBack(std::FILE* file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, file)) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// Runs `body` with descriptors 1 and 2 pointed at temporary files. No assertion may run
// inside, since gtest reports on the same descriptors.
captured capture(const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int savedOut = ::dup(1);
  int savedErr = ::dup(2);
  ::dup2(::fileno(out), 1);
  ::dup2(::fileno(err), 2);
  body();
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  return {readBack(out), readBack(err)};
}

// The log lines of `err` with their "YYYY/MM/DD HH:MM:SS " stamp checked and removed.
std::vector<std::string> logMessages(const std::string& err) {
  std::vector<std::string> messages;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    end = end == std::string::npos ? err.size() : end + 1;
    std::string line = err.substr(pos, end - pos);
    EXPECT_TRUE(line.size() > 20 &&
                matchesWhole(line.substr(0, 20), R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))
        << line;
    messages.push_back(line.size() > 20 ? line.substr(20) : line);
    pos = end;
  }
  return messages;
}

std::vector<std::string> namesOf(const queryNames& websites) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < websites.size(); ++i) names.push_back(websites.at(i));
  return names;
}

// Every lookup of the process goes through the shared configuration; give it a private hosts
// file and one configured server so that failure texts do not depend on this machine.
struct benchmarkFixture : ::testing::Test {
  std::string hostsPath;

  void SetUp() override {
    char path[] = "/tmp/zonetrial-measure-hosts-XXXXXX";
    ::close(::mkstemp(path));
    hostsPath = path;
    std::ofstream(hostsPath) << "127.0.0.1 localhost\n";
    dns::systemConfig fresh;
    fresh.hostsPath = hostsPath;
    fresh.readDnsServers = [] { return std::vector<std::string>{configuredServer}; };
    dns::processConfig() = std::move(fresh);
  }
  void TearDown() override { std::remove(hostsPath.c_str()); }
};

replyShape withRcode(int rcode) {
  replyShape shape;
  shape.rcode = rcode;
  return shape;
}

replyShape withAddress() {
  replyShape shape;
  shape.answers.push_back(testing::aRecord(192, 0, 2, 1));
  return shape;
}

const replyShape addresses = withAddress();
const replyShape nothingOfThatType;  // rcode 0, RA set, no records: not found

TEST_F(benchmarkFixture, RepeatedServerSharesOneRecordAndIsAskedAtBothPlaces) {
  auto first = startFakeDnsServer("127.54.1.1", answerByType(addresses, nothingOfThatType));
  auto other = startFakeDnsServer("127.54.1.2", answerByType(addresses, nothingOfThatType));
  const std::vector<std::string> servers = {"127.54.1.1", "127.54.1.2", "127.54.1.1"};
  const queryNames websites = GenerateRandomSubdomains("bench.test", 3).value();

  statsMap stats;
  captured io = capture([&] { stats = RunBenchmark(servers, websites, 2 * second, 0); });

  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats["127.54.1.1"].responded, 6);
  EXPECT_EQ(stats["127.54.1.2"].responded, 3);
  for (const auto& [server, tally] : stats) {
    SCOPED_TRACE(server);
    EXPECT_EQ(tally.errors, 0);
    EXPECT_GT(tally.total, 0);
  }

  // Interleaved: name by name, and within a name each occurrence of a server once, both
  // question types per lookup.
  std::vector<std::string> wantFirst, wantOther;
  for (const std::string& name : namesOf(websites)) {
    for (int i = 0; i < 4; ++i) wantFirst.push_back(name + ".");
    for (int i = 0; i < 2; ++i) wantOther.push_back(name + ".");
  }
  auto askedNames = [](const auto& server) {
    std::vector<std::string> names;
    for (const auto& q : server->received()) names.push_back(q.name);
    return names;
  };
  EXPECT_EQ(askedNames(first), wantFirst);
  EXPECT_EQ(askedNames(other), wantOther);

  std::string wantOut;
  for (int done = 1; done <= 9; ++done) {
    wantOut += "\rProgress: " + std::to_string(done) + "/9 queries complete...";
  }
  EXPECT_EQ(io.out, wantOut + "\n");
  EXPECT_EQ(io.err, "");
}

TEST_F(benchmarkFixture, OutcomesAreTalliedAndOnlyRealFailuresLogged) {
  struct Case {
    std::string name;
    std::string server;
    fakeScript script;
    std::string baseDomain;
    std::int64_t queryTimeout;
    std::int64_t wantResponded;
    std::size_t wantSent;
    std::string wantReason;  // empty: answered, nothing logged
  };
  const std::int64_t forever = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {"addresses", "127.54.2.1", answerWith(addresses), "bench.test", 2 * second, 2, 4, ""},
      {"name does not exist", "127.54.2.2", answerWith(withRcode(3)), "bench.test", 2 * second, 2,
       4, ""},
      {"server refuses", "127.54.2.3", answerWith(withRcode(5)), "bench.test", 2 * second, 0, 8,
       "on " + configuredServer + ": server misbehaving"},
      {"deadline passed before the lookup starts", "127.54.2.4", answerWith(addresses),
       "bench.test", -1, 0, 0, "on " + configuredServer + ": dial udp 127.54.2.4:53: i/o timeout"},
      {"zero timeout", "127.54.2.5", answerWith(addresses), "bench.test", 0, 0, 0,
       "on " + configuredServer + ": dial udp 127.54.2.5:53: i/o timeout"},
      {"timeout too large to add to the clock", "127.54.2.6", answerWith(addresses), "bench.test",
       forever, 2, 4, ""},
      {"names refused before anything is sent", "127.54.2.7", silent(), "bad..test", 2 * second, 2,
       0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = startFakeDnsServer(c.server, c.script);
    const queryNames websites = GenerateRandomSubdomains(c.baseDomain, 2).value();

    statsMap stats;
    captured io = capture([&] { stats = RunBenchmark({c.server}, websites, c.queryTimeout, 0); });

    const serverStats& tally = stats[c.server];
    EXPECT_EQ(tally.responded, c.wantResponded);
    EXPECT_EQ(tally.errors, 2 - c.wantResponded);
    if (c.wantResponded == 0) {
      EXPECT_EQ(tally.total, 0);
    }
    EXPECT_EQ(server->received().size(), c.wantSent);

    std::vector<std::string> wantLog;
    if (!c.wantReason.empty()) {
      for (const std::string& name : namesOf(websites)) {
        wantLog.push_back("Error querying " + name + " via " + c.server + ": lookup " + name + " " +
                          c.wantReason + "\n");
      }
    }
    EXPECT_EQ(logMessages(io.err), wantLog);
    EXPECT_EQ(io.out, "\rProgress: 1/2 queries complete...\rProgress: 2/2 queries complete...\n");
  }
}

// The DNS server list is read again inside a lookup every 5 s; on Windows that asks for the
// adapter list, which took 10 to 38 ms under wine on a loaded machine. Read before the clock
// starts, it costs the measured server neither its deadline nor its time.
TEST_F(benchmarkFixture, ReReadingTheConfigurationIsNoServersTime) {
  auto server = startFakeDnsServer("127.54.3.2", answerWith(addresses));
  auto reads = std::make_shared<std::atomic<int>>(0);
  dns::processConfig().readDnsServers = [reads] {
    ++*reads;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return std::vector<std::string>{configuredServer};
  };
  const queryNames websites = GenerateRandomSubdomains("bench.test", 2).value();

  statsMap stats;
  captured io = capture([&] { stats = RunBenchmark({"127.54.3.2"}, websites, 200'000'000, 0); });

  const serverStats& tally = stats["127.54.3.2"];
  EXPECT_EQ(tally.responded, 2) << io.err;
  EXPECT_EQ(tally.errors, 0);
  EXPECT_LT(tally.total, 300'000'000) << "the re-read was timed";
  EXPECT_EQ(*reads, 1);
  EXPECT_EQ(server->received().size(), 4u);
}

TEST_F(benchmarkFixture, NoNamesMeansNoLookupsAndOnlyTheFinalNewline) {
  auto server = startFakeDnsServer("127.54.3.1", answerWith(addresses));
  const std::vector<std::string> servers = {"127.54.3.1", "127.54.3.1", "192.0.2.7"};

  statsMap stats;
  captured io = capture([&] {
    stats = RunBenchmark(servers, GenerateRandomSubdomains("bench.test", 0).value(), 2 * second,
                         second);
  });

  EXPECT_EQ(io.out, "\n");
  EXPECT_EQ(io.err, "");
  EXPECT_TRUE(server->received().empty());
  ASSERT_EQ(stats.size(), 2u);
  for (const auto& [text, tally] : stats) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tally.total, 0);
    EXPECT_EQ(tally.responded, 0);
    EXPECT_EQ(tally.errors, 0);
  }
}

TEST_F(benchmarkFixture, WarmUpLogsEveryKindOfFailure) {
  struct Case {
    std::string server;
    fakeScript script;
    std::string wantLog;  // empty: nothing written
  };
  const Case cases[] = {
      {"127.54.4.1", answerByType(addresses, nothingOfThatType), ""},
      {"127.54.4.2", answerWith(withRcode(3)),
       "Warm-up query failed for 127.54.4.2: lookup www.google.com on 127.54.0.53:53: no such "
       "host\n"},
      {"127.54.4.3", answerWith(withRcode(2)),
       "Warm-up query failed for 127.54.4.3: lookup www.google.com on 127.54.0.53:53: server "
       "misbehaving\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    auto server = startFakeDnsServer(c.server, c.script);
    captured io = capture([&] { WarmUpDNS(c.server); });

    EXPECT_EQ(io.out, "");
    std::vector<std::string> want;
    if (!c.wantLog.empty()) want.push_back(c.wantLog);
    EXPECT_EQ(logMessages(io.err), want);
    auto queries = server->received();
    ASSERT_FALSE(queries.empty());
    for (const auto& q : queries) EXPECT_EQ(q.name, std::string(warmUpName) + ".");
  }
}

}  // namespace
}  // namespace zonetrial::measure
