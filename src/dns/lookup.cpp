#include "dns/lookup.h"

#include <algorithm>
#include <array>

#include "dns/nameRules.h"
#include "dns/wire.h"
#include "platform/udp.h"

namespace zonetrial::dns {
namespace {

constexpr std::int64_t cacheMaxAge = 5'000'000'000;  // both caches
constexpr std::int64_t passLimit = 5'000'000'000;    // one exchange pass on the wire

constexpr std::string_view reasonNoSuchHost = "no such host";
constexpr std::string_view reasonInvalid = "invalid DNS response";
constexpr std::string_view reasonUnmarshal = "cannot unmarshal DNS message";

bool endsWithDot(std::string_view s) {
  return !s.empty() && s.back() == '.';
}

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

const std::vector<std::string>* hostsEntry(systemConfig& config, std::string_view name,
                                           std::int64_t now) {
  bool fresh = config.hostsRead && now < config.hostsExpire && !config.hosts.empty();
  if (!fresh) {
    auto stamp = platform::statFile(config.hostsPath);
    if (!config.hostsRead || stamp != config.hostsStamp) {
      auto text = stamp ? platform::readTextFile(config.hostsPath) : std::nullopt;
      config.hosts = text ? parseHosts(*text) : hostsTable{};
      config.hostsStamp = stamp;
      config.hostsRead = true;
    }
    config.hostsExpire = now + cacheMaxAge;
  }
  if (config.hosts.empty()) return nullptr;
  auto it = config.hosts.find(hostsKey(name));
  return it == config.hosts.end() ? nullptr : &it->second;
}

void refreshDnsServers(systemConfig& config, std::int64_t now) {
  if (config.dnsServersRead && now - config.dnsServersReadAt <= cacheMaxAge) return;
  config.dnsServers = config.readDnsServers ? config.readDnsServers() : std::vector<std::string>{};
  // With nothing configured, tries are counted against the usual local defaults.
  if (config.dnsServers.empty()) config.dnsServers = {"127.0.0.1:53", "[::1]:53"};
  config.dnsServersReadAt = now;
  config.dnsServersRead = true;
}

// One lookup's shared facts.
struct lookupRun {
  const serverTarget& server;
  const std::vector<std::string>& entries;
  std::string_view name;
  std::string absoluteName;
  std::int64_t deadline;
  std::size_t maxTries;
};

// One question type's sequence of tries; each try is one exchange of one or two passes.
struct trySequence {
  std::uint16_t type = 0;
  std::size_t tryIndex = 0;
  int pass = 0;
  queryMessage query;
  std::uint16_t id = 0;
  platform::udpSocket socket;
  platform::socketAddress remote;
  std::int64_t passDeadline = 0;
  bool sendPending = false;
  bool finished = false;
  bool succeeded = false;
  std::size_t replySize = 0;
  std::array<std::uint8_t, udpPayloadSize> reply;  // only the first replySize bytes are read
  dnsFailure failure;
};

std::string localRemoteText(const trySequence& seq) {
  auto local = platform::localAddress(seq.socket);
  return (local ? platform::addressText(*local) : std::string("?")) + "->" +
         platform::addressText(seq.remote);
}

// The server as a dial failure names it.
std::string dialTarget(const serverTarget& server) {
  return server.literal ? platform::addressText(*server.literal) : server.dialText;
}

// Opens the pass's socket and sends the query; returns the failure reason, if any. This runs
// inside the timed window, before the first datagram leaves: texts are built only on failure.
std::optional<std::string> startPass(const lookupRun& run, trySequence& seq) {
  std::int64_t now = platform::monotonicNanos();
  if (now >= run.deadline) return "dial udp " + dialTarget(run.server) + ": i/o timeout";
  seq.passDeadline = std::min(run.deadline, now + passLimit);

  if (run.server.literal) {
    seq.remote = *run.server.literal;
  } else {
    const std::string& host = run.server.serverText;
    const std::string& target = run.server.dialText;
    if (host.empty()) return "dial udp " + target + ": missing address";
    if (host.find_first_of("[]") != std::string::npos) {
      return "dial udp: address " + target + ": unexpected bracket in address";
    }
    auto resolved = platform::resolveHostBounded(host, 53, seq.passDeadline);
    if (resolved.timedOut) return "dial udp " + target + ": i/o timeout";
    if (!resolved.error.empty()) return "dial udp: " + resolved.error;
    seq.remote = resolved.addresses.front();
  }

  auto opened = platform::udpOpen(seq.remote);
  if (!opened.socket.valid()) {
    return "dial udp " + platform::addressText(seq.remote) + ": " + opened.error;
  }
  seq.socket = opened.socket;
  auto sent = platform::udpSend(seq.socket, seq.query.view());
  seq.sendPending = sent.status == platform::ioResult::wouldBlock;
  if (sent.status == platform::ioResult::ok || seq.sendPending) return std::nullopt;
  return "write udp " + localRemoteText(seq) + ": " +
         (sent.error.empty() ? std::string("connection refused") : sent.error);
}

void finish(trySequence& seq, std::vector<trySequence*>& order) {
  platform::udpClose(seq.socket);
  seq.finished = true;
  order.push_back(&seq);
}

// Starts tries until one is waiting on the wire or the tries are used up.
void beginTry(const lookupRun& run, trySequence& seq, std::vector<trySequence*>& order) {
  while (seq.tryIndex < run.maxTries) {
    seq.id = newQueryId();
    seq.pass = 1;
    std::optional<std::string> failure;
    if (!buildQuery(seq.id, run.absoluteName, seq.type, seq.query)) {
      failure = "cannot marshal DNS message";
    } else {
      failure = startPass(run, seq);
    }
    if (!failure) return;
    platform::udpClose(seq.socket);
    seq.failure = {*failure, std::string(run.name), run.entries[seq.tryIndex % run.entries.size()],
                   false};
    ++seq.tryIndex;
  }
  finish(seq, order);
}

// The try failed: remember why against its entry and go on with the next one.
void failTry(const lookupRun& run, trySequence& seq, std::string reason,
             std::vector<trySequence*>& order) {
  platform::udpClose(seq.socket);
  seq.failure = {std::move(reason), std::string(run.name),
                 run.entries[seq.tryIndex % run.entries.size()], false};
  ++seq.tryIndex;
  beginTry(run, seq, order);
}

// The pass reached its deadline without a matching reply.
void timeOutPass(const lookupRun& run, trySequence& seq, std::vector<trySequence*>& order) {
  failTry(run, seq, "read udp " + localRemoteText(seq) + ": i/o timeout", order);
}

void handleReply(const lookupRun& run, trySequence& seq, std::span<const std::uint8_t> reply,
                 std::vector<trySequence*>& order) {
  replyOutcome outcome = classifyReply(reply, seq.type);
  if (outcome.outcome == replyOutcome::failure && outcome.reason == reasonInvalid) {
    failTry(run, seq, outcome.reason, order);
    return;
  }
  if (seq.pass == 1 && isTruncated(reply)) {
    // Same datagram, same ID, on a new socket; that second reply is taken as it comes.
    platform::udpClose(seq.socket);
    seq.pass = 2;
    if (auto failure = startPass(run, seq)) failTry(run, seq, *failure, order);
    return;
  }
  switch (outcome.outcome) {
    case replyOutcome::answer:
      seq.replySize = reply.size();  // the reply already lies at the start of seq.reply
      seq.succeeded = true;
      finish(seq, order);
      return;
    case replyOutcome::notFound:
      seq.failure = {std::string(reasonNoSuchHost), std::string(run.name),
                     run.entries[seq.tryIndex % run.entries.size()], true};
      finish(seq, order);
      return;
    case replyOutcome::failure:
      failTry(run, seq, outcome.reason, order);
      return;
  }
}

// Reads every datagram waiting on the socket, dropping all that do not answer our question.
// Datagrams are read straight into the sequence's reply buffer, so an answer needs no copy.
void drainSocket(const lookupRun& run, trySequence& seq, std::vector<trySequence*>& order) {
  std::span<std::uint8_t> buffer(seq.reply);
  for (;;) {
    auto received = platform::udpReceive(seq.socket, buffer);
    if (received.status == platform::ioResult::wouldBlock) return;
    if (received.status == platform::ioResult::refused) continue;
    if (received.status == platform::ioResult::failed) {
      failTry(run, seq, "read udp " + localRemoteText(seq) + ": " + received.error, order);
      return;
    }
    // A server that ignores the size we advertised still answered: its first 1,232 bytes
    // are the reply, so a cut record fails the try now rather than at the deadline.
    std::span<const std::uint8_t> datagram(buffer.data(), std::min(received.size, buffer.size()));
    if (!isMatchingReply(datagram, seq.id, run.absoluteName, seq.type)) continue;
    handleReply(run, seq, datagram, order);
    return;
  }
}

lookupResult combine(const lookupRun& run, const std::vector<trySequence*>& order) {
  lookupResult result;
  std::optional<dnsFailure> reported;
  for (const trySequence* seq : order) {
    if (!seq->succeeded) {
      if (!reported || !endsWithDot(run.name)) reported = seq->failure;
      continue;
    }
    std::span<const std::uint8_t> reply(seq->reply.data(), seq->replySize);
    if (!collectAddresses(reply, seq->type, result.addresses)) {
      reported = dnsFailure{std::string(reasonUnmarshal), std::string(run.name),
                            run.entries[seq->tryIndex % run.entries.size()], false};
    }
  }
  if (result.addresses.empty() && reported) {
    reported->name = std::string(run.name);
    result.failure = std::move(reported);
  }
  return result;
}

}  // namespace

std::string describeFailure(const dnsFailure& failure) {
  std::string text = "lookup " + failure.name;
  if (!failure.server.empty()) text += " on " + failure.server;
  return text + ": " + failure.reason;
}

systemConfig& processConfig() {
  static systemConfig config = [] {
    systemConfig c;
    c.hostsPath = platform::systemHostsPath();
    c.readDnsServers = platform::systemDnsServers;
    return c;
  }();
  return config;
}

lookupResult lookupHost(systemConfig& config, const serverTarget& server, std::string_view name,
                        std::int64_t deadline) {
  // An address needs no lookup at all.
  if (platform::parseIpLiteral(name, 0)) return {{std::string(name)}, std::nullopt};

  std::int64_t now = platform::monotonicNanos();
  if (const auto* addresses = hostsEntry(config, name, now)) return {*addresses, std::nullopt};

  if (!isDomainName(name)) {
    return {{}, dnsFailure{std::string(reasonNoSuchHost), std::string(name), {}, true}};
  }

  refreshDnsServers(config, now);

  lookupRun run{server,   config.dnsServers,
                name,     endsWithDot(name) ? std::string(name) : std::string(name) + ".",
                deadline, 2 * config.dnsServers.size()};
  if (isOnionName(run.absoluteName)) return {};

  std::array<trySequence, 2> sequences;
  sequences[0].type = typeA;
  sequences[1].type = typeAAAA;
  std::vector<trySequence*> order;
  order.reserve(2);
  for (auto& seq : sequences) beginTry(run, seq, order);

  while (order.size() < sequences.size()) {
    now = platform::monotonicNanos();
    std::int64_t wakeAt = run.deadline;
    std::array<platform::waitItem, 2> items;
    std::array<trySequence*, 2> waiting;
    std::size_t count = 0;
    for (auto& seq : sequences) {
      if (seq.finished) continue;
      if (now >= seq.passDeadline) {
        timeOutPass(run, seq, order);
        if (seq.finished) continue;
      }
      wakeAt = std::min(wakeAt, seq.passDeadline);
      items[count] = {seq.socket, seq.sendPending, false};
      waiting[count++] = &seq;
    }
    if (count == 0) continue;
    platform::waitReady(std::span(items.data(), count), wakeAt - now);
    // The wait can end after the deadline it aimed at (rounded up to whole milliseconds, or on
    // Windows the next timer tick): whatever arrived by then came too late to count.
    now = platform::monotonicNanos();
    for (std::size_t i = 0; i < count; ++i) {
      trySequence& seq = *waiting[i];
      if (seq.finished) continue;
      if (now >= seq.passDeadline) {
        timeOutPass(run, seq, order);
        continue;
      }
      if (!items[i].ready) continue;
      if (seq.sendPending) {
        auto sent = platform::udpSend(seq.socket, seq.query.view());
        if (sent.status == platform::ioResult::ok) {
          seq.sendPending = false;
        } else if (sent.status != platform::ioResult::wouldBlock) {
          failTry(run, seq, "write udp " + localRemoteText(seq) + ": " + sent.error, order);
        }
        continue;
      }
      drainSocket(run, seq, order);
    }
  }
  return combine(run, order);
}

}  // namespace zonetrial::dns
