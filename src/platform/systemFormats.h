// What the systems hand over, read into the program's forms: resolv.conf text, the DNS server
// addresses of the Windows adapter list, Windows file times. Pure functions, apart from the
// system calls, so that the tests check them on every system; only one system calls each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zonetrial::platform {

/// The "nameserver" entries of resolv.conf text, as "address:53" ("[v6]:53"), in order;
/// lines that do not name an IP address are skipped.
std::vector<std::string> parseResolvConf(std::string_view text);

/// The entry one adapter DNS server address makes in the machine's list: "192.0.2.1:53", or
/// "[fe80::1%12]:53" with the scope id as the number Windows itself shows; nothing for the
/// site-local addresses fec0::/16, where Windows puts defaults that nothing answers.
std::optional<std::string> adapterDnsEntry(bool v6, std::span<const std::uint8_t> bytes,
                                           std::uint32_t scopeId);

/// A FILETIME (100 ns steps since 1601) as nanoseconds since 1970, like the POSIX stamps.
std::int64_t fileTimeNanos(std::uint64_t fileTime);

}  // namespace zonetrial::platform
