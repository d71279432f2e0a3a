/*
 * Judges names by their text alone, in two checks that share no state. isDomainName makes one
 * pass, carrying the current label's length and the previous character. isOnionName compares only
 * the end of the name.
 */
#include "dns/nameRules.h"

#include "platform/asciiText.h"

namespace zonetrial::dns {

bool isDomainName(std::string_view name) {
  if (name == ".") return true;
  std::size_t limit = !name.empty() && name.back() == '.' ? 254 : 253;
  if (name.empty() || name.size() > limit) return false;
  bool nonNumeric = false;
  std::size_t labelLength = 0;
  // Starting as if after a dot lets the tests between labels also reject a leading "." or "-".
  char last = '.';
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      nonNumeric = true;
      ++labelLength;
    } else if (c >= '0' && c <= '9') {
      ++labelLength;
    } else if (c == '-') {
      if (last == '.') return false;  // a label may not begin with "-"
      nonNumeric = true;
      ++labelLength;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;  // empty label, or one ending in "-"
      labelLength = 0;
    } else {
      return false;
    }
    if (labelLength > 63) return false;
    last = c;
  }
  // No dot follows a final "-", so it is caught here; "1.2.3" fails for want of a nonNumeric
  // character.
  return last != '-' && nonNumeric;
}

bool isOnionName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view suffix = ".onion";
  if (name.size() < suffix.size()) return false;
  std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (platform::asciiLower(tail[i]) != suffix[i]) return false;
  }
  return true;
}

}  // namespace zonetrial::dns
