// Host lookups through one bound DNS server: the hosts file and name checks, the A and AAAA
// try sequences run side by side in one wait, the rule that combines their outcomes, and the
// DNS failure record a failed lookup yields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/nameRules.h"
#include "dns/server.h"
#include "dns/systemConfig.h"

namespace zonetrial::dns {

/// Why a lookup failed. `server` is the configured-server entry the failing try counted
/// against, empty when the failure arose before any try.
struct dnsFailure {
  std::string reason;
  std::string name;
  std::string server;
  bool isNotFound = false;
};

/// "lookup NAME[ on SERVER]: REASON".
std::string describeFailure(const dnsFailure& failure);

/// Addresses on success (possibly none), or the failure.
struct lookupResult {
  std::vector<std::string> addresses;
  std::optional<dnsFailure> failure;
};

/// Readies what the next lookup through `server` needs before the caller starts its clock: for
/// a server named by host name, a resolver thread awake for its set-ups.
void prepareLookup(const serverTarget& server);

/// Looks `name` up through the bound server, returning by `deadline` (monotonic nanoseconds).
lookupResult lookupHost(systemConfig& config, const serverTarget& server, std::string_view name,
                        std::int64_t deadline);

}  // namespace zonetrial::dns
