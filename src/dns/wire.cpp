#include "dns/wire.h"

#include <optional>

#include "dns/wireCursor.h"
#include "platform/address.h"
#include "platform/asciiText.h"

namespace zonetrial::dns {
namespace {

constexpr std::string_view reasonMisbehaving = "server misbehaving";
constexpr std::string_view reasonLame = "lame referral";
constexpr std::string_view reasonUnmarshal = "cannot unmarshal DNS message";
constexpr std::string_view reasonInvalid = "invalid DNS response";

constexpr std::size_t maxNameWire = 255;  // RFC 1035 §2.3.4, root byte included
constexpr std::size_t maxLabel = 63;
// Real servers chain two or three pointers; ten is what stub resolvers commonly allow, and
// with backwards-only pointers it merely bounds the work.
constexpr int maxPointerJumps = 10;

constexpr std::uint16_t flagQR = 0x8000;
constexpr std::uint16_t flagAA = 0x0400;
constexpr std::uint16_t flagTC = 0x0200;
constexpr std::uint16_t flagRD = 0x0100;
constexpr std::uint16_t flagRA = 0x0080;

constexpr int rcodeSuccess = 0;
constexpr int rcodeNameError = 3;

// RFC 1035 §4.1.1:
//   ID(16) | QR(1) OPCODE(4) AA(1) TC(1) RD(1) RA(1) Z(1) AD(1) CD(1) RCODE(4) |
//   QDCOUNT(16) | ANCOUNT(16) | NSCOUNT(16) | ARCOUNT(16)
struct header {
  std::uint16_t id = 0;
  bool response = false;
  bool authoritative = false;
  bool truncated = false;
  bool recursionAvailable = false;
  int rcode = 0;
  std::uint16_t questions = 0;
  std::uint16_t answers = 0;
  std::uint16_t authorities = 0;
  std::uint16_t additionals = 0;
};

std::optional<header> readHeader(wireCursor& c) {
  header h;
  h.id = c.u16();
  std::uint16_t flags = c.u16();
  h.questions = c.u16();
  h.answers = c.u16();
  h.authorities = c.u16();
  h.additionals = c.u16();
  if (!c.ok()) return std::nullopt;
  h.response = (flags & flagQR) != 0;
  h.authoritative = (flags & flagAA) != 0;
  h.truncated = (flags & flagTC) != 0;
  h.recursionAvailable = (flags & flagRA) != 0;
  h.rcode = flags & 0x000f;
  return h;
}

// A name in uncompressed wire form (length-prefixed labels, then the root byte).
struct wireName {
  std::array<std::uint8_t, maxNameWire> bytes{};
  std::size_t size = 0;
};

bool equalFoldCase(const wireName& a, const wireName& b) {
  if (a.size != b.size) return false;
  for (std::size_t i = 0; i < a.size; ++i) {
    if (platform::asciiLower(static_cast<char>(a.bytes[i])) !=
        platform::asciiLower(static_cast<char>(b.bytes[i]))) {
      return false;
    }
  }
  return true;
}

// Text to wire form. Only absolute names: "." is the root alone, otherwise every label
// (1 to 63 bytes, taken as they are) is followed by a dot.
bool encodeName(std::string_view text, wireName& out) {
  out.size = 0;
  if (text == ".") {
    out.bytes[out.size++] = 0;
    return true;
  }
  if (text.empty() || text.back() != '.') return false;
  while (!text.empty()) {
    std::size_t dot = text.find('.');
    std::size_t len = dot;
    if (len == 0 || len > maxLabel) return false;
    // Room for the length byte, the label and the root byte still to come.
    if (out.size + 1 + len + 1 > maxNameWire) return false;
    out.bytes[out.size++] = static_cast<std::uint8_t>(len);
    for (std::size_t i = 0; i < len; ++i)
      out.bytes[out.size++] = static_cast<std::uint8_t>(text[i]);
    text.remove_prefix(dot + 1);
  }
  out.bytes[out.size++] = 0;
  return true;
}

// Reads a possibly compressed name (RFC 1035 §4.1.4) and leaves the cursor after it, that is
// after the first pointer when there is one. A pointer must aim strictly before its own
// position, so chains always move backwards and cannot loop; label types 01 and 10 (RFC 6891
// §5 retired the extended ones) are refused.
bool readName(wireCursor& c, wireName* out) {
  if (!c.ok()) return false;
  std::span<const std::uint8_t> msg = c.message();
  std::size_t pos = c.position();
  std::optional<std::size_t> resume;
  int jumps = 0;
  std::size_t length = 0;
  for (;;) {
    if (pos >= msg.size()) {
      c.fail();
      return false;
    }
    std::uint8_t b = msg[pos];
    if ((b & 0xc0) == 0xc0) {
      if (msg.size() - pos < 2) {
        c.fail();
        return false;
      }
      std::size_t target = std::size_t{b & 0x3fu} << 8 | msg[pos + 1];
      if (target >= pos || ++jumps > maxPointerJumps) {
        c.fail();
        return false;
      }
      if (!resume) resume = pos + 2;
      pos = target;
      continue;
    }
    if ((b & 0xc0) != 0) {
      c.fail();
      return false;
    }
    std::size_t len = b;
    if (len > msg.size() - pos - 1 || length + 1 + len > maxNameWire) {
      c.fail();
      return false;
    }
    if (out) {
      for (std::size_t i = 0; i <= len; ++i) out->bytes[length + i] = msg[pos + i];
      out->size = length + 1 + len;
    }
    length += 1 + len;
    pos += 1 + len;
    if (len == 0) break;
  }
  c.seek(resume.value_or(pos));
  return c.ok();
}

// RFC 1035 §4.1.3: NAME, TYPE(16), CLASS(16), TTL(32), RDLENGTH(16), then RDATA.
struct recordHeader {
  std::uint16_t type = 0;
  std::uint16_t rclass = 0;
  std::uint32_t ttl = 0;
  std::uint16_t rdlength = 0;
};

// Decodes the fixed part only: the RDATA may still run past the end of the datagram.
std::optional<recordHeader> readRecordHeader(wireCursor& c) {
  if (!readName(c, nullptr)) return std::nullopt;
  recordHeader r;
  r.type = c.u16();
  r.rclass = c.u16();
  r.ttl = c.u32();
  r.rdlength = c.u16();
  if (!c.ok()) return std::nullopt;
  return r;
}

bool skipRecords(wireCursor& c, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto r = readRecordHeader(c);
    if (!r) return false;
    c.skip(r->rdlength);
  }
  return c.ok();
}

// One entry of the question section (RFC 1035 §4.1.2): QNAME, QTYPE(16), QCLASS(16).
struct question {
  wireName name;
  std::uint16_t type = 0;
  std::uint16_t qclass = 0;
};

std::optional<question> readQuestion(wireCursor& c) {
  question q;
  if (!readName(c, &q.name)) return std::nullopt;
  q.type = c.u16();
  q.qclass = c.u16();
  if (!c.ok()) return std::nullopt;
  return q;
}

struct responseCode {
  int code = 0;
  bool additionalSeen = false;  // an additional record header decoded on the way
};

// RFC 6891 §6.1.3: the OPT TTL field is EXTENDED-RCODE(8) VERSION(8) DO(1) Z(15); the upper
// eight bits of the 12-bit code only count for version 0. The walk to the additional section
// gives up quietly on the first record it cannot decode, leaving the header's RCODE.
responseCode extendedRcode(wireCursor c, const header& h) {
  responseCode out{h.rcode, false};
  if (!skipRecords(c, std::size_t{h.answers} + h.authorities)) return out;
  for (std::size_t i = 0; i < h.additionals; ++i) {
    auto r = readRecordHeader(c);
    if (!r) return out;
    out.additionalSeen = true;
    if (r->type == typeOPT) {
      if (((r->ttl >> 16) & 0xff) == 0) out.code = h.rcode + 16 * static_cast<int>(r->ttl >> 24);
      return out;
    }
    c.skip(r->rdlength);
    if (!c.ok()) return out;
  }
  return out;
}

replyOutcome fail(std::string_view reason,
                  replyOutcome::failureKind kind = replyOutcome::otherFailure) {
  return {replyOutcome::failure, std::string(reason), kind};
}

}  // namespace

bool buildQuery(std::uint16_t id, std::string_view absoluteName, std::uint16_t type,
                queryMessage& out) {
  wireName name;
  if (!encodeName(absoluteName, name)) return false;
  std::size_t n = 0;
  auto put16 = [&](std::uint16_t v) {
    out.bytes[n++] = static_cast<std::uint8_t>(v >> 8);
    out.bytes[n++] = static_cast<std::uint8_t>(v & 0xff);
  };
  put16(id);
  put16(flagRD);
  put16(1);  // QDCOUNT
  put16(0);  // ANCOUNT
  put16(0);  // NSCOUNT
  put16(1);  // ARCOUNT: the OPT record
  for (std::size_t i = 0; i < name.size; ++i) out.bytes[n++] = name.bytes[i];
  put16(type);
  put16(classIN);
  // OPT pseudo-record, RFC 6891 §6.1.2: root owner, CLASS = our UDP payload size, TTL 0
  // (extended RCODE 0, version 0, DO clear), no options.
  out.bytes[n++] = 0;
  put16(typeOPT);
  put16(static_cast<std::uint16_t>(udpPayloadSize));
  put16(0);
  put16(0);
  put16(0);
  out.size = n;
  return true;
}

bool isMatchingReply(std::span<const std::uint8_t> datagram, std::uint16_t id,
                     std::string_view absoluteName, std::uint16_t type) {
  wireName asked;
  if (!encodeName(absoluteName, asked)) return false;
  wireCursor c(datagram);
  auto h = readHeader(c);
  if (!h || !h->response || h->id != id || h->questions == 0) return false;
  auto q = readQuestion(c);
  return q && q->type == type && q->qclass == classIN && equalFoldCase(q->name, asked);
}

bool isTruncated(std::span<const std::uint8_t> reply) {
  wireCursor c(reply);
  auto h = readHeader(c);
  return h && h->truncated;
}

replyOutcome classifyReply(std::span<const std::uint8_t> reply, std::uint16_t type) {
  wireCursor c(reply);
  auto h = readHeader(c);
  if (!h) return fail(reasonUnmarshal);
  // Our query has one question; a reply carrying more (or none) is not an answer to it.
  if (h->questions != 1) return fail(reasonInvalid, replyOutcome::invalidResponse);
  if (!readQuestion(c)) return fail(reasonUnmarshal);

  responseCode rcode = extendedRcode(c, *h);
  if (rcode.code == rcodeNameError) return {replyOutcome::notFound, {}};

  if (h->answers > 0) {
    wireCursor first = c;
    if (!readRecordHeader(first)) return fail(reasonUnmarshal);
  }
  // A referral from a server that is neither authoritative nor recursive: nothing we can use,
  // and another try may reach a better-configured instance.
  if (rcode.code == rcodeSuccess && !h->authoritative && !h->recursionAvailable &&
      h->answers == 0 && !rcode.additionalSeen) {
    return fail(reasonLame);
  }
  if (rcode.code != rcodeSuccess) return fail(reasonMisbehaving);

  for (std::size_t i = 0; i < h->answers; ++i) {
    auto r = readRecordHeader(c);
    if (!r) return fail(reasonUnmarshal);
    if (r->type == type) return {replyOutcome::answer, {}};
    c.skip(r->rdlength);
    if (!c.ok()) return fail(reasonUnmarshal);
  }
  return {replyOutcome::notFound, {}};
}

bool collectAddresses(std::span<const std::uint8_t> reply, std::uint16_t type,
                      std::vector<std::string>& addresses) {
  wireCursor c(reply);
  auto h = readHeader(c);
  if (!h) return false;
  for (std::size_t i = 0; i < h->questions; ++i) {
    if (!readQuestion(c)) return false;
  }
  bool collecting = false;
  for (std::size_t i = 0; i < h->answers; ++i) {
    auto r = readRecordHeader(c);
    if (!r) return false;
    collecting = collecting || r->type == type;
    if (collecting && r->type == typeA) {
      if (r->rdlength != 4) return false;
      auto rdata = c.take(4);
      if (!c.ok()) return false;
      addresses.push_back(platform::ipText(false, rdata));
    } else if (collecting && r->type == typeAAAA) {
      if (r->rdlength != 16) return false;
      auto rdata = c.take(16);
      if (!c.ok()) return false;
      addresses.push_back(platform::ipText(true, rdata));
    } else {
      c.skip(r->rdlength);
      if (!c.ok()) return false;
    }
  }
  return true;
}

}  // namespace zonetrial::dns
