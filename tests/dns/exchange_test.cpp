// One try on its own, driven by hand as the lookup's wait drives it.
#include "dns/exchange.h"

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace zonetrial::dns {
namespace {

// However many datagrams wait, one wake-up reads a bounded batch and hands control back, so
// that the caller looks at its deadline again: a sender that keeps the socket full cannot
// hold the try past it.
TEST(exchange, OneWakeUpReadsABoundedBatch) {
  // A port of the system's choosing: the test needs no privilege and runs offline.
  auto bound = platform::udpBind(*platform::parseIpLiteral("127.53.22.1", 0));
  ASSERT_TRUE(bound.socket.valid()) << bound.error;
  serverTarget server = makeServerTarget("127.53.22.1");
  server.literal = platform::localAddress(bound.socket);
  ASSERT_TRUE(server.literal);
  const std::shared_ptr<const platform::resolveFunction> noResolver;
  exchangeContext context{server, "batch.example.", platform::monotonicNanos() + 5'000'000'000,
                          noResolver};
  exchange ex;
  startTry(context, ex, typeA);
  ASSERT_EQ(ex.state, tryState::waiting);

  std::array<std::uint8_t, 512> buffer;
  platform::socketAddress asker;
  platform::waitItem item{bound.socket};
  platform::waitReady(std::span(&item, 1), 2'000'000'000);
  ASSERT_EQ(platform::udpReceiveFrom(bound.socket, buffer, asker).status, platform::ioResult::ok);
  const std::vector<std::uint8_t> stray = {0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 100; ++i) platform::udpSendTo(bound.socket, stray, asker);
  platform::sleepNanos(100'000'000);  // all of them delivered

  socketReady(context, ex);
  EXPECT_EQ(ex.state, tryState::waiting);
  EXPECT_EQ(platform::udpReceive(ex.socket, buffer).status, platform::ioResult::ok)
      << "the wake-up read every datagram waiting";
  platform::udpClose(ex.socket);
  platform::udpClose(bound.socket);
}

#ifndef _WIN32
// A send put off until the socket is ready, and then refused (the ICMP port-unreachable of the
// first datagram is pending on the socket; Windows is told to ignore those): the reason reads
// as that of a send refused at once, cause included.
TEST(exchange, DeferredSendThatFailsReadsLikeAnyFailedSend) {
  serverTarget server = makeServerTarget("127.53.23.1");  // nothing listens there
  const std::shared_ptr<const platform::resolveFunction> noResolver;
  exchangeContext context{server, "refused.example.", platform::monotonicNanos() + 5'000'000'000,
                          noResolver};
  exchange ex;
  startTry(context, ex, typeA);
  ASSERT_EQ(ex.state, tryState::waiting);
  platform::sleepNanos(50'000'000);  // the port-unreachable report has come back
  std::string local = platform::addressText(*platform::localAddress(ex.socket));

  ex.state = tryState::sending;
  socketReady(context, ex);
  EXPECT_EQ(ex.state, tryState::done);
  EXPECT_EQ(ex.reason, "write udp " + local + "->127.53.23.1:53: connection refused");
}
#endif

}  // namespace
}  // namespace zonetrial::dns
