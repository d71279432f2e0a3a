// IP addresses as text and as the systems' socket addresses. The text forms are read and
// written here, not by each system's inet_pton/inet_ntop, so that every build reads and prints
// an address alike; only the interface behind a zone is the system's business.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sockaddr;
struct sockaddr_storage;

namespace zonetrial::platform {

struct socketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // network order; the first 4 for IPv4
  std::uint16_t port = 0;
  std::uint32_t scopeId = 0;
  std::string zone;  // IPv6 zone as written ("eth0"), kept for the text form
};

/// Parses an IPv4 or IPv6 literal (IPv6 without brackets, with an optional "%zone").
std::optional<socketAddress> parseIpLiteral(std::string_view text, std::uint16_t port);

/// "1.2.3.4:53", "[::1]:53", "[fe80::1%eth0]:53".
std::string addressText(const socketAddress& address);

/// Address bytes alone in standard text form ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1").
std::string ipText(bool v6, std::span<const std::uint8_t> bytes);

/// The address in the system's form, zeroed around it; returns the length to pass with it.
int toSockaddr(const socketAddress& address, sockaddr_storage& out);

/// The system's IPv4 or IPv6 address back; nothing for another family. A zone reads as the
/// system's users know it: the interface name on Linux, the number ipconfig shows on Windows.
std::optional<socketAddress> fromSockaddr(const sockaddr* address);

/// The IPv4 and IPv6 entries of a system resolver's answer (addrinfo or ADDRINFOW), in order,
/// each with `port`.
template <typename addressInfo>
std::vector<socketAddress> addressesOf(const addressInfo* list, std::uint16_t port) {
  std::vector<socketAddress> addresses;
  for (const addressInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (auto address = fromSockaddr(ai->ai_addr)) {
      address->port = port;
      addresses.push_back(*address);
    }
  }
  return addresses;
}

}  // namespace zonetrial::platform
