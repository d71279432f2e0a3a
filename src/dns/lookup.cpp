#include "dns/lookup.h"

#include <algorithm>
#include <array>

#include "dns/exchange.h"
#include "dns/nameRules.h"
#include "dns/wire.h"
#include "platform/platform.h"
#include "platform/resolveHost.h"
#include "platform/udp.h"

namespace zonetrial::dns {
namespace {

constexpr std::string_view reasonNoSuchHost = "no such host";
constexpr std::string_view reasonUnmarshal = "cannot unmarshal DNS message";

bool endsWithDot(std::string_view s) {
  return !s.empty() && s.back() == '.';
}

// One lookup's shared facts.
struct lookupRun {
  exchangeContext context;
  const std::vector<std::string>& entries;
  std::string_view name;
  std::size_t maxTries;
};

// One question type's sequence of tries; the current try's state is the sequence's own, and
// a sequence whose try is done has finished.
struct trySequence {
  std::uint16_t type = 0;
  std::size_t tryIndex = 0;
  exchange current;
  dnsFailure failure;
};

const std::string& entryOf(const lookupRun& run, const trySequence& seq) {
  return run.entries[seq.tryIndex % run.entries.size()];
}

// Called after the current try may have ended: a failed try is remembered against its entry
// and the next one starts at once, until one is under way or the sequence has finished.
void settle(const lookupRun& run, trySequence& seq, std::vector<trySequence*>& order) {
  while (seq.current.state == tryState::done) {
    switch (seq.current.outcome) {
      case replyOutcome::answer:
        order.push_back(&seq);
        return;
      case replyOutcome::notFound:
        seq.failure = {std::string(reasonNoSuchHost), std::string(run.name), entryOf(run, seq),
                       true};
        order.push_back(&seq);
        return;
      case replyOutcome::failure:
        seq.failure = {std::move(seq.current.reason), std::string(run.name), entryOf(run, seq),
                       false};
        if (++seq.tryIndex == run.maxTries) {
          order.push_back(&seq);
          return;
        }
        startTry(run.context, seq.current, seq.type);
        break;
    }
  }
}

lookupResult combine(const lookupRun& run, const std::vector<trySequence*>& order) {
  lookupResult result;
  std::optional<dnsFailure> reported;
  for (const trySequence* seq : order) {
    if (seq->current.outcome != replyOutcome::answer) {
      if (!reported || !endsWithDot(run.name)) reported = seq->failure;
      continue;
    }
    std::span<const std::uint8_t> reply(seq->current.reply.data(), seq->current.replySize);
    if (!collectAddresses(reply, seq->type, result.addresses)) {
      reported = dnsFailure{std::string(reasonUnmarshal), std::string(run.name), entryOf(run, *seq),
                            false};
    }
  }
  if (result.addresses.empty() && reported) {
    reported->name = std::string(run.name);
    result.failure = std::move(reported);
  }
  return result;
}

// Runs both sequences to their end in one wait: on the tries' sockets, and on the end of the
// system lookup while a try resolves the server's host name.
void runSequences(const lookupRun& run, std::array<trySequence, 2>& sequences,
                  std::vector<trySequence*>& order) {
  for (auto& seq : sequences) {
    startTry(run.context, seq.current, seq.type);
    settle(run, seq, order);
  }
  while (order.size() < sequences.size()) {
    std::int64_t now = platform::monotonicNanos();
    std::int64_t wakeAt = run.context.deadline;
    std::array<platform::waitItem, 2> items;
    std::array<int, 2> itemOf = {-1, -1};
    std::size_t count = 0;
    bool resolving = false;
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      exchange& ex = sequences[s].current;
      if (ex.state == tryState::done) continue;
      if (now >= ex.passDeadline) {
        passDeadlineReached(run.context, ex);
        settle(run, sequences[s], order);
        if (ex.state == tryState::done) continue;
      }
      wakeAt = std::min(wakeAt, ex.passDeadline);
      if (ex.state == tryState::resolving) {
        resolving = true;
        continue;
      }
      itemOf[s] = static_cast<int>(count);
      items[count++] = {ex.socket, ex.state == tryState::sending, false};
    }
    // Every sequence not yet finished has a socket or a system lookup to wait on; with nothing
    // to watch the wait would only sleep until wakeAt, never spin.
    std::span<platform::waitItem> watched(items.data(), count);
    std::string waitFailure = resolving ? platform::waitReadyOrResolved(watched, wakeAt - now)
                                        : platform::waitReady(watched, wakeAt - now);
    // The wait can end after the deadline it aimed at (rounded up to whole milliseconds, or on
    // Windows the next timer tick): whatever arrived by then came too late to count.
    now = platform::monotonicNanos();
    for (std::size_t s = 0; s < sequences.size(); ++s) {
      exchange& ex = sequences[s].current;
      if (ex.state == tryState::done) continue;
      if (now >= ex.passDeadline) {
        passDeadlineReached(run.context, ex);
      } else if (ex.state == tryState::resolving) {
        resolutionMayHaveEnded(ex);
        // A wait that failed would fail again at once: every try it watched fails rather than
        // spin until its deadline.
        if (!waitFailure.empty() && ex.state == tryState::resolving) waitFailed(ex, waitFailure);
      } else if (!waitFailure.empty()) {
        waitFailed(ex, waitFailure);
      } else if (itemOf[s] >= 0 && items[static_cast<std::size_t>(itemOf[s])].ready) {
        socketReady(run.context, ex);
      }
      settle(run, sequences[s], order);
    }
  }
}

}  // namespace

std::string describeFailure(const dnsFailure& failure) {
  std::string text = "lookup " + failure.name;
  if (!failure.server.empty()) text += " on " + failure.server;
  return text + ": " + failure.reason;
}

void prepareLookup(const serverTarget& server) {
  if (!server.literal) platform::readyResolver();
}

namespace {

lookupResult lookupOnce(systemConfig& config, const serverTarget& server, std::string_view name,
                        std::int64_t deadline) {
  // An address needs no lookup at all.
  if (platform::parseIpLiteral(name, 0)) return {{std::string(name)}, std::nullopt};

  std::int64_t now = platform::monotonicNanos();
  if (const auto* addresses = hostsEntry(config, name, now)) return {*addresses, std::nullopt};

  if (!isDomainName(name)) {
    return {{}, dnsFailure{std::string(reasonNoSuchHost), std::string(name), {}, true}};
  }

  refreshDnsServers(config, now);

  std::string absoluteName = endsWithDot(name) ? std::string(name) : std::string(name) + ".";
  if (isOnionName(absoluteName)) return {};
  lookupRun run{{server, absoluteName, deadline, config.resolveServerName},
                config.dnsServers,
                name,
                2 * config.dnsServers.size()};

  std::array<trySequence, 2> sequences;
  sequences[0].type = typeA;
  sequences[1].type = typeAAAA;
  std::vector<trySequence*> order;
  order.reserve(2);
  runSequences(run, sequences, order);
  return combine(run, order);
}

}  // namespace

lookupResult lookupHost(systemConfig& config, const serverTarget& server, std::string_view name,
                        std::int64_t deadline) {
  lookupResult result = lookupOnce(config, server, name, deadline);
  // A resolver thread readied for this lookup goes back to sleep.
  if (!server.literal) platform::standDown();
  return result;
}

}  // namespace zonetrial::dns
