// The measurement proper: every name on every server, interleaved, each lookup timed on the
// monotonic clock and tallied per server text; plus the warm-up that precedes it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "measure/names.h"
#include "options/duration.h"

namespace zonetrial::measure {

/// The tallies of one server.
struct serverStats {
  std::int64_t total = 0;  // nanoseconds over answered lookups
  std::int64_t responded = 0;
  std::int64_t errors = 0;
};

/// The fixed name every warm-up looks up.
inline constexpr std::string_view warmUpName = "www.google.com";

/// Tallies keyed by the server text byte for byte.
using statsMap = std::map<std::string, serverStats, std::less<>>;

/// One lookup of a fixed public name through a new resolver, 5 s deadline; logs a failure.
void WarmUpDNS(const std::string& dnsServer);

/// Looks every name up on every server and returns the tallies.
statsMap RunBenchmark(const std::vector<std::string>& dnsServers, const queryNames& websites,
                      options::duration queryTimeout, options::duration delay);

}  // namespace zonetrial::measure
