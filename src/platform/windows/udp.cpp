// Winsock side of the UDP sockets. The behaviour above this file is the POSIX one: connected
// non-blocking sockets and a port-unreachable report that never ends a wait.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock must come before windows.h, and the rest after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include "platform/udp.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "platform/resolveHost.h"
#include "platform/windows/common.h"

namespace zonetrial::platform {

void startWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

namespace {

SOCKET nativeHandle(udpSocket socket) {
  return static_cast<SOCKET>(socket.handle);
}

std::string lastSocketError() {
  return systemErrorText(static_cast<unsigned long>(::WSAGetLastError()));
}

#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

// Windows reports an ICMP port-unreachable as WSAECONNRESET, and an ICMP time-exceeded as
// WSAENETRESET, on the next receive, which would end the wait for a reply that may still
// come; the POSIX build just reads on.
void ignoreIcmpReports(SOCKET s) {
  for (DWORD code : {DWORD{SIO_UDP_CONNRESET}, DWORD{SIO_UDP_NETRESET}}) {
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, code, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
  }
}

// A non-blocking UDP socket with ICMP reports switched off, not inherited by child processes.
// An IPv6 one also carries IPv4 (IPV6_V6ONLY off), as on Linux: a server written in the
// IPv4-mapped form ::ffff:192.0.2.1 is reached over IPv4 there, where Windows would refuse it.
openResult newSocket(const socketAddress& address, sockaddr_storage& storage, int& length) {
  startWinsock();
  length = toSockaddr(address, storage);
  SOCKET s = ::WSASocketW(storage.ss_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {{}, "socket: " + lastSocketError()};
  u_long nonBlocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonBlocking);
  ignoreIcmpReports(s);
  if (address.v6) {
    DWORD v6Only = FALSE;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                 sizeof v6Only);
  }
  return {{static_cast<std::intptr_t>(s)}, {}};
}

}  // namespace

ioResult fromSocketError(int error) {
  if (error == WSAEWOULDBLOCK) return {ioResult::wouldBlock, 0, {}};
  // ICMP reports that reach a socket despite ignoreIcmpReports; the server may still answer.
  if (error == WSAECONNRESET || error == WSAENETRESET || error == WSAECONNREFUSED) {
    return {ioResult::refused, 0, {}};
  }
  return {ioResult::failed, 0, systemErrorText(static_cast<unsigned long>(error))};
}

openResult udpOpen(const socketAddress& address) {
  sockaddr_storage storage;
  int length = 0;
  openResult opened = newSocket(address, storage, length);
  if (!opened.socket.valid()) return opened;
  if (::connect(nativeHandle(opened.socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::string error = lastSocketError();
    udpClose(opened.socket);
    return {{}, error};
  }
  return opened;
}

ioResult udpSend(udpSocket socket, std::span<const std::uint8_t> datagram) {
  int n = ::send(nativeHandle(socket), reinterpret_cast<const char*>(datagram.data()),
                 static_cast<int>(datagram.size()), 0);
  if (n != SOCKET_ERROR) return {ioResult::ok, static_cast<std::size_t>(n), {}};
  return fromSocketError(::WSAGetLastError());
}

ioResult udpReceive(udpSocket socket, std::span<std::uint8_t> buffer) {
  int n = ::recv(nativeHandle(socket), reinterpret_cast<char*>(buffer.data()),
                 static_cast<int>(buffer.size()), 0);
  if (n != SOCKET_ERROR) return {ioResult::ok, static_cast<std::size_t>(n), {}};
  int error = ::WSAGetLastError();
  // Winsock fills the buffer with the datagram's first bytes, drops the rest and does not say
  // how long it was; one byte more than the buffer tells the caller that it was cut.
  if (error == WSAEMSGSIZE) return {ioResult::ok, buffer.size() + 1, {}};
  return fromSocketError(error);
}

void udpClose(udpSocket& socket) {
  if (socket.valid()) ::closesocket(nativeHandle(socket));
  socket.handle = -1;
}

std::optional<socketAddress> localAddress(udpSocket socket) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  if (::getsockname(nativeHandle(socket), reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return std::nullopt;
  }
  return fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
}

openResult udpBind(const socketAddress& address) {
  // An IPv4 address is bound through a dual-stack IPv6 socket at its mapped form
  // (::ffff:a.b.c.d). Wine turns the bind of an IPv4 datagram socket to any loopback address
  // but 127.0.0.1 into a bind to the wildcard address, so replies would leave from 127.0.0.1
  // and a client connected to the address asked for would never see them; the mapped form is
  // bound as given there, and is equally valid on Windows itself.
  socketAddress bound = address;
  if (!address.v6) {
    bound.v6 = true;
    bound.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::copy_n(address.bytes.begin(), 4, bound.bytes.begin() + 12);
  }
  sockaddr_storage storage;
  int length = 0;
  openResult opened = newSocket(bound, storage, length);
  if (!opened.socket.valid()) return opened;
  if (::bind(nativeHandle(opened.socket), reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    std::string error = lastSocketError();
    udpClose(opened.socket);
    return {{}, error};
  }
  return opened;
}

ioResult udpReceiveFrom(udpSocket socket, std::span<std::uint8_t> buffer, socketAddress& from) {
  sockaddr_storage storage{};
  int length = sizeof storage;
  int n = ::recvfrom(nativeHandle(socket), reinterpret_cast<char*>(buffer.data()),
                     static_cast<int>(buffer.size()), 0, reinterpret_cast<sockaddr*>(&storage),
                     &length);
  if (n == SOCKET_ERROR) {
    int error = ::WSAGetLastError();
    if (error != WSAEMSGSIZE) return fromSocketError(error);
    n = static_cast<int>(buffer.size()) + 1;
  }
  return receivedFrom(reinterpret_cast<sockaddr*>(&storage), static_cast<std::size_t>(n), from);
}

ioResult udpSendTo(udpSocket socket, std::span<const std::uint8_t> datagram,
                   const socketAddress& to) {
  sockaddr_storage storage;
  int length = toSockaddr(to, storage);
  int n =
      ::sendto(nativeHandle(socket), reinterpret_cast<const char*>(datagram.data()),
               static_cast<int>(datagram.size()), 0, reinterpret_cast<sockaddr*>(&storage), length);
  if (n != SOCKET_ERROR) return {ioResult::ok, static_cast<std::size_t>(n), {}};
  return fromSocketError(::WSAGetLastError());
}

int waitMillis(std::int64_t timeoutNanos) {
  if (timeoutNanos <= 0) return 0;
  return static_cast<int>(std::min<std::int64_t>((timeoutNanos + 999'999) / 1'000'000, 60'000));
}

std::string waitReady(std::span<waitItem> items, std::int64_t timeoutNanos) {
  for (waitItem& item : items) item.ready = false;
  if (items.size() > maxWaitSockets) return tooManyWaitSockets();
  const int millis = waitMillis(timeoutNanos);
  if (items.empty()) {
    // WSAPoll refuses an empty set, where poll() would just wait.
    sleepNanos(std::int64_t{millis} * 1'000'000);
    return {};
  }
  std::array<WSAPOLLFD, maxWaitSockets> fds;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // POLLRDNORM/POLLWRNORM: WSAPoll rejects the priority-band bits that POLLIN includes on
    // some providers.
    fds[i] = {nativeHandle(items[i].socket),
              static_cast<SHORT>(items[i].wantWrite ? POLLWRNORM : POLLRDNORM), 0};
  }
  int ready = ::WSAPoll(fds.data(), static_cast<ULONG>(items.size()), millis);
  if (ready == SOCKET_ERROR) return "WSAPoll: " + lastSocketError();
  for (std::size_t i = 0; i < items.size(); ++i) items[i].ready = ready > 0 && fds[i].revents != 0;
  return {};
}

resolveResult resolveHostNow(const std::string& host, std::uint16_t port) {
  startWinsock();
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  ADDRINFOW* list = nullptr;
  resolveResult result;
  int rc = ::GetAddrInfoW(wideFromUtf8(host).c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    result.error = systemErrorText(static_cast<unsigned long>(rc));
    return result;
  }
  result.addresses = addressesOf(list, port);
  ::FreeAddrInfoW(list);
  if (result.addresses.empty()) result.error = "no suitable address found";
  return result;
}

}  // namespace zonetrial::platform
