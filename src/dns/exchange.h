// One try of a lookup: one question to the bound server, in one pass or, after a truncated
// reply, two, each on a socket of its own. It never blocks: the lookup's one wait watches
// every try's socket (and, while the server's host name is resolved, the end of that system
// lookup) and hands each try the events that concern it, so the A and AAAA tries proceed side
// by side.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dns/server.h"
#include "dns/wire.h"
#include "platform/resolveHost.h"
#include "platform/udp.h"

namespace zonetrial::dns {

/// Where a try stands: resolving the server's host name, sending its datagram (the socket
/// was not ready to take it), waiting for the reply, or done with an outcome.
enum class tryState { resolving, sending, waiting, done };

/// The lookup's facts every try needs.
struct exchangeContext {
  const serverTarget& server;
  std::string_view absoluteName;
  std::int64_t deadline;
  /// Resolves the server's host name; the system's when null.
  const std::shared_ptr<const platform::resolveFunction>& resolve;
};

struct exchange {
  tryState state = tryState::done;
  int pass = 0;  // 1, or 2 after a truncated reply
  std::uint16_t type = 0;
  std::uint16_t id = 0;
  queryMessage query;
  platform::udpSocket socket;
  platform::socketAddress remote;
  std::int64_t passDeadline = 0;
  std::shared_ptr<platform::resolveTask> resolution;
  // The outcome, once done; an answer lies in the first replySize bytes of reply.
  replyOutcome::kind outcome = replyOutcome::failure;
  std::string reason;
  std::size_t replySize = 0;
  std::array<std::uint8_t, udpPayloadSize> reply;
};

/// Starts a try of question `type`: a new ID, and the first pass set up.
void startTry(const exchangeContext& context, exchange& ex, std::uint16_t type);

/// The pass's deadline has come: the try fails with the time-out of the step it was in.
void passDeadlineReached(const exchangeContext& context, exchange& ex);

/// After a wake-up while resolving: goes on if the server's name has been resolved.
void resolutionMayHaveEnded(exchange& ex);

/// The wait on the try could not be made (the system's text): the try fails in the step it
/// was in, its set-up, its send or its read.
void waitFailed(exchange& ex, const std::string& error);

/// The try's socket is ready: sends the pending datagram, or reads a bounded batch of
/// datagrams, so that a flood cannot keep the caller from its deadline.
void socketReady(const exchangeContext& context, exchange& ex);

}  // namespace zonetrial::dns
