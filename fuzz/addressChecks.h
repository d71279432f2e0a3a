// The textual forms of IP addresses, written out here from RFC 4291 section 2.2 rather than
// taken from the program, so that the fuzz checks judge the address parsers by a grammar of
// their own.
#pragma once

#include <string_view>

namespace zonetrial::fuzz {

inline bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/// A dotted quad: four decimal parts of 0 to 255, without leading zeros.
inline bool isIPv4Literal(std::string_view s) {
  int parts = 0;
  while (true) {
    std::size_t digits = 0;
    unsigned value = 0;
    while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') {
      value = value * 10 + static_cast<unsigned>(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && s[0] == '0')) return false;
    ++parts;
    s.remove_prefix(digits);
    if (s.empty()) return parts == 4;
    if (s[0] != '.' || parts == 4) return false;
    s.remove_prefix(1);
  }
}

// Groups of one to four hexadecimal digits separated by single colons, the last of which may
// be a dotted quad (counted as two groups); nothing at all is zero groups.
inline int ipv6Groups(std::string_view s, bool quadAllowed) {
  if (s.empty()) return 0;
  int groups = 0;
  while (true) {
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (colon == std::string_view::npos && quadAllowed && group.find('.') != group.npos) {
      return isIPv4Literal(group) ? groups + 2 : -1;
    }
    if (group.empty() || group.size() > 4) return -1;
    for (char c : group) {
      if (!isHexDigit(c)) return -1;
    }
    ++groups;
    if (colon == std::string_view::npos) return groups;
    s.remove_prefix(colon + 1);
  }
}

/// Eight groups, or fewer with one "::" standing for at least one group of zeros.
inline bool isIPv6Literal(std::string_view s) {
  std::size_t gap = s.find("::");
  if (gap == std::string_view::npos) return ipv6Groups(s, true) == 8;
  std::string_view head = s.substr(0, gap);
  std::string_view tail = s.substr(gap + 2);
  int before = ipv6Groups(head, false);
  int after = ipv6Groups(tail, true);
  return before >= 0 && after >= 0 && before + after <= 7;
}

/// An IPv6 literal with an optional "%zone": the zone is any non-empty text without a NUL
/// byte, which no interface name or number holds.
inline bool isZonedIPv6Literal(std::string_view s) {
  std::size_t percent = s.find('%');
  if (percent == std::string_view::npos) return isIPv6Literal(s);
  return percent + 1 < s.size() && s.find('\0') == std::string_view::npos &&
         isIPv6Literal(s.substr(0, percent));
}

}  // namespace zonetrial::fuzz
