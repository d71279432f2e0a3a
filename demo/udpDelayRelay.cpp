// A UDP relay that makes a fast local DNS server look like a distant one: it forwards every
// datagram it receives to an upstream server and hands the reply back to the asker a fixed
// time after the upstream answered. The demo and the end-to-end tests put real servers behind
// it so that their answers take known, different times.
//
// Usage: udp_delay_relay <listen-ipv4> <upstream-ipv4> <delay-ms> [port]
//
// Every query gets an upstream socket of its own, so replies can never be confused, whatever
// IDs two askers pick. One poll loop serves all of them: a delayed reply never holds up
// another datagram.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

using steadyClock = std::chrono::steady_clock;

// An upstream that never answers must not leave its socket open for ever.
constexpr auto upstreamPatience = std::chrono::seconds(10);
constexpr std::size_t maxDatagram = 65535;

struct pendingQuery {
  int fd = -1;  // connected to the upstream
  sockaddr_in asker{};
  steadyClock::time_point sentAt;
};

struct delayedReply {
  steadyClock::time_point due;
  sockaddr_in asker{};
  std::vector<std::uint8_t> bytes;
};

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) {
  stopRequested = 1;
}

bool parseAddress(const char* text, std::uint16_t port, sockaddr_in& out) {
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, text, &out.sin_addr) == 1;
}

int usage() {
  std::fprintf(stderr, "usage: udp_delay_relay <listen-ipv4> <upstream-ipv4> <delay-ms> [port]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return usage();
  char* end = nullptr;
  const long delayMs = std::strtol(argv[3], &end, 10);
  if (*end != '\0' || delayMs < 0) return usage();
  const long port = argc == 5 ? std::strtol(argv[4], &end, 10) : 53;
  if (*end != '\0' || port < 1 || port > 65535) return usage();

  sockaddr_in listenAddress{};
  sockaddr_in upstreamAddress{};
  if (!parseAddress(argv[1], static_cast<std::uint16_t>(port), listenAddress) ||
      !parseAddress(argv[2], static_cast<std::uint16_t>(port), upstreamAddress)) {
    return usage();
  }
  const auto delay = std::chrono::milliseconds(delayMs);

  const int listener = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&listenAddress),
                             sizeof listenAddress) != 0) {
    std::fprintf(stderr, "udp_delay_relay: cannot listen on %s:%ld: %s\n", argv[1], port,
                 std::strerror(errno));
    return 1;
  }

  struct sigaction action {};
  action.sa_handler = requestStop;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::vector<pendingQuery> pending;
  // Every reply waits the same time, so they fall due in the order they arrived.
  std::deque<delayedReply> replies;
  std::vector<std::uint8_t> buffer(maxDatagram);
  std::vector<pollfd> fds;

  while (stopRequested == 0) {
    const auto now = steadyClock::now();

    while (!replies.empty() && replies.front().due <= now) {
      const delayedReply& reply = replies.front();
      ::sendto(listener, reply.bytes.data(), reply.bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&reply.asker), sizeof reply.asker);
      replies.pop_front();
    }
    for (auto it = pending.begin(); it != pending.end();) {
      if (now - it->sentAt > upstreamPatience) {
        ::close(it->fd);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }

    fds.assign(1, pollfd{listener, POLLIN, 0});
    for (const pendingQuery& query : pending) fds.push_back(pollfd{query.fd, POLLIN, 0});
    // Wake for the next reply that falls due, to the microsecond: the delays are a few
    // milliseconds, so a poll rounded to whole milliseconds would blur them.
    auto wait = std::chrono::nanoseconds(std::chrono::seconds(1));
    if (!replies.empty()) wait = replies.front().due - now;
    const timespec waitTime{
        static_cast<time_t>(wait.count() / 1'000'000'000),
        static_cast<long>(wait.count() % 1'000'000'000),
    };
    if (::ppoll(fds.data(), fds.size(), &waitTime, nullptr) < 0) {
      if (errno == EINTR) continue;
      std::perror("udp_delay_relay: poll");
      return 1;
    }

    // Upstream replies first (fds[1..] match pending[0..] as they were when polled).
    for (std::size_t i = fds.size() - 1; i >= 1; --i) {
      if ((fds[i].revents & (POLLIN | POLLERR)) == 0) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
      if (got < 0 && errno == ECONNREFUSED) {
        // The upstream is not there (yet): the asker will time out, as it would without us.
        ::close(fds[i].fd);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
        continue;
      }
      if (got < 0) continue;
      replies.push_back(
          delayedReply{steadyClock::now() + delay, pending[i - 1].asker,
                       std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + got)});
      ::close(fds[i].fd);
      pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }

    if ((fds[0].revents & POLLIN) != 0) {
      sockaddr_in asker{};
      socklen_t askerLength = sizeof asker;
      const ssize_t got = ::recvfrom(listener, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&asker), &askerLength);
      if (got < 0) continue;
      const int upstream = ::socket(AF_INET, SOCK_DGRAM, 0);
      if (upstream < 0) continue;
      if (::connect(upstream, reinterpret_cast<const sockaddr*>(&upstreamAddress),
                    sizeof upstreamAddress) != 0 ||
          ::send(upstream, buffer.data(), static_cast<std::size_t>(got), 0) < 0) {
        ::close(upstream);
        continue;
      }
      pending.push_back(pendingQuery{upstream, asker, steadyClock::now()});
    }
  }

  for (const pendingQuery& query : pending) ::close(query.fd);
  ::close(listener);
  return 0;
}
