// The one entry point shared by the libFuzzer target and the corpus replay test: runs every
// reply reader over arbitrary bytes and checks what must hold whatever the bytes are.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "addressChecks.h"
#include "dns/wire.h"

namespace zonetrial::fuzz {

// Names the seed replies ask about, so that mutations of them reach the name comparison.
inline constexpr std::string_view seedNames[] = {"fuzz.test.", "www.fuzz.test.", "x.sub.fuzz.test.",
                                                 "nx.fuzz.test."};

inline std::string upperCased(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkReply(std::span<const std::uint8_t> data) {
  using dns::replyOutcome;
  const std::uint16_t id =
      data.size() >= 2 ? static_cast<std::uint16_t>(data[0] << 8 | data[1]) : 0;

  for (std::uint16_t type : {dns::typeA, dns::typeAAAA}) {
    for (std::string_view name : seedNames) {
      if (dns::isMatchingReply(data, id, name, type) !=
          dns::isMatchingReply(data, id, upperCased(name), type)) {
        return "name comparison depends on letter case";
      }
    }
    (void)dns::isTruncated(data);

    replyOutcome outcome = dns::classifyReply(data, type);
    if (outcome.outcome == replyOutcome::failure) {
      static constexpr std::string_view reasons[] = {"server misbehaving", "lame referral",
                                                     "cannot unmarshal DNS message",
                                                     "invalid DNS response"};
      bool known = false;
      for (auto r : reasons) known = known || outcome.reason == r;
      if (!known) return "unknown failure reason: " + outcome.reason;
    } else if (!outcome.reason.empty()) {
      return "reason set without a failure";
    }

    std::vector<std::string> addresses;
    bool collected = dns::collectAddresses(data, type, addresses);
    for (const auto& a : addresses) {
      if (!isIPv4Literal(a) && !isIPv6Literal(a)) return "malformed address text: " + a;
    }
    // Collection starts at the record that made the reply an answer.
    if (outcome.outcome == replyOutcome::answer && collected) {
      if (addresses.empty()) return "answer without an address";
      if ((type == dns::typeA) != isIPv4Literal(addresses.front())) {
        return "first address of the wrong family";
      }
    }
  }

  // The same bytes as a name: whatever query we can build must match itself once QR is set, and
  // read as a reply without records.
  const std::string text(data.begin(), data.end());
  dns::queryMessage query;
  if (dns::buildQuery(id, text, dns::typeAAAA, query)) {
    auto echo = query;
    echo.bytes[2] |= 0x80;
    if (!dns::isMatchingReply(echo.view(), id, text, dns::typeAAAA)) {
      return "built query does not match its own echo";
    }
    if (!dns::isMatchingReply(echo.view(), id, upperCased(text), dns::typeAAAA)) {
      return "echo does not match the upper-cased name";
    }
    if (dns::isMatchingReply(query.view(), id, text, dns::typeAAAA)) {
      return "a query is taken for a reply";
    }
    if (dns::classifyReply(echo.view(), dns::typeAAAA).outcome != replyOutcome::notFound) {
      return "echo of a query is not 'not found'";
    }
  }
  return {};
}

}  // namespace zonetrial::fuzz
