// The text forms follow the C library on Linux to the byte, inet_pton for reading and inet_ntop
// for writing: the Windows versions of both accept and print a few forms differently (leading
// zeros, where an embedded IPv4 part is shown), and the same address must read alike everywhere.
#include "platform/address.h"

#ifdef _WIN32
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on
#else
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>

namespace zonetrial::platform {
namespace {

// Four decimal octets, each without leading zeros, which some readers take for octal.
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

// RFC 4291 §2.2: eight groups of one to four hex digits, one "::" for a run of at least one
// zero group, and a dotted IPv4 tail in place of the last two groups.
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
    std::size_t end = text.find(':');
    std::string_view part = text.substr(0, end);
    if (end == std::string_view::npos && part.find('.') != std::string_view::npos) {
      if (filled + 4 > 16 || !parseIPv4(part, bytes + filled)) return false;
      filled += 4;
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
    if (end == std::string_view::npos) break;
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
    if (b[i] >= 100) out += static_cast<char>('0' + b[i] / 100);
    if (b[i] >= 10) out += static_cast<char>('0' + b[i] / 10 % 10);
    out += static_cast<char>('0' + b[i] % 10);
  }
}

// RFC 5952 §4: lower-case hex without leading zeros, the first longest run of two or more zero
// groups as "::". A dotted tail, as inet_ntop writes it, for the IPv4-mapped form
// (::ffff:192.0.2.1) and the IPv4-compatible one (::192.0.2.1), but not for ::1 or ::.
void appendIPv6(std::string& out, const std::uint8_t* b) {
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
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      i += bestLength - 1;
      continue;
    }
    if (i > 0 && i != bestStart + bestLength) out += ':';
    if (dottedTail && i == 6) {
      appendIPv4(out, b + 12);
      return;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned digit = (groups[i] >> shift) & 0xf;
      if (digit != 0 || started || shift == 0) {
        out += "0123456789abcdef"[digit];
        started = true;
      }
    }
  }
}

// The interface a zone names: its name on this system, or its number. A number is decimal
// digits alone that fit 32 bits, as the C library reads it; anything else is a name, and a name
// this system does not know stands for no interface.
std::uint32_t interfaceIndex(const std::string& zone) {
  if (unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return index;
  std::uint32_t number = 0;
  const char* end = zone.data() + zone.size();
  auto [stop, error] = std::from_chars(zone.data(), end, number);
  return error == std::errc() && stop == end ? number : 0;
}

std::string interfaceZone(std::uint32_t index) {
#ifdef _WIN32
  // Windows users know an interface by its number (ipconfig's "%12"); the names the system
  // would give it, such as "ethernet_32770", appear nowhere they look.
  return std::to_string(index);
#else
  char name[IF_NAMESIZE] = {};
  return ::if_indextoname(index, name) != nullptr ? std::string(name) : std::to_string(index);
#endif
}

}  // namespace

std::optional<socketAddress> parseIpLiteral(std::string_view text, std::uint16_t port) {
  socketAddress address;
  address.port = port;
  // Every query name of a lookup passes here first; without a colon only a dotted quad is
  // tried, and a name fails on its first letter.
  if (text.find(':') == std::string_view::npos) {
    if (!parseIPv4(text, address.bytes.data())) return std::nullopt;
    return address;
  }
  std::string_view host = text;
  std::string zone;
  if (auto percent = host.find('%'); percent != std::string_view::npos) {
    zone = std::string(host.substr(percent + 1));
    host = host.substr(0, percent);
    // A NUL would end the zone early for the system's name lookup.
    if (zone.empty() || zone.find('\0') != std::string::npos) return std::nullopt;
  }
  if (!parseIPv6(host, address.bytes.data())) return std::nullopt;
  address.v6 = true;
  if (!zone.empty()) {
    address.scopeId = interfaceIndex(zone);
    address.zone = std::move(zone);
  }
  return address;
}

std::string ipText(bool v6, std::span<const std::uint8_t> bytes) {
  std::string out;
  if (bytes.size() < (v6 ? 16u : 4u)) return out;
  if (v6) {
    appendIPv6(out, bytes.data());
  } else {
    appendIPv4(out, bytes.data());
  }
  return out;
}

std::string addressText(const socketAddress& address) {
  std::string out;
  if (address.v6) {
    out += '[';
    appendIPv6(out, address.bytes.data());
    if (!address.zone.empty()) {
      out += '%';
      out += address.zone;
    }
    out += ']';
  } else {
    appendIPv4(out, address.bytes.data());
  }
  out += ':';
  out += std::to_string(address.port);
  return out;
}

int toSockaddr(const socketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  // The port in network order, byte by byte: no byte-order call, which Winsock would want
  // started first.
  const std::uint8_t port[2] = {static_cast<std::uint8_t>(address.port >> 8),
                                static_cast<std::uint8_t>(address.port & 0xff)};
  if (address.v6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&out);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_port, port, 2);
    std::memcpy(&sin6->sin6_addr, address.bytes.data(), 16);
    sin6->sin6_scope_id = address.scopeId;
    return sizeof(sockaddr_in6);
  }
  auto* sin = reinterpret_cast<sockaddr_in*>(&out);
  sin->sin_family = AF_INET;
  std::memcpy(&sin->sin_port, port, 2);
  std::memcpy(&sin->sin_addr, address.bytes.data(), 4);
  return sizeof(sockaddr_in);
}

std::optional<socketAddress> fromSockaddr(const sockaddr* sa) {
  socketAddress address;
  std::uint8_t port[2];
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(address.bytes.data(), &sin->sin_addr, 4);
    std::memcpy(port, &sin->sin_port, 2);
  } else if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address.v6 = true;
    std::memcpy(address.bytes.data(), &sin6->sin6_addr, 16);
    std::memcpy(port, &sin6->sin6_port, 2);
    address.scopeId = sin6->sin6_scope_id;
    if (address.scopeId != 0) address.zone = interfaceZone(address.scopeId);
  } else {
    return std::nullopt;
  }
  address.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  return address;
}

}  // namespace zonetrial::platform
