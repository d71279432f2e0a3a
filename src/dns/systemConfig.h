// The machine's own configuration as lookups see it: the hosts file and the DNS server list,
// each cached for the whole process and checked again when 5 seconds have passed, and the
// system resolver that turns a server's host name into addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dns/hosts.h"
#include "platform/platform.h"
#include "platform/resolveHost.h"

namespace zonetrial::dns {

/// Where the machine's own configuration comes from, and the copies cached from it.
/// One instance serves the whole process; tests make their own with files of their own.
struct systemConfig {
  std::string hostsPath;
  std::function<std::vector<std::string>()> readDnsServers;
  /// The system's resolver, for a server given by host name; the platform's when null.
  std::shared_ptr<const platform::resolveFunction> resolveServerName;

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

/// The addresses the hosts file lists for `name`, or null; reads the file again when due.
const std::vector<std::string>* hostsEntry(systemConfig& config, std::string_view name,
                                           std::int64_t now);

/// Reads the machine's DNS server list again when due; never leaves it empty.
void refreshDnsServers(systemConfig& config, std::int64_t now);

/// Reads the hosts file and the DNS server list again when due, as a lookup would: called
/// before a timed lookup, it keeps their re-read out of the lookup's time and deadline.
void refreshSystemConfig(systemConfig& config, std::int64_t now);

}  // namespace zonetrial::dns
