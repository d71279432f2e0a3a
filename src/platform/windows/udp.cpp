// Winsock side of the UDP sockets. The behaviour above this file is the POSIX one: connected
// non-blocking sockets, a port-unreachable report that never ends a wait, and the same
// address texts.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
// Winsock must come before windows.h, and the rest after both.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <mswsock.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include "platform/udp.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/platform.h"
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

int toSockaddr(const socketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = ::htons(address.port);
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
    sin6->sin6_scope_id = address.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out);
  sin->sin_family = AF_INET;
  sin->sin_port = ::htons(address.port);
  std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<socketAddress> fromSockaddr(const sockaddr* sa) {
  socketAddress address;
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
    address.port = ::ntohs(sin->sin_port);
    return address;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
    address.port = ::ntohs(sin6->sin6_port);
    address.scopeId = sin6->sin6_scope_id;
    // The number, as ipconfig shows it: the interface names the system would give here
    // ("ethernet_32770") appear nowhere a user looks.
    if (address.scopeId != 0) address.zone = std::to_string(address.scopeId);
    return address;
  }
  return std::nullopt;
}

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

// The textual forms are parsed and printed here rather than by inet_pton/inet_ntop, whose
// Windows versions accept and print a few forms differently from the C library on Linux
// (leading zeros, where an embedded IPv4 part is shown); both builds must read alike.
bool parseDecimalOctet(std::string_view& text, std::uint8_t& out) {
  std::size_t digits = 0;
  unsigned value = 0;
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    value = value * 10 + static_cast<unsigned>(text[digits] - '0');
    ++digits;
  }
  if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[0] == '0')) return false;
  out = static_cast<std::uint8_t>(value);
  text.remove_prefix(digits);
  return true;
}

bool parseIPv4(std::string_view text, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    if (!parseDecimalOctet(text, out[i])) return false;
  }
  return text.empty();
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parseIPv6(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  std::size_t filled = 0;  // bytes written so far
  int gap = -1;            // byte index where "::" stands
  if (text.starts_with("::")) {
    gap = 0;
    text.remove_prefix(2);
  } else if (text.starts_with(":")) {
    return false;
  }
  while (!text.empty()) {
    if (filled + 2 > 16) return false;
    // A dotted IPv4 tail takes the last four bytes.
    std::size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (filled + 4 > 16 || !parseIPv4(part, bytes + filled)) return false;
      filled += 4;
      text = {};
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    unsigned group = 0;
    for (char c : part) {
      int v = hexValue(c);
      if (v < 0) return false;
      group = group << 4 | static_cast<unsigned>(v);
    }
    bytes[filled++] = static_cast<std::uint8_t>(group >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(group & 0xff);
    if (end == std::string_view::npos) {
      text = {};
      break;
    }
    text.remove_prefix(end + 1);
    if (text.starts_with(":")) {
      if (gap >= 0) return false;
      gap = static_cast<int>(filled);
      text.remove_prefix(1);
    } else if (text.empty()) {
      return false;  // a single trailing colon
    }
  }
  if (gap < 0) {
    if (filled != 16) return false;
  } else {
    if (filled == 16) return false;  // "::" must stand for at least one group
    std::size_t tail = filled - static_cast<std::size_t>(gap);
    std::memmove(bytes + 16 - tail, bytes + gap, tail);
    std::memset(bytes + gap, 0, 16 - tail - static_cast<std::size_t>(gap));
  }
  std::memcpy(out, bytes, 16);
  return true;
}

void appendIPv4(std::string& out, const std::uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(b[i]);
  }
}

// RFC 5952 as the C library on Linux prints it: lower-case hex without leading zeros, the
// first longest run of two or more zero groups as "::", and a dotted tail for the IPv4-mapped
// and IPv4-compatible forms.
std::string formatIPv6(const std::uint8_t* b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = unsigned{b[2 * i]} << 8 | b[2 * i + 1];
  int bestStart = -1, bestLength = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestStart = i;
      bestLength = j - i;
    }
    i = j;
  }
  if (bestLength < 2) bestStart = -1;
  bool dottedTail = bestStart == 0 && (bestLength == 6 || (bestLength == 5 && groups[5] == 0xffff));
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out += ':';
    if (dottedTail && i == 6) {
      appendIPv4(out, b + 12);
      break;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    out += hex;
  }
  return out;
}

}  // namespace

std::optional<socketAddress> parseIpLiteral(std::string_view text, std::uint16_t port) {
  socketAddress address;
  address.port = port;
  if (text.find(':') == std::string_view::npos) {
    if (!parseIPv4(text, address.bytes.data())) return std::nullopt;
    return address;
  }
  std::string_view host = text;
  std::string zone;
  if (auto percent = host.find('%'); percent != std::string_view::npos) {
    zone = std::string(host.substr(percent + 1));
    host = host.substr(0, percent);
    if (zone.empty()) return std::nullopt;
  }
  if (!parseIPv6(host, address.bytes.data())) return std::nullopt;
  address.v6 = true;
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
  if (bytes.size() < (v6 ? 16u : 4u)) return {};
  if (v6) return formatIPv6(bytes.data());
  std::string out;
  appendIPv4(out, bytes.data());
  return out;
}

std::string addressText(const socketAddress& address) {
  std::string ip = ipText(address.v6, address.bytes);
  if (address.v6) {
    if (!address.zone.empty()) ip += "%" + address.zone;
    return "[" + ip + "]:" + std::to_string(address.port);
  }
  return ip + ":" + std::to_string(address.port);
}

namespace {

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
  auto sender = fromSockaddr(reinterpret_cast<sockaddr*>(&storage));
  if (!sender) return {ioResult::failed, 0, "unknown address family"};
  from = *sender;
  return {ioResult::ok, static_cast<std::size_t>(n), {}};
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

void waitReady(std::span<waitItem> items, std::int64_t timeoutNanos) {
  // Round up so that a wait never ends just before the deadline it aims at.
  std::int64_t millis = timeoutNanos <= 0 ? 0 : (timeoutNanos + 999'999) / 1'000'000;
  if (millis > 60'000) millis = 60'000;
  WSAPOLLFD fds[8];
  std::size_t n = std::min<std::size_t>(items.size(), 8);
  if (n == 0) {
    // WSAPoll refuses an empty set, where poll() would just wait.
    sleepNanos(millis * 1'000'000);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // POLLRDNORM/POLLWRNORM: WSAPoll rejects the priority-band bits that POLLIN includes on
    // some providers.
    fds[i] = {nativeHandle(items[i].socket),
              static_cast<SHORT>(items[i].wantWrite ? POLLWRNORM : POLLRDNORM), 0};
  }
  int ready = ::WSAPoll(fds, static_cast<ULONG>(n), static_cast<INT>(millis));
  for (std::size_t i = 0; i < n; ++i) items[i].ready = ready > 0 && fds[i].revents != 0;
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
  for (ADDRINFOW* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto address = fromSockaddr(ai->ai_addr)) {
      address->port = port;
      result.addresses.push_back(*address);
    }
  }
  ::FreeAddrInfoW(list);
  if (result.addresses.empty()) result.error = "no suitable address found";
  return result;
}

}  // namespace zonetrial::platform
