// Servers given by host name: each set-up resolves the name through the system's resolver,
// off the lookup's thread, joining a lookup of the name already under way, so that the A and
// AAAA questions leave together and a reply is read while the other question's set-up is still
// resolving.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>

#include "dns/lookup.h"
#include "dns/lookupFixture.h"
#include "dns/wire.h"
#include "platform/platform.h"
#include "support/fakeDnsServer.h"

namespace zonetrial::dns {
namespace {

using testing::answerByType;
using testing::fakeAction;
using testing::makeReply;
using testing::receivedQuery;
using testing::replyShape;
using testing::startFakeDnsServer;

// The system's resolver as a test sets it up: `ns.test` is `address` after `delay(n)` for the
// n-th call (from 0), any other name fails at once. Its state is shared with the resolver
// threads, which a lookup may leave behind still running.
struct fakeResolver {
  std::atomic<int> calls{0};
};
std::shared_ptr<fakeResolver> resolveNsTest(systemConfig& config, std::string address,
                                            std::function<std::int64_t(int)> delay) {
  auto state = std::make_shared<fakeResolver>();
  config.resolveServerName = std::make_shared<const platform::resolveFunction>(
      [state, address, delay](const std::string& host, std::uint16_t port) {
        int n = state->calls++;
        platform::resolveResult result;
        if (host == "ns.test") {
          platform::sleepNanos(delay(n));
          result.addresses.push_back(*platform::parseIpLiteral(address, port));
        } else {
          result.error = "no such host";
        }
        return result;
      });
  return state;
}

// The A and AAAA set-ups of a server given by name share one system lookup of it, so the
// lookup costs one resolution time and both questions leave together. One call of the resolver
// is one resolution time; the questions' times show that neither waited for the other's answer
// (a bound on the whole lookup's time said no more, and under wine on a loaded machine it
// failed: 440 ms for a 200 ms resolution).
TEST_F(lookupFixture, HostNameServerIsResolvedForBothTypesAtOnce) {
  replyShape a{.answers = {testing::aRecord(192, 0, 2, 1)}};
  replyShape aaaa{.answers = {testing::aaaaRecord(1)}};
  auto server = startFakeDnsServer("127.53.20.1", answerByType(a, aaaa));
  auto resolver = resolveNsTest(config, "127.53.20.1", [](int) { return 200 * ms; });
  auto result = lookup("ns.test", "both.example", 2000 * ms);

  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses.size(), 2u);
  EXPECT_EQ(resolver->calls, 1);
  auto queries = server->received();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_LT(std::abs(queries[1].at - queries[0].at), 100 * ms);
}

// A set-up in the middle of the wait (here the second pass after a truncated A reply, whose
// resolution hangs) must not keep the AAAA reply that came meanwhile from being read.
TEST_F(lookupFixture, ReplyIsReadWhileTheOtherTryResolves) {
  // The truncated A reply comes first, so that A's second set-up (the second system lookup,
  // which hangs) is the one resolving when the AAAA answer arrives; the gaps leave room for a
  // loaded machine to start both first set-ups before either reply. The first system lookup
  // ends at once, and both first set-ups join it all the same: it is handed over only when the
  // lookup waits, so a quick one cannot end before the second set-up asks.
  auto script = [](const receivedQuery& q, std::size_t) {
    if (q.type == typeA) {
      return std::vector<fakeAction>{{makeReply(q, {.truncated = true}), 100 * ms}};
    }
    return std::vector<fakeAction>{{makeReply(q, {.answers = {testing::aaaaRecord(4)}}), 200 * ms}};
  };
  auto server = startFakeDnsServer("127.53.20.2", script);
  auto resolver = resolveNsTest(config, "127.53.20.2", [](int n) { return n < 1 ? 0 : 2000 * ms; });
  std::int64_t start = platform::monotonicNanos();
  auto result = lookup("ns.test", "meanwhile.example", 400 * ms);
  std::int64_t took = platform::monotonicNanos() - start;

  ASSERT_FALSE(result.failure) << describeFailure(*result.failure);
  EXPECT_EQ(result.addresses, std::vector<std::string>{"2001:db8::4"});
  EXPECT_EQ(resolver->calls, 2);
  EXPECT_GE(took, 400 * ms);  // the A sequence holds the lookup until the deadline
  EXPECT_LT(took, 1500 * ms);
}

TEST_F(lookupFixture, HostNameSetUpFailures) {
  struct Case {
    std::string label;
    std::string server;
    std::int64_t resolveTime;
    std::string reason;
    std::int64_t budget;
  };
  const Case cases[] = {
      {"the system cannot resolve it", "other.test", 0, "dial udp: no such host", 2000 * ms},
      {"resolution outlasts the deadline", "ns.test", 3000 * ms, "dial udp ns.test:53: i/o timeout",
       300 * ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto resolver =
        resolveNsTest(config, "127.53.20.3", [time = c.resolveTime](int) { return time; });
    std::int64_t start = platform::monotonicNanos();
    auto result = lookup(c.server, "setup.example", c.budget);
    std::int64_t took = platform::monotonicNanos() - start;
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(describeFailure(*result.failure),
              "lookup setup.example on " + twoEntries[1] + ": " + c.reason);
    EXPECT_FALSE(result.failure->isNotFound);
    EXPECT_LT(took, c.budget + 500 * ms);
  }
}

}  // namespace
}  // namespace zonetrial::dns
