// DNS messages on the wire (RFC 1035, EDNS(0) of RFC 6891): building our one kind of query,
// and reading replies through a bounds-checked cursor. Pure functions over byte buffers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zonetrial::dns {

inline constexpr std::uint16_t typeA = 1;
inline constexpr std::uint16_t typeAAAA = 28;
inline constexpr std::uint16_t typeOPT = 41;
inline constexpr std::uint16_t classIN = 1;
inline constexpr std::size_t udpPayloadSize = 1232;  // advertised and received

/// A query datagram: header, one question, one OPT record. 12 + 255 + 4 + 11 bytes at most.
struct queryMessage {
  std::array<std::uint8_t, 288> bytes{};
  std::size_t size = 0;
  std::span<const std::uint8_t> view() const { return {bytes.data(), size}; }
};

/// Builds the query for an absolute name (ending in "."), letter case kept, no compression.
/// Fails (returns false) only for a name that cannot be encoded (no final dot, empty or
/// over-long label, name over 255 bytes on the wire).
bool buildQuery(std::uint16_t id, std::string_view absoluteName, std::uint16_t type,
                queryMessage& out);

/// True when the datagram is the reply to our query: header decodes, QR set, same ID, and the
/// first question has our type, class IN and our name (ASCII case-insensitive).
bool isMatchingReply(std::span<const std::uint8_t> datagram, std::uint16_t id,
                     std::string_view absoluteName, std::uint16_t type);

/// TC bit of a reply whose header decodes.
bool isTruncated(std::span<const std::uint8_t> reply);

/// What one matched reply means for the question asked.
struct replyOutcome {
  enum kind { answer, notFound, failure };
  /// A reply invalid as a whole ends the try even when truncated; any other failure waits for
  /// the second pass a truncated reply brings.
  enum failureKind { none, invalidResponse, otherFailure };
  kind outcome = failure;
  std::string reason;  // set for failure
  failureKind failedAs = none;
};

/// Classifies a matching reply: the "invalid DNS response" check on the question count
/// first, then the response code (extended by the first OPT record of version 0), lame
/// referrals, and the search of the answer section for a record of `type`.
replyOutcome classifyReply(std::span<const std::uint8_t> reply, std::uint16_t type);

/// From the first answer record of `type` to the end of the answer section, appends every A
/// record as dotted decimal and every AAAA record in standard IPv6 text; other types are passed
/// over. Returns false when a record cannot be decoded (addresses found before it stay).
bool collectAddresses(std::span<const std::uint8_t> reply, std::uint16_t type,
                      std::vector<std::string>& addresses);

}  // namespace zonetrial::dns
