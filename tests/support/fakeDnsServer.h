// A scriptable DNS server on a loopback address at port 53, on a thread of its own: for the
// replies no real server gives on demand (silence, lateness, truncation, wrong IDs, odd codes).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"

namespace zonetrial::testing {

/// A query as the server saw it.
struct receivedQuery {
  std::vector<std::uint8_t> bytes;
  std::uint16_t id = 0;
  std::string name;  // as on the wire, with the final dot
  std::uint16_t type = 0;
  std::uint16_t sourcePort = 0;
  std::int64_t at = 0;  // monotonic nanoseconds
};

/// One datagram to send back, after a delay.
struct fakeAction {
  std::vector<std::uint8_t> bytes;
  std::int64_t delayNanos = 0;
};

/// Decides the replies to the n-th query (n counts from 0 over the server's life).
using fakeScript = std::function<std::vector<fakeAction>(const receivedQuery&, std::size_t n)>;

struct fakeDnsServer {
  std::string address;
  fakeScript script;
  platform::udpSocket socket;
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::vector<receivedQuery> queries;
  std::thread worker;

  ~fakeDnsServer();
  /// Everything received so far.
  std::vector<receivedQuery> received();
};

/// Starts a server on `address` (an IPv4 or IPv6 loopback literal) at `port`.
std::unique_ptr<fakeDnsServer> startFakeDnsServer(const std::string& address, fakeScript script,
                                                  std::uint16_t port = 53);

/// A record of the answer section.
struct fakeRecord {
  std::uint16_t type = 1;
  std::vector<std::uint8_t> rdata;
};
fakeRecord aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
fakeRecord aaaaRecord(std::uint8_t last);  // 2001:db8::last

/// How to shape a reply to a query.
struct replyShape {
  int rcode = 0;
  bool authoritative = false;
  bool recursionAvailable = true;
  bool truncated = false;
  std::vector<fakeRecord> answers;
  std::optional<std::uint8_t> extendedRcode;  // adds an OPT record with this upper RCODE
  std::uint8_t optVersion = 0;
  std::optional<std::uint16_t> id;    // another ID than the query's
  std::optional<std::uint16_t> type;  // another question type than the query's
  bool noQuestion = false;
  bool secondQuestion = false;
};
std::vector<std::uint8_t> makeReply(const receivedQuery& query, const replyShape& shape);

/// Scripts for the common cases.
fakeScript answerWith(replyShape shape);
fakeScript answerByType(replyShape forA, replyShape forAAAA);
fakeScript silent();

}  // namespace zonetrial::testing
