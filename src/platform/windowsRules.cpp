// The pure part of the Windows adapter list and file stamps. It is built on every system so
// that the tests run it everywhere; only the Windows build calls it.
#include "platform/platform.h"
#include "platform/udp.h"

namespace zonetrial::platform {

std::optional<std::string> adapterDnsEntry(bool v6, std::span<const std::uint8_t> bytes,
                                           std::uint32_t scopeId) {
  if (!v6) return ipText(false, bytes) + ":53";
  if (bytes.size() < 16) return std::nullopt;
  // fec0:0:0:ffff::1 to 3 are the deprecated site-local defaults Windows lists on adapters
  // without configured IPv6 DNS. Only their /16 is skipped: a server someone configured
  // elsewhere in the old site-local block is listed like any other.
  if (bytes[0] == 0xfe && bytes[1] == 0xc0) return std::nullopt;
  std::string text = ipText(true, bytes);
  // Windows users know an interface by its number (ipconfig's "%12"); the names the system
  // would give it, such as "ethernet_32770", appear nowhere they look.
  if (scopeId != 0) text += "%" + std::to_string(scopeId);
  return "[" + text + "]:53";
}

std::int64_t fileTimeNanos(std::uint64_t fileTime) {
  constexpr std::uint64_t unixEpoch = 116'444'736'000'000'000;  // 1970-01-01 as a FILETIME
  // In unsigned arithmetic, which wraps where signed would overflow: exact from 1678 to 2262.
  return static_cast<std::int64_t>((fileTime - unixEpoch) * 100);
}

}  // namespace zonetrial::platform
