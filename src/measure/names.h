// The random query names: an eight-character label of [a-z0-9] under the base domain.
// The list is held compactly (label bytes, base domain once) and read in draw order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zonetrial::measure {

inline constexpr std::size_t labelLength = 8;

/// `count` query names in draw order.
struct queryNames {
  std::string baseDomain;
  std::vector<std::array<char, labelLength>> labels;

  std::size_t size() const { return labels.size(); }
  /// The i-th name: label, ".", base domain.
  std::string at(std::size_t i) const;
};

/// Bytes one name takes in memory, for refusing counts that cannot be held.
inline constexpr std::uint64_t bytesPerName = labelLength;

/// `length` characters, each drawn uniformly from a-z0-9.
std::string randomString(std::size_t length);

/// Draws `count` (zero or more) names under `baseDomain`; nothing when the memory for them
/// cannot be had.
std::optional<queryNames> GenerateRandomSubdomains(std::string_view baseDomain, std::int64_t count);

/// Why no name under `baseDomain` could ever be sent ("not a valid domain name", "names under
/// .onion are never sent"), or nothing when the names under it can be.
std::optional<std::string_view> baseDomainFault(std::string_view baseDomain);

}  // namespace zonetrial::measure
