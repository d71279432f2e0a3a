/*
 * Runs a UDP responder on a worker thread and builds the DNS messages it sends. The loop in
 * serve() reads a datagram, parses its question, records it, asks the script for replies and
 * queues them until they are due. The script and socket are set before the thread starts and are
 * then used without a lock; only the query list is shared under the mutex, and an atomic flag ends
 * the loop. The script factories wrap makeReply(), which turns a parsed query and a shape into
 * wire bytes.
 */
#include "support/fakeDnsServer.h"

#include <algorithm>
#include <stdexcept>

#include "platform/platform.h"
#include "platform/udp.h"

namespace zonetrial::testing {
namespace {

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

// Reads the question of a query we built ourselves: uncompressed labels, type, class.
void parseQuestion(receivedQuery& q) {
  const auto& b = q.bytes;
  // A datagram shorter than the 12-byte header keeps id 0, an empty name and type 0, but serve()
  // still records it and hands it to the script.
  if (b.size() < 12) return;
  q.id = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  std::size_t pos = 12;
  while (pos < b.size() && b[pos] != 0) {
    std::size_t len = b[pos];
    // A label running past the end stops parsing: the labels read so far stay in the name and the
    // type stays 0.
    if (pos + 1 + len > b.size()) return;
    for (std::size_t i = 0; i < len; ++i) q.name += static_cast<char>(b[pos + 1 + i]);
    q.name += '.';
    pos += 1 + len;
  }
  if (q.name.empty()) q.name.push_back('.');
  // pos is at the name's closing zero byte, so the type is in the next two bytes and the class in
  // the two after.
  if (pos + 5 <= b.size()) q.type = static_cast<std::uint16_t>(b[pos + 1] << 8 | b[pos + 2]);
}

// Offset just past the first question: the zero byte plus type and class make 5, clipped to the
// datagram. For the name "a." the zero is at 14, so the result is 19.
std::size_t questionEnd(const std::vector<std::uint8_t>& b) {
  std::size_t pos = 12;
  while (pos < b.size() && b[pos] != 0) pos += 1 + b[pos];
  return std::min(pos + 5, b.size());
}

struct pending {
  std::int64_t at;
  std::vector<std::uint8_t> bytes;
  platform::socketAddress to;
};

void serve(fakeDnsServer* server) {
  std::vector<pending> queue;
  std::size_t n = 0;
  while (!server->stopping.load()) {
    std::int64_t now = platform::monotonicNanos();
    for (auto it = queue.begin(); it != queue.end();) {
      if (it->at <= now) {
        platform::udpSendTo(server->socket, it->bytes, it->to);
        it = queue.erase(it);
      } else {
        ++it;
      }
    }
    // With nothing queued the wait still ends after 20 ms, so that the loop sees the stopping flag
    // and the destructor's join returns.
    std::int64_t wait = 20'000'000;
    for (const auto& p : queue) wait = std::min(wait, std::max<std::int64_t>(0, p.at - now));
    // A send due within two milliseconds is timed by a sleep: the wait rounds up to whole
    // milliseconds, and the tests of the lookup's deadline need finer timing than that.
    if (!queue.empty() && wait < 2'000'000) {
      platform::sleepNanos(wait);
      continue;
    }
    platform::waitItem item{server->socket};
    platform::waitReady(std::span(&item, 1), wait);
    if (!item.ready) continue;
    std::uint8_t buf[4096];
    platform::socketAddress from;
    auto got = platform::udpReceiveFrom(server->socket, buf, from);
    if (got.status != platform::ioResult::ok) continue;
    receivedQuery q;
    q.bytes.assign(buf, buf + std::min(got.size, sizeof buf));
    q.at = platform::monotonicNanos();
    q.sourcePort = from.port;
    parseQuestion(q);
    {
      // The lock is released before the script runs, so a script may itself call received().
      // Recording first also means a query is listed before its reply goes out.
      std::lock_guard lock(server->mutex);
      server->queries.push_back(q);
    }
    // Delays count from the receive time, not from the end of the script. A delay of 0 is sent on
    // the next pass, and replies due in the same pass leave in the script's order.
    for (auto& action : server->script(q, n++)) {
      queue.push_back({q.at + action.delayNanos, std::move(action.bytes), from});
    }
  }
}

}  // namespace

fakeDnsServer::~fakeDnsServer() {
  stopping = true;
  // The worker uses the socket until it returns, so the join must come before the close. It is not
  // joinable if starting failed before the thread was created.
  if (worker.joinable()) worker.join();
  platform::udpClose(socket);
}

std::vector<receivedQuery> fakeDnsServer::received() {
  std::lock_guard lock(mutex);
  return queries;
}

std::unique_ptr<fakeDnsServer> startFakeDnsServer(const std::string& address, fakeScript script,
                                                  std::uint16_t port) {
  auto server = std::make_unique<fakeDnsServer>();
  server->address = address;
  server->script = std::move(script);
  auto local = platform::parseIpLiteral(address, port);
  if (!local) throw std::runtime_error("fake DNS server: not an IP literal: " + address);
  auto bound = platform::udpBind(*local);
  if (!bound.socket.valid()) {
    throw std::runtime_error("fake DNS server cannot bind " + address + ": " + bound.error);
  }
  server->socket = bound.socket;
  // Started last, because serve() reads the fields set above without a lock. The raw pointer stays
  // good since the destructor joins the thread.
  server->worker = std::thread(serve, server.get());
  return server;
}

fakeRecord aRecord(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {1, {a, b, c, d}};
}

fakeRecord aaaaRecord(std::uint8_t last) {
  return {28, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}};
}

std::vector<std::uint8_t> makeReply(const receivedQuery& query, const replyShape& shape) {
  std::vector<std::uint8_t> out;
  put16(out, shape.id.value_or(query.id));
  std::uint16_t flags = 0x8000 | 0x0100;  // QR, RD echoed
  if (shape.authoritative) flags |= 0x0400;
  if (shape.truncated) flags |= 0x0200;
  if (shape.recursionAvailable) flags |= 0x0080;
  // The header holds only the low four bits. Response code 16 needs rcode 0 here and extendedRcode
  // 1, since 1 << 4 | 0 is 16.
  flags |= static_cast<std::uint16_t>(shape.rcode & 0xf);
  put16(out, flags);
  put16(out, shape.noQuestion ? 0 : (shape.secondQuestion ? 2 : 1));
  put16(out, static_cast<std::uint16_t>(shape.answers.size()));
  put16(out, 0);
  put16(out, shape.extendedRcode ? 1 : 0);
  if (!shape.noQuestion) {
    std::size_t end = questionEnd(query.bytes);
    out.insert(out.end(), query.bytes.begin() + 12, query.bytes.begin() + static_cast<long>(end));
    if (shape.type) {
      // The copied question ends with type and class, so its type is 4 and 3 bytes from the end.
      // This has to happen before a second question is appended.
      out[out.size() - 4] = static_cast<std::uint8_t>(*shape.type >> 8);
      out[out.size() - 3] = static_cast<std::uint8_t>(*shape.type & 0xff);
    }
    if (shape.secondQuestion) {
      // 0xc00c is a compression pointer to offset 12, where the first question's name starts.
      out.insert(out.end(), {0xc0, 0x0c, 0x00, 0x10, 0x00, 0x01});  // same name, TXT
    }
  }
  for (const auto& record : shape.answers) {
    out.insert(out.end(), {0xc0, 0x0c});  // owner: the question's name
    put16(out, record.type);
    put16(out, 1);
    out.insert(out.end(), {0, 0, 0, 60});
    put16(out, static_cast<std::uint16_t>(record.rdata.size()));
    out.insert(out.end(), record.rdata.begin(), record.rdata.end());
  }
  if (shape.extendedRcode) {
    out.push_back(0);  // root
    put16(out, 41);
    // In an OPT record the class field carries the UDP payload size, and the four TTL bytes carry
    // the upper response code, the version and two flag bytes.
    put16(out, 1232);
    out.push_back(*shape.extendedRcode);
    out.push_back(shape.optVersion);
    out.insert(out.end(), {0, 0});
    put16(out, 0);
  }
  return out;
}

fakeScript answerWith(replyShape shape) {
  return [shape](const receivedQuery& q, std::size_t) {
    return std::vector<fakeAction>{{makeReply(q, shape), 0}};
  };
}

fakeScript answerByType(replyShape forA, replyShape forAAAA) {
  return [forA, forAAAA](const receivedQuery& q, std::size_t) {
    // Whatever is not type 28 (AAAA) gets forA, including queries whose type could not be parsed.
    return std::vector<fakeAction>{{makeReply(q, q.type == 28 ? forAAAA : forA), 0}};
  };
}

fakeScript silent() {
  return [](const receivedQuery&, std::size_t) { return std::vector<fakeAction>{}; };
}

}  // namespace zonetrial::testing
