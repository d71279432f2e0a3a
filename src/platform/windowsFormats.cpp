// The adapter list's DNS server entries and the file times of Windows, apart from the system
// calls. Built on every system so that the tests run it everywhere; only Windows calls it.
#include <algorithm>

#include "platform/address.h"
#include "platform/systemFormats.h"

namespace zonetrial::platform {

std::optional<std::string> adapterDnsEntry(bool v6, std::span<const std::uint8_t> bytes,
                                           std::uint32_t scopeId) {
  socketAddress address;
  address.v6 = v6;
  address.port = 53;
  if (bytes.size() < (v6 ? 16u : 4u)) return std::nullopt;
  std::copy_n(bytes.begin(), v6 ? 16 : 4, address.bytes.begin());
  // fec0:0:0:ffff::1 to 3 are the deprecated site-local defaults Windows lists on adapters
  // without configured IPv6 DNS. Only their /16 is skipped: a server someone configured
  // elsewhere in the old site-local block is listed like any other.
  if (v6 && bytes[0] == 0xfe && bytes[1] == 0xc0) return std::nullopt;
  // The zone as the number, as fromSockaddr gives it on Windows.
  if (v6 && scopeId != 0) address.zone = std::to_string(scopeId);
  return addressText(address);
}

std::int64_t fileTimeNanos(std::uint64_t fileTime) {
  constexpr std::uint64_t unixEpoch = 116'444'736'000'000'000;  // 1970-01-01 as a FILETIME
  // In unsigned arithmetic, which wraps where signed would overflow: exact from 1678 to 2262.
  return static_cast<std::int64_t>((fileTime - unixEpoch) * 100);
}

}  // namespace zonetrial::platform
