#include "platform/udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace zonetrial::platform {
namespace {

socklen_t toSockaddr(const socketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
    sin6->sin6_scope_id = address.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(address.port);
  std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<socketAddress> fromSockaddr(const sockaddr* sa) {
  socketAddress address;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
    address.port = ntohs(sin->sin_port);
    return address;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
    address.port = ntohs(sin6->sin6_port);
    address.scopeId = sin6->sin6_scope_id;
    if (address.scopeId != 0) {
      char name[IF_NAMESIZE] = {};
      address.zone = ::if_indextoname(address.scopeId, name) != nullptr
                         ? std::string(name)
                         : std::to_string(address.scopeId);
    }
    return address;
  }
  return std::nullopt;
}

std::string errnoText(int err) {
  // The OS's own words, lower-cased at the start as failure texts usually are.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace

std::optional<socketAddress> parseIpLiteral(std::string_view text, std::uint16_t port) {
  // inet_pton stops at a NUL byte, so a text holding one would pass for what precedes it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  socketAddress address;
  address.port = port;
  if (text.find(':') == std::string_view::npos) {
    // A dotted quad has at most 15 characters: every query name is longer and is turned away
    // here, at the start of each measured lookup, without a copy or a parse.
    char quad[16];
    if (text.size() >= sizeof quad) return std::nullopt;
    text.copy(quad, text.size());
    quad[text.size()] = '\0';
    in_addr v4{};
    // inet_pton accepts only the strict dotted-quad form, which is what counts as a literal.
    if (::inet_pton(AF_INET, quad, &v4) != 1) return std::nullopt;
    std::memcpy(address.bytes.data(), &v4, 4);
    return address;
  }
  std::string host(text);
  std::string zone;
  if (auto percent = host.find('%'); percent != std::string::npos) {
    zone = host.substr(percent + 1);
    host.resize(percent);
    if (zone.empty()) return std::nullopt;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::nullopt;
  address.v6 = true;
  std::memcpy(address.bytes.data(), &v6, 16);
  if (!zone.empty()) {
    address.zone = zone;
    unsigned index = ::if_nametoindex(zone.c_str());
    if (index == 0) {
      char* end = nullptr;
      unsigned long numeric = std::strtoul(zone.c_str(), &end, 10);
      if (end != nullptr && *end == '\0') index = static_cast<unsigned>(numeric);
    }
    address.scopeId = index;
  }
  return address;
}

std::string ipText(bool v6, std::span<const std::uint8_t> bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (bytes.size() < (v6 ? 16u : 4u)) return {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::string addressText(const socketAddress& address) {
  std::string ip = ipText(address.v6, address.bytes);
  if (address.v6) {
    if (!address.zone.empty()) ip += "%" + address.zone;
    return "[" + ip + "]:" + std::to_string(address.port);
  }
  return ip + ":" + std::to_string(address.port);
}

openResult udpOpen(const socketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = toSockaddr(address, storage);
  int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, "socket: " + errnoText(errno)};
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::string error = errnoText(errno);
    ::close(fd);
    return {{}, error};
  }
  return {{fd}, {}};
}

ioResult udpSend(udpSocket socket, std::span<const std::uint8_t> datagram) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(socket.handle), datagram.data(), datagram.size(), 0);
    if (n >= 0) return {ioResult::ok, static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
    if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
    return {ioResult::failed, 0, errnoText(errno)};
  }
}

ioResult udpReceive(udpSocket socket, std::span<std::uint8_t> buffer) {
  for (;;) {
    // MSG_TRUNC makes the result the datagram's real length, so an oversized one is seen.
    ssize_t n = ::recv(static_cast<int>(socket.handle), buffer.data(), buffer.size(), MSG_TRUNC);
    if (n >= 0) return {ioResult::ok, static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
    // An ICMP port-unreachable from an earlier datagram; the server may still answer.
    if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
    return {ioResult::failed, 0, errnoText(errno)};
  }
}

void udpClose(udpSocket& socket) {
  if (socket.valid()) ::close(static_cast<int>(socket.handle));
  socket.handle = -1;
}

std::optional<socketAddress> localAddress(udpSocket socket) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(static_cast<int>(socket.handle), reinterpret_cast<sockaddr*>(&storage),
                    &length) != 0) {
    return std::nullopt;
  }
  return fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
}

openResult udpBind(const socketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = toSockaddr(address, storage);
  int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, "socket: " + errnoText(errno)};
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::string error = errnoText(errno);
    ::close(fd);
    return {{}, error};
  }
  return {{fd}, {}};
}

ioResult udpReceiveFrom(udpSocket socket, std::span<std::uint8_t> buffer, socketAddress& from) {
  for (;;) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    ssize_t n = ::recvfrom(static_cast<int>(socket.handle), buffer.data(), buffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&storage), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
      if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
      return {ioResult::failed, 0, errnoText(errno)};
    }
    auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
    if (!sender) return {ioResult::failed, 0, "unknown address family"};
    from = *sender;
    return {ioResult::ok, static_cast<std::size_t>(n), {}};
  }
}

ioResult udpSendTo(udpSocket socket, std::span<const std::uint8_t> datagram,
                   const socketAddress& to) {
  sockaddr_storage storage;
  socklen_t length = toSockaddr(to, storage);
  for (;;) {
    ssize_t n = ::sendto(static_cast<int>(socket.handle), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<sockaddr*>(&storage), length);
    if (n >= 0) return {ioResult::ok, static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
    if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
    return {ioResult::failed, 0, errnoText(errno)};
  }
}

void waitReady(std::span<waitItem> items, std::int64_t timeoutNanos) {
  pollfd fds[8];
  std::size_t n = std::min<std::size_t>(items.size(), 8);
  for (std::size_t i = 0; i < n; ++i) {
    fds[i] = {static_cast<int>(items[i].socket.handle),
              static_cast<short>(items[i].wantWrite ? POLLOUT : POLLIN), 0};
  }
  // Round up so that a wait never ends just before the deadline it aims at.
  std::int64_t millis = timeoutNanos <= 0 ? 0 : (timeoutNanos + 999'999) / 1'000'000;
  if (millis > 60'000) millis = 60'000;
  int ready = ::poll(fds, n, static_cast<int>(millis));
  for (std::size_t i = 0; i < n; ++i) items[i].ready = ready > 0 && fds[i].revents != 0;
}

resolveResult resolveHostNow(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  resolveResult result;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    result.error = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return result;
  }
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto address = fromSockaddr(ai->ai_addr)) {
      address->port = port;
      result.addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(list);
  if (result.addresses.empty()) result.error = "no suitable address found";
  return result;
}

}  // namespace zonetrial::platform
