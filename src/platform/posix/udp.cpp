/*
 * Non-blocking UDP sockets, a wait on several of them and the blocking host lookup, written on
 * POSIX calls. A socket comes either from udpOpen, tied to one peer and used with udpSend and
 * udpReceive, or from udpBind, which hears any sender through udpReceiveFrom and answers with
 * udpSendTo. A caller that gets wouldBlock can sleep in waitReady and then try again. Failures
 * come back as values, with errno turned into a result kind or text on the spot.
 */
#include "platform/udp.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "platform/asciiText.h"
#include "platform/platform.h"
#include "platform/posix/common.h"
#include "platform/resolveHost.h"

namespace zonetrial::platform {
namespace {

std::string errnoText(int err) {
  // The OS's own words, lower-cased at the start as failure texts usually are.
  return lowerFirstLetter(std::strerror(err));
}

}  // namespace

openResult udpOpen(const socketAddress& address) {
  sockaddr_storage storage;
  socklen_t length = toSockaddr(address, storage);
  // Both flags are set as the socket is made, so no other thread can fork and exec before
  // close-on-exec holds.
  int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {{}, "socket: " + errnoText(errno)};
  // For UDP this sends nothing: it fixes the peer, so the kernel drops datagrams from other
  // addresses and can report a refused port on this socket.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    // The text is taken before close, which may overwrite errno.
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
    // The count can exceed the buffer: a 600-byte datagram read into 512 bytes gives 600 with only
    // 512 written, so compare it with the buffer's size before reading that far.
    if (n >= 0) return {ioResult::ok, static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
    // An ICMP port-unreachable from an earlier datagram; the server may still answer.
    if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
    return {ioResult::failed, 0, errnoText(errno)};
  }
}

// Resets the caller's own handle; copies of the udpSocket keep the old number, which the system
// may hand out again.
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
    // recvfrom overwrites the length, so each try starts from the full size.
    socklen_t length = sizeof storage;
    ssize_t n = ::recvfrom(static_cast<int>(socket.handle), buffer.data(), buffer.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&storage), &length);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
      if (errno == ECONNREFUSED) return {ioResult::refused, 0, {}};
      return {ioResult::failed, 0, errnoText(errno)};
    }
    return receivedFrom(reinterpret_cast<sockaddr*>(&storage), static_cast<std::size_t>(n), from);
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

// Rounds up, so that a short wait does not become a poll that returns at once: 1 ns gives 1 ms,
// 1,500,000 ns gives 2 ms. The cap of 60,000 ms means a longer wait can end early with nothing
// ready.
int waitMillis(std::int64_t timeoutNanos) {
  if (timeoutNanos <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>((timeoutNanos + 999'999) / 1'000'000, 60'000));
}

std::string waitReady(std::span<waitItem> items, std::int64_t timeoutNanos) {
  // Cleared before anything can fail, so an error return leaves no stale flag set.
  for (waitItem& item : items) item.ready = false;
  if (items.size() > maxWaitSockets) return tooManyWaitSockets();
  std::array<pollfd, maxWaitSockets> fds;
  for (std::size_t i = 0; i < items.size(); ++i) {
    fds[i] = {static_cast<int>(items[i].socket.handle),
              static_cast<short>(items[i].wantWrite ? POLLOUT : POLLIN), 0};
  }
  int ready = ::poll(fds.data(), items.size(), waitMillis(timeoutNanos));
  // A signal that ends the wait early is a wake-up with nothing to see, not a failure.
  if (ready < 0) return errno == EINTR ? std::string() : "poll: " + errnoText(errno);
  // Any event counts, POLLERR and POLLHUP included, so that the next send or receive is made and
  // reports the error.
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = ready > 0 && fds[i].revents != 0;
  return {};
}

resolveResult resolveHostNow(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type, or getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  resolveResult result;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM only says that the reason is in errno.
    result.error = rc == EAI_SYSTEM ? errnoText(errno) : ::gai_strerror(rc);
    return result;
  }
  result.addresses = addressesOf(list, port);
  ::freeaddrinfo(list);
  // A lookup can succeed and still leave no address; the caller then gets a reason too.
  if (result.addresses.empty()) result.error = "no suitable address found";
  return result;
}

}  // namespace zonetrial::platform
