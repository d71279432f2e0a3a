// Host lookups through one bound DNS server: the hosts file and name checks, the A and AAAA
// try sequences run side by side, and the DNS failure record a failed lookup yields.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/hosts.h"
#include "dns/nameRules.h"
#include "dns/server.h"
#include "platform/platform.h"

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

/// Where the machine's own configuration comes from, and the copies cached from it.
/// One instance serves the whole process; tests make their own with files of their own.
struct systemConfig {
  std::string hostsPath;
  std::function<std::vector<std::string>()> readDnsServers;

  // Filled and refreshed by lookups.
  hostsTable hosts;
  std::optional<platform::fileStamp> hostsStamp;
  std::int64_t hostsExpire = 0;
  bool hostsRead = false;
  std::vector<std::string> dnsServers;
  std::int64_t dnsServersReadAt = 0;
  bool dnsServersRead = false;
};

/// The process-wide configuration, read from this machine's own files.
systemConfig& processConfig();

/// Looks `name` up through the bound server, returning by `deadline` (monotonic nanoseconds).
lookupResult lookupHost(systemConfig& config, const serverTarget& server, std::string_view name,
                        std::int64_t deadline);

}  // namespace zonetrial::dns
