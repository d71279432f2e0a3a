/*
 * Caches the hosts table and the DNS server list in a systemConfig, refreshing each on demand by
 * the caller's clock reading. hostsEntry refreshes before it searches; the server list is current
 * only after refreshDnsServers.
 */
#include "dns/systemConfig.h"

namespace zonetrial::dns {
namespace {

constexpr std::int64_t cacheMaxAge = 5'000'000'000;  // both caches

}  // namespace

systemConfig& processConfig() {
  static systemConfig config = [] {
    systemConfig c;
    c.hostsPath = platform::systemHostsPath();
    c.readDnsServers = platform::systemDnsServers;
    return c;
  }();
  return config;
}

namespace {

void refreshHosts(systemConfig& config, std::int64_t now) {
  // An empty table never counts as fresh, so the file's stamp is checked on every call until names
  // appear.
  bool fresh = config.hostsRead && now < config.hostsExpire && !config.hosts.empty();
  if (!fresh) {
    auto stamp = platform::statFile(config.hostsPath);
    if (!config.hostsRead || stamp != config.hostsStamp) {
      auto text = stamp ? platform::readTextFile(config.hostsPath) : std::nullopt;
      config.hosts = text ? parseHosts(*text) : hostsTable{};
      // This stamp was taken before the read, so a change made in between shows as a difference at
      // the next check.
      config.hostsStamp = stamp;
      config.hostsRead = true;
    }
    config.hostsExpire = now + cacheMaxAge;
  }
}

}  // namespace

// The pointer leads into config.hosts: a later refresh that replaces the table leaves it dangling.
const std::vector<std::string>* hostsEntry(systemConfig& config, std::string_view name,
                                           std::int64_t now) {
  refreshHosts(config, now);
  if (config.hosts.empty()) return nullptr;
  auto it = config.hosts.find(hostsKey(name));
  return it == config.hosts.end() ? nullptr : &it->second;
}

void refreshDnsServers(systemConfig& config, std::int64_t now) {
  // A list exactly five seconds old still serves.
  if (config.dnsServersRead && now - config.dnsServersReadAt <= cacheMaxAge) return;
  config.dnsServers = config.readDnsServers ? config.readDnsServers() : std::vector<std::string>{};
  // With nothing configured, tries are counted against the usual local defaults.
  if (config.dnsServers.empty()) config.dnsServers = {"127.0.0.1:53", "[::1]:53"};
  config.dnsServersReadAt = now;
  config.dnsServersRead = true;
}

void refreshSystemConfig(systemConfig& config, std::int64_t now) {
  refreshHosts(config, now);
  refreshDnsServers(config, now);
}

}  // namespace zonetrial::dns
