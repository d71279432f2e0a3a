// The hosts file: "address name [name...]" lines, "#" comments. Parsed leniently from text
// (unreadable lines are skipped); the lookup keeps a cached copy keyed by hostsKey.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zonetrial::dns {

using hostsTable = std::unordered_map<std::string, std::vector<std::string>>;

/// The key a name is filed and found under: lower-cased, and a name holding a dot made
/// absolute, so that "Host.Example" and "host.example." meet while "localhost." and
/// "localhost" stay apart.
std::string hostsKey(std::string_view name);

/// Every name of every line whose address is an IP literal, with its addresses in file order.
hostsTable parseHosts(std::string_view text);

}  // namespace zonetrial::dns
