// UDP sockets as the DNS exchange needs them: open connected and non-blocking, send one
// datagram, receive, wait on several at once, close. Host names are resolveHost's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/address.h"

namespace zonetrial::platform {

struct udpSocket {
  std::intptr_t handle = -1;
  bool valid() const { return handle != -1; }
};

/// Opens a non-blocking UDP socket connected to `address`; on failure the OS's own text.
struct openResult {
  udpSocket socket;
  std::string error;
};
openResult udpOpen(const socketAddress& address);

struct ioResult {
  enum kind { ok, wouldBlock, refused, failed };
  kind status = failed;
  std::size_t size = 0;  // for receive: the datagram's full length, which may exceed the buffer
  std::string error;     // OS text when failed
};
ioResult udpSend(udpSocket socket, std::span<const std::uint8_t> datagram);
ioResult udpReceive(udpSocket socket, std::span<std::uint8_t> buffer);
void udpClose(udpSocket& socket);

/// The socket's own address, for failure texts.
std::optional<socketAddress> localAddress(udpSocket socket);

/// The serving side, for the tests' fake DNS server: a non-blocking socket bound to
/// `address`, and datagrams received from and sent to any peer.
openResult udpBind(const socketAddress& address);
ioResult udpReceiveFrom(udpSocket socket, std::span<std::uint8_t> buffer, socketAddress& from);
/// A datagram of `size` bytes received from `sender`: its address goes to `from`; a sender of
/// a family other than IPv4 and IPv6 fails the receive.
inline ioResult receivedFrom(const sockaddr* sender, std::size_t size, socketAddress& from) {
  auto address = fromSockaddr(sender);
  if (!address) return {ioResult::failed, 0, "unknown address family"};
  from = *address;
  return {ioResult::ok, size, {}};
}
ioResult udpSendTo(udpSocket socket, std::span<const std::uint8_t> datagram,
                   const socketAddress& to);

/// Sockets that one wait watches at most.
inline constexpr std::size_t maxWaitSockets = 8;

/// Why a wait on more than maxWaitSockets sockets is refused.
inline std::string tooManyWaitSockets() {
  return "cannot wait on more than " + std::to_string(maxWaitSockets) + " sockets";
}

/// Waits until one of the sockets is readable (or writable where asked) or the time is up.
/// When the wait cannot be made (more than maxWaitSockets, or the system fails it) it returns
/// why, with nothing ready.
struct waitItem {
  udpSocket socket;
  bool wantWrite = false;
  bool ready = false;  // set on return
};
std::string waitReady(std::span<waitItem> items, std::int64_t timeoutNanos);

}  // namespace zonetrial::platform
