#include "dns/exchange.h"

#include <algorithm>
#include <optional>

#include "platform/platform.h"

namespace zonetrial::dns {
namespace {

constexpr std::int64_t passLimit = 5'000'000'000;  // one pass on the wire
// Datagrams read per wake-up: a sender that keeps the socket full is met by a look at the
// clock at least this often.
constexpr int readBatch = 16;

// Query IDs must not be guessable by an off-path spoofer, so they come from the OS random
// source; one system call serves many IDs.
std::uint16_t newQueryId() {
  static std::array<std::uint8_t, 256> pool;
  static std::size_t used = pool.size();
  if (used + 2 > pool.size()) {
    platform::randomBytes(pool);
    used = 0;
  }
  std::uint16_t id = static_cast<std::uint16_t>(pool[used] << 8 | pool[used + 1]);
  used += 2;
  return id;
}

std::string localRemoteText(const exchange& ex) {
  auto local = platform::localAddress(ex.socket);
  return (local ? platform::addressText(*local) : std::string("?")) + "->" +
         platform::addressText(ex.remote);
}

// The server as a dial failure names it.
std::string dialTarget(const serverTarget& server) {
  return server.literal ? platform::addressText(*server.literal) : server.dialText;
}

// The one place the reason of a failed send is built; a refused send has no text of its own.
std::string writeFailureReason(const exchange& ex, const platform::ioResult& sent) {
  return "write udp " + localRemoteText(ex) + ": " +
         (sent.error.empty() ? std::string("connection refused") : sent.error);
}

void fail(exchange& ex, std::string reason) {
  platform::udpClose(ex.socket);
  ex.resolution.reset();  // a lookup still running finishes on its own, unheard
  ex.outcome = replyOutcome::failure;
  ex.reason = std::move(reason);
  ex.state = tryState::done;
}

// Connects to the resolved server and sends the query. This runs inside the timed window,
// before the first datagram leaves: texts are built only on failure.
void openAndSend(exchange& ex) {
  auto opened = platform::udpOpen(ex.remote);
  if (!opened.socket.valid()) {
    fail(ex, "dial udp " + platform::addressText(ex.remote) + ": " + opened.error);
    return;
  }
  ex.socket = opened.socket;
  auto sent = platform::udpSend(ex.socket, ex.query.view());
  if (sent.status == platform::ioResult::ok) {
    ex.state = tryState::waiting;
  } else if (sent.status == platform::ioResult::wouldBlock) {
    ex.state = tryState::sending;
  } else {
    fail(ex, writeFailureReason(ex, sent));
  }
}

void takeResolution(exchange& ex, const platform::resolveResult& resolved) {
  ex.resolution.reset();
  if (!resolved.error.empty() || resolved.addresses.empty()) {
    fail(ex, "dial udp: " + (resolved.error.empty() ? std::string("no suitable address found")
                                                    : resolved.error));
    return;
  }
  ex.remote = resolved.addresses.front();
  openAndSend(ex);
}

// Sets up a pass: the server's address (a host name is resolved off this thread), the socket,
// the datagram.
void startPass(const exchangeContext& context, exchange& ex) {
  std::int64_t now = platform::monotonicNanos();
  if (now >= context.deadline) {
    fail(ex, "dial udp " + dialTarget(context.server) + ": i/o timeout");
    return;
  }
  ex.passDeadline = std::min(context.deadline, now + passLimit);
  if (context.server.literal) {
    ex.remote = *context.server.literal;
    openAndSend(ex);
    return;
  }

  const std::string& host = context.server.serverText;
  const std::string& target = context.server.dialText;
  if (host.empty()) {
    fail(ex, "dial udp " + target + ": missing address");
    return;
  }
  if (host.find_first_of("[]") != std::string::npos) {
    fail(ex, "dial udp: address " + target + ": unexpected bracket in address");
    return;
  }
  // The A and AAAA set-ups of a lookup join one system lookup, so both questions leave together.
  auto started = platform::startResolve(host, 53, context.resolve);
  if (!started.task) {
    fail(ex, "dial udp: " + started.error);
    return;
  }
  ex.resolution = std::move(started.task);
  ex.state = tryState::resolving;
}

void handleReply(const exchangeContext& context, exchange& ex,
                 std::span<const std::uint8_t> reply) {
  replyOutcome outcome = classifyReply(reply, ex.type);
  if (outcome.failedAs == replyOutcome::invalidResponse) {
    fail(ex, std::move(outcome.reason));
    return;
  }
  if (ex.pass == 1 && isTruncated(reply)) {
    // Same datagram, same ID, on a new socket; that second reply is taken as it comes.
    platform::udpClose(ex.socket);
    ex.pass = 2;
    startPass(context, ex);
    return;
  }
  platform::udpClose(ex.socket);
  ex.outcome = outcome.outcome;
  ex.reason = std::move(outcome.reason);
  ex.replySize = outcome.outcome == replyOutcome::answer ? reply.size() : 0;
  ex.state = tryState::done;
}

// Reads the datagrams waiting on the socket, dropping all that do not answer our question.
// Datagrams are read straight into the reply buffer, so an answer needs no copy.
void readDatagrams(const exchangeContext& context, exchange& ex) {
  std::span<std::uint8_t> buffer(ex.reply);
  for (int i = 0; i < readBatch; ++i) {
    auto received = platform::udpReceive(ex.socket, buffer);
    if (received.status == platform::ioResult::wouldBlock) return;
    if (received.status == platform::ioResult::refused) continue;
    if (received.status == platform::ioResult::failed) {
      fail(ex, "read udp " + localRemoteText(ex) + ": " + received.error);
      return;
    }
    // A server that ignores the size we advertised still answered: its first 1,232 bytes
    // are the reply, so a cut record fails the try now rather than at the deadline.
    std::span<const std::uint8_t> datagram(buffer.data(), std::min(received.size, buffer.size()));
    if (!isMatchingReply(datagram, ex.id, context.absoluteName, ex.type)) continue;
    handleReply(context, ex, datagram);
    return;
  }
}

}  // namespace

void startTry(const exchangeContext& context, exchange& ex, std::uint16_t type) {
  ex.type = type;
  ex.id = newQueryId();
  ex.pass = 1;
  ex.replySize = 0;
  if (!buildQuery(ex.id, context.absoluteName, ex.type, ex.query)) {
    fail(ex, "cannot marshal DNS message");
    return;
  }
  startPass(context, ex);
}

void passDeadlineReached(const exchangeContext& context, exchange& ex) {
  if (ex.state == tryState::resolving) {
    fail(ex, "dial udp " + context.server.dialText + ": i/o timeout");
  } else if (ex.state != tryState::done) {
    fail(ex, "read udp " + localRemoteText(ex) + ": i/o timeout");
  }
}

void resolutionMayHaveEnded(exchange& ex) {
  if (ex.state != tryState::resolving) return;
  if (auto resolved = platform::resolvedResult(*ex.resolution)) takeResolution(ex, *resolved);
}

void waitFailed(exchange& ex, const std::string& error) {
  if (ex.state == tryState::resolving) {
    fail(ex, "dial udp: " + error);
  } else if (ex.state == tryState::sending) {
    fail(ex, "write udp " + localRemoteText(ex) + ": " + error);
  } else if (ex.state == tryState::waiting) {
    fail(ex, "read udp " + localRemoteText(ex) + ": " + error);
  }
}

void socketReady(const exchangeContext& context, exchange& ex) {
  if (ex.state == tryState::sending) {
    auto sent = platform::udpSend(ex.socket, ex.query.view());
    if (sent.status == platform::ioResult::ok) {
      ex.state = tryState::waiting;
    } else if (sent.status != platform::ioResult::wouldBlock) {
      fail(ex, writeFailureReason(ex, sent));
    }
    return;
  }
  if (ex.state == tryState::waiting) readDatagrams(context, ex);
}

}  // namespace zonetrial::dns
