// The floor the benchmarks hold our lookups against: the least any client must do for one
// lookup (two fresh sockets, the A and AAAA questions sent, both replies awaited with poll).
// Header-only, since every .cpp under bench/ is a program of its own.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>

#include "dns/wire.h"
#include "platform/platform.h"

namespace zonetrial::bench {

/// Looks `absoluteName` up at `to`; the elapsed nanoseconds, or -1 when a reply did not come
/// within a second.
inline std::int64_t minimalLookup(const sockaddr_in& to, std::string_view absoluteName,
                                  std::uint16_t id) {
  dns::queryMessage queries[2];
  dns::buildQuery(id, absoluteName, dns::typeA, queries[0]);
  dns::buildQuery(static_cast<std::uint16_t>(id + 1), absoluteName, dns::typeAAAA, queries[1]);

  std::int64_t start = platform::monotonicNanos();
  pollfd fds[2];
  for (int i = 0; i < 2; ++i) {
    fds[i] = {::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0), POLLIN, 0};
    ::sendto(fds[i].fd, queries[i].bytes.data(), queries[i].size, 0,
             reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int pending = 2;
  std::uint8_t buf[dns::udpPayloadSize];
  while (pending > 0) {
    if (::poll(fds, 2, 1000) <= 0) break;
    for (auto& fd : fds) {
      if (fd.fd >= 0 && (fd.revents & POLLIN) && ::recv(fd.fd, buf, sizeof buf, 0) > 0) {
        ::close(fd.fd);
        fd.fd = -1;  // poll skips negative descriptors
        --pending;
      }
    }
  }
  std::int64_t took = platform::monotonicNanos() - start;
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  return pending == 0 ? took : -1;
}

}  // namespace zonetrial::bench
