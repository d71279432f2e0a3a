// Host lookups against the scriptable fake server: what goes on the wire, how many datagrams
// each outcome costs, and the failure record every path yields.
#include "dns/lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "dns/lookupFixture.h"
#include "dns/wire.h"
#include "platform/platform.h"
#include "support/fakeDnsServer.h"

namespace zonetrial::dns {
namespace {

using testing::answerByType;
using testing::answerWith;
using testing::fakeAction;
using testing::makeReply;
using testing::receivedQuery;
using testing::replyShape;
using testing::startFakeDnsServer;

std::size_t countType(const std::vector<receivedQuery>& queries, std::uint16_t type) {
  std::size_t n = 0;
  for (const auto& q : queries) n += q.type == type;
  return n;
}

TEST_F(lookupFixture, AnswerCostsOneDatagramPerTypeEachWithItsOwnSocketAndId) {
  replyShape a{.answers = {testing::aRecord(192, 0, 2, 1)}};
  replyShape aaaa{.answers = {testing::aaaaRecord(1)}};
  auto server = startFakeDnsServer("127.53.1.1", answerByType(a, aaaa));
  auto result = lookup("127.53.1.1", "Mixed.Case.test", 2000 * ms);

  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses.size(), 2u);
  auto queries = server->received();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(countType(queries, typeA), 1u);
  EXPECT_EQ(countType(queries, typeAAAA), 1u);
  EXPECT_NE(queries[0].sourcePort, queries[1].sourcePort);
  EXPECT_NE(queries[0].id, queries[1].id);
  for (const auto& q : queries) {
    SCOPED_TRACE(q.type);
    EXPECT_EQ(q.name, "Mixed.Case.test.");  // letter case kept
    const auto& b = q.bytes;
    ASSERT_EQ(b.size(), 12u + 17u + 4u + 11u);
    EXPECT_EQ(b[2], 0x01);  // flags 0x0100: RD only
    EXPECT_EQ(b[3], 0x00);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 4, b.begin() + 12),
              (std::vector<std::uint8_t>{0, 1, 0, 0, 0, 0, 0, 1}));
    // OPT: root, type 41, payload 1232, TTL 0, no options.
    EXPECT_EQ(std::vector<std::uint8_t>(b.end() - 11, b.end()),
              (std::vector<std::uint8_t>{0, 0, 41, 0x04, 0xd0, 0, 0, 0, 0, 0, 0}));
  }
}

struct outcomeCase {
  std::string label;
  replyShape forA;
  replyShape forAAAA;
  std::string reason;  // empty: success
  bool notFound;
  std::string server;
  std::size_t datagramsPerType;
};

TEST_F(lookupFixture, RepliesBecomeOutcomes) {
  const std::vector<outcomeCase> cases = {
      {"name error", {.rcode = 3}, {.rcode = 3}, "no such host", true, twoEntries[0], 1},
      {"no record of either type", {}, {}, "no such host", true, twoEntries[0], 1},
      {"A only", {.answers = {testing::aRecord(192, 0, 2, 7)}}, {}, "", false, "", 1},
      {"servfail", {.rcode = 2}, {.rcode = 2}, "server misbehaving", false, twoEntries[1], 4},
      {"refused", {.rcode = 5}, {.rcode = 5}, "server misbehaving", false, twoEntries[1], 4},
      {"extended code 16",
       {.extendedRcode = 1},
       {.extendedRcode = 1},
       "server misbehaving",
       false,
       twoEntries[1],
       4},
      {"OPT of version 1 leaves the code",
       {.extendedRcode = 1, .optVersion = 1},
       {.extendedRcode = 1, .optVersion = 1},
       "no such host",
       true,
       twoEntries[0],
       1},
      {"lame referral",
       {.recursionAvailable = false},
       {.recursionAvailable = false},
       "lame referral",
       false,
       twoEntries[1],
       4},
      {"second question",
       {.secondQuestion = true},
       {.secondQuestion = true},
       "invalid DNS response",
       false,
       twoEntries[1],
       4},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string address = "127.53.2." + std::to_string(++n);
    auto server = startFakeDnsServer(address, answerByType(c.forA, c.forAAAA));
    auto result = lookup(address, "x.example", 2000 * ms);
    auto queries = server->received();
    EXPECT_EQ(countType(queries, typeA), c.datagramsPerType);
    EXPECT_EQ(countType(queries, typeAAAA), c.datagramsPerType);
    if (c.reason.empty()) {
      EXPECT_FALSE(result.failure);
      continue;
    }
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->reason, c.reason);
    EXPECT_EQ(result.failure->isNotFound, c.notFound);
    EXPECT_EQ(describeFailure(*result.failure),
              "lookup x.example on " + c.server + ": " + c.reason);
  }
}

TEST_F(lookupFixture, SilentServerFailsAtTheDeadlineAfterOneDatagramPerType) {
  auto server = startFakeDnsServer("127.53.3.1", testing::silent());
  std::int64_t start = platform::monotonicNanos();
  auto result = lookup("127.53.3.1", "quiet.example", 300 * ms);
  std::int64_t took = platform::monotonicNanos() - start;

  ASSERT_TRUE(result.failure);
  EXPECT_EQ(describeFailure(*result.failure),
            "lookup quiet.example on [::1]:5353: dial udp 127.53.3.1:53: i/o timeout");
  EXPECT_FALSE(result.failure->isNotFound);
  EXPECT_GE(took, 300 * ms);
  EXPECT_LT(took, 2000 * ms);
  EXPECT_EQ(server->received().size(), 2u);
}

// A reply that leaves the server after the deadline never counts, even when the wait ends
// late: its timeout is rounded up to whole milliseconds (a stray datagram just before the
// deadline leaves less than one to wait), and on Windows it ends on the system timer tick.
// Whether a reply lands in that slack depends on scheduling, so each case is run three times.
TEST_F(lookupFixture, ReplyAfterTheDeadlineIsNotCounted) {
  struct lateCase {
    std::string label;
    std::optional<std::int64_t> strayBefore;  // a wrong-ID datagram this long before the deadline
    std::int64_t replyAfter;                  // the answer this long after it
  };
  const std::vector<lateCase> cases = {
      {"inside the rounding of the wait", 600'000, 100'000},
      {"within a system timer tick", std::nullopt, 10 * ms},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string address = "127.53.12." + std::to_string(++n);
    std::atomic<std::int64_t> deadline{0};
    // Times are set against the lookup's own deadline, on the clock both sides share.
    auto script = [&](const receivedQuery& q, std::size_t) {
      replyShape good{
          .answers = {q.type == typeA ? testing::aRecord(192, 0, 2, 5) : testing::aaaaRecord(5)}};
      replyShape stray = good;
      stray.id = static_cast<std::uint16_t>(q.id + 1);
      std::vector<fakeAction> actions;
      if (c.strayBefore) actions.push_back({makeReply(q, stray), deadline - *c.strayBefore - q.at});
      actions.push_back({makeReply(q, good), deadline + c.replyAfter - q.at});
      return actions;
    };
    auto server = startFakeDnsServer(address, script);
    for (int round = 1; round <= 3; ++round) {
      deadline = platform::monotonicNanos() + 100 * ms;
      auto result = lookupHost(config, makeServerTarget(address), "late.example", deadline);
      ASSERT_TRUE(result.failure) << result.addresses.size() << " address(es) counted";
      // The try that timed out is followed by tries that fail at once, as for a silent server.
      EXPECT_EQ(describeFailure(*result.failure),
                "lookup late.example on [::1]:5353: dial udp " + address + ":53: i/o timeout");
      // The server's thread may record the round's queries after the lookup has given up (a
      // loaded machine, wine): they are waited for, a bounded while, before they are counted.
      for (std::int64_t until = platform::monotonicNanos() + 2000 * ms;
           server->received().size() < 2u * round && platform::monotonicNanos() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_EQ(server->received().size(), 2u * round);
    }
  }
}

TEST_F(lookupFixture, PortUnreachableDoesNotEndTheWait) {
  // Nothing listens here: the kernel reports ICMP port-unreachable, yet we wait on.
  std::int64_t start = platform::monotonicNanos();
  auto result = lookup("127.53.4.1", "nobody.example", 300 * ms);
  ASSERT_TRUE(result.failure);
  EXPECT_GE(platform::monotonicNanos() - start, 300 * ms);
  EXPECT_EQ(result.failure->reason, "dial udp 127.53.4.1:53: i/o timeout");
}

TEST_F(lookupFixture, SilentServerPastFiveSecondsRetriesWithNewDatagramsThenReportsRead) {
  config.readDnsServers = [] { return std::vector<std::string>{"127.53.99.9:53"}; };
  auto server = startFakeDnsServer("127.53.5.1", testing::silent());
  auto result = lookup("127.53.5.1", "slow.example", 30'000 * ms);
  ASSERT_TRUE(result.failure);
  auto queries = server->received();
  ASSERT_EQ(queries.size(), 4u);  // 2 tries per type, each its own datagram
  EXPECT_NE(queries[0].id, queries[2].id);
  const std::string& reason = result.failure->reason;
  EXPECT_EQ(reason.rfind("read udp 127.0.0.1:", 0), 0u) << reason;
  EXPECT_NE(reason.find("->127.53.5.1:53: i/o timeout"), std::string::npos) << reason;
  EXPECT_EQ(result.failure->server, "127.53.99.9:53");
}

TEST_F(lookupFixture, DeadlineAlreadyPassedSendsNothing) {
  auto server = startFakeDnsServer("::1", testing::silent(), 53);
  auto result = lookup("::1", "late.example", -1);
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->reason, "dial udp [::1]:53: i/o timeout");
  EXPECT_EQ(result.failure->server, twoEntries[1]);
  EXPECT_TRUE(server->received().empty());
}

TEST_F(lookupFixture, StrayDatagramsAreDroppedAndTheMatchingReplyIsTaken) {
  auto script = [](const receivedQuery& q, std::size_t) {
    replyShape good{
        .answers = {q.type == typeA ? testing::aRecord(192, 0, 2, 9) : testing::aaaaRecord(9)}};
    replyShape wrongId = good;
    wrongId.id = static_cast<std::uint16_t>(q.id + 1);
    replyShape wrongType = good;
    wrongType.type = 16;
    replyShape noQuestion = good;
    noQuestion.noQuestion = true;
    auto query = makeReply(q, good);
    query[2] &= 0x7f;  // QR clear: looks like a query, not a reply
    return std::vector<fakeAction>{{makeReply(q, wrongId), 0},
                                   {makeReply(q, wrongType), 0},
                                   {makeReply(q, noQuestion), 0},
                                   {query, 0},
                                   {{1, 2, 3}, 0},
                                   {makeReply(q, good), 20 * ms}};
  };
  auto server = startFakeDnsServer("127.53.6.1", script);
  auto result = lookup("127.53.6.1", "stray.example", 2000 * ms);
  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses.size(), 2u);
  EXPECT_EQ(server->received().size(), 2u);
}

TEST_F(lookupFixture, TruncatedReplyIsAskedAgainOnANewSocketAndTheSecondReplyTaken) {
  replyShape truncated{.truncated = true, .answers = {testing::aRecord(192, 0, 2, 3)}};
  auto server = startFakeDnsServer("127.53.7.1", answerWith(truncated));
  auto result = lookup("127.53.7.1", "big.example", 2000 * ms);
  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses, std::vector<std::string>{"192.0.2.3"});
  auto queries = server->received();
  ASSERT_EQ(queries.size(), 4u);
  for (std::uint16_t type : {typeA, typeAAAA}) {
    std::vector<receivedQuery> ofType;
    for (const auto& q : queries) {
      if (q.type == type) ofType.push_back(q);
    }
    ASSERT_EQ(ofType.size(), 2u);
    EXPECT_EQ(ofType[0].bytes, ofType[1].bytes);  // same datagram, same ID
    EXPECT_NE(ofType[0].sourcePort, ofType[1].sourcePort);
  }
}

// A server that ignores the advertised 1,232 bytes: the first 1,232 bytes are the reply, so
// the lookup is settled at once instead of waiting out its deadline.
TEST_F(lookupFixture, OversizedReplyIsReadAsItsFirst1232Bytes) {
  struct Case {
    std::string label;
    std::vector<testing::fakeRecord> answers;
    std::string reason;     // empty: the lookup succeeds
    std::size_t addresses;  // collected from the records that fit
  };
  std::vector<testing::fakeRecord> manyA;
  for (int i = 0; i < 95; ++i) {
    manyA.push_back(testing::aRecord(192, 0, 2, static_cast<std::uint8_t>(i)));
  }
  const Case cases[] = {
      // A long TXT record first: the cut falls inside it, before any address.
      {"cut inside a record that is passed over",
       {{16, std::vector<std::uint8_t>(1400, 'x')}, testing::aRecord(192, 0, 2, 1)},
       "cannot unmarshal DNS message",
       0},
      // 12 + 17 bytes of header and question, then 16 a record: 75 whole records fit.
      {"cut after the addresses that fit", manyA, "", 75},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string address = "127.53.12." + std::to_string(++n);
    std::atomic<std::size_t> sent = 0;
    auto script = [&c, &sent](const receivedQuery& q, std::size_t) {
      auto reply = makeReply(q, {.answers = c.answers});
      sent = reply.size();
      return std::vector<fakeAction>{{reply, 0}};
    };
    auto server = startFakeDnsServer(address, script);
    std::int64_t start = platform::monotonicNanos();
    auto result = lookup(address, "fit.example", 5000 * ms);
    std::int64_t took = platform::monotonicNanos() - start;
    EXPECT_GT(sent, 1400u);
    EXPECT_LT(took, 2500 * ms);  // settled by the replies, far from the 5 s deadline
    if (c.reason.empty()) {
      ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
    } else {
      ASSERT_TRUE(result.failure);
      EXPECT_EQ(result.failure->reason, c.reason);
      EXPECT_FALSE(result.failure->isNotFound);
    }
    EXPECT_EQ(result.addresses.size(), c.addresses);
  }
}

TEST_F(lookupFixture, FailuresCombineInTheOrderTheSequencesFinish) {
  // A is refused at once; AAAA keeps failing until its tries are used up, so it ends last.
  auto script = [](const receivedQuery& q, std::size_t) {
    replyShape shape{.rcode = q.type == typeA ? 3 : 2};
    return std::vector<fakeAction>{{makeReply(q, shape), q.type == typeA ? 0 : 30 * ms}};
  };
  auto server = startFakeDnsServer("127.53.8.1", script);
  auto relative = lookup("127.53.8.1", "mixed.example", 2000 * ms);
  ASSERT_TRUE(relative.failure);
  EXPECT_EQ(relative.failure->reason, "server misbehaving");
  EXPECT_FALSE(relative.failure->isNotFound);

  auto absolute = lookup("127.53.8.1", "mixed.example.", 2000 * ms);
  ASSERT_TRUE(absolute.failure);
  EXPECT_EQ(absolute.failure->reason, "no such host");
  EXPECT_TRUE(absolute.failure->isNotFound);
  EXPECT_EQ(absolute.failure->name, "mixed.example.");
}

TEST_F(lookupFixture, NamesSettledWithoutAskingTheServer) {
  writeHosts("# comment\n192.0.2.50 Warm.Example alias # trailing\nbogus line\n::1 six.example\n");
  auto server = startFakeDnsServer("127.53.9.1", testing::silent());
  struct nameCase {
    std::string name;
    std::vector<std::string> addresses;
    bool fails;
  };
  const std::string longLabel(64, 'a');
  const std::vector<nameCase> cases = {
      {"192.0.2.77", {"192.0.2.77"}, false},
      {"2001:db8::1", {"2001:db8::1"}, false},
      {"fe80::1%1", {"fe80::1%1"}, false},
      {"warm.example", {"192.0.2.50"}, false},
      {"WARM.EXAMPLE.", {"192.0.2.50"}, false},
      {"alias", {"192.0.2.50"}, false},
      {"six.example", {"::1"}, false},
      {"hidden.onion", {}, false},
      {"x.ONION.", {}, false},
      {longLabel + ".example", {}, true},
      {"a..example", {}, true},
      {".example", {}, true},
      {"bad name.example", {}, true},
      {"-lead.example", {}, true},
      {"trail-.example", {}, true},
      {"1.2.3.4.5", {}, true},
      {"", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = lookup("127.53.9.1", c.name, 2000 * ms);
    if (c.fails) {
      ASSERT_TRUE(result.failure);
      EXPECT_TRUE(result.failure->isNotFound);
      EXPECT_EQ(describeFailure(*result.failure), "lookup " + c.name + ": no such host");
    } else {
      EXPECT_FALSE(result.failure);
      EXPECT_EQ(result.addresses, c.addresses);
    }
  }
  EXPECT_TRUE(server->received().empty());
}

TEST_F(lookupFixture, HostsFileWithoutNamesIsCheckedAgainOnEveryLookup) {
  writeHosts("");
  auto server = startFakeDnsServer("127.53.10.1", answerWith({.rcode = 3}));
  EXPECT_TRUE(lookup("127.53.10.1", "late.example", 2000 * ms).failure);
  writeHosts("192.0.2.8 late.example\n");
  auto result = lookup("127.53.10.1", "late.example", 2000 * ms);
  EXPECT_FALSE(result.failure);
  EXPECT_EQ(server->received().size(), 2u);  // only the first lookup asked
}

// An IPv4-mapped server text reaches the IPv4 server on every system, Windows included.
TEST_F(lookupFixture, MappedServerTextReachesTheIPv4Server) {
  replyShape a{.answers = {testing::aRecord(192, 0, 2, 6)}};
  auto server = startFakeDnsServer("127.53.13.1", answerByType(a, {}));
  auto result = lookup("::ffff:127.53.13.1", "mapped.example", 2000 * ms);
  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses, std::vector<std::string>{"192.0.2.6"});
  EXPECT_EQ(server->received().size(), 2u);
}

TEST_F(lookupFixture, BracketedServerTextFailsAtEverySetUp) {
  auto result = lookup("[::1]", "x.example", 2000 * ms);
  ASSERT_TRUE(result.failure);
  EXPECT_EQ(result.failure->reason.rfind("dial udp", 0), 0u) << result.failure->reason;
  EXPECT_FALSE(result.failure->isNotFound);
}

// A sender with the server's address and port that keeps our sockets full of datagrams that
// answer nothing: the lookup still ends at its deadline, as for a silent server.
TEST_F(lookupFixture, FloodOfStrayDatagramsCannotOutlastTheDeadline) {
  auto bound = platform::udpBind(*platform::parseIpLiteral("127.53.21.1", 53));
  ASSERT_TRUE(bound.socket.valid()) << bound.error;
  std::atomic<bool> stop{false};
  std::atomic<std::int64_t> sent{0};
  std::atomic<int> asked{0};
  std::thread flooder([&] {
    std::vector<platform::socketAddress> askers;
    std::array<std::uint8_t, 512> buffer;
    while (askers.size() < 2 && !stop) {
      platform::waitItem item{bound.socket};
      platform::waitReady(std::span(&item, 1), 10 * ms);
      platform::socketAddress from;
      if (platform::udpReceiveFrom(bound.socket, buffer, from).status == platform::ioResult::ok) {
        askers.push_back(from);
        ++asked;
      }
    }
    // One sender: more would only take the processor from the reader on a small machine.
    const std::vector<std::uint8_t> stray = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
    while (!stop) {
      for (const auto& to : askers) {
        sent += platform::udpSendTo(bound.socket, stray, to).status == platform::ioResult::ok;
      }
    }
  });
  std::int64_t start = platform::monotonicNanos();
  auto result = lookup("127.53.21.1", "flood.example", 300 * ms);
  std::int64_t overshoot = platform::monotonicNanos() - start - 300 * ms;
  stop = true;
  flooder.join();
  platform::udpClose(bound.socket);

  ASSERT_TRUE(result.failure);
  EXPECT_EQ(describeFailure(*result.failure),
            "lookup flood.example on [::1]:5353: dial udp 127.53.21.1:53: i/o timeout");
  // Both sockets were flooded: on Linux some tens of thousands of datagrams, under wine, whose
  // sends are slow, a few hundred.
  EXPECT_EQ(asked, 2);
  EXPECT_GT(sent, 0);
  EXPECT_GE(overshoot, 0);
  // A wait that starts over on every stray datagram never ends while the flood lasts; the bound
  // leaves room only for a loaded machine's or an emulator's scheduling (95 ms seen).
  EXPECT_LT(overshoot, 250 * ms) << sent << " stray datagrams sent";
  std::printf("flood: %lld stray datagrams, lookup ended %.3f ms after its deadline\n",
              static_cast<long long>(sent), static_cast<double>(overshoot) / 1e6);
}

}  // namespace
}  // namespace zonetrial::dns
