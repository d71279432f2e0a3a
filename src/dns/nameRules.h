// The rules a lookup applies to a name before anything is sent: which names are valid domain
// names, and which are never sent to DNS at all.
#pragma once

#include <string_view>

namespace zonetrial::dns {

/// The name rule a lookup applies before asking anyone: letters, digits, "-", "_" and dots,
/// labels of 1 to 63 characters not starting or ending with "-", at most 253 characters
/// (254 with a final dot), and not made of digits and dots alone.
bool isDomainName(std::string_view name);

/// True for a name under .onion (with or without a final dot, any letter case), which is
/// never sent to DNS (RFC 7686).
bool isOnionName(std::string_view name);

}  // namespace zonetrial::dns
