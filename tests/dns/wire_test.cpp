/*
 * Checks the bytes of a DNS query and how a reply is matched to it, judged and read for addresses.
 * Small builders return byte vectors that are joined into messages in memory, so a case can break
 * one field and leave the rest well formed. Most tests walk a table of such messages and compare
 * each result with the wanted one, under a trace that names the failing case. The builders share
 * one fixed question, "fuzz.test.", whose place in the message the compressed owner names rely on.
 * The tests change no shared state, so they can run in any order.
 */
#include "dns/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zonetrial::dns {
namespace {

using bytes = std::vector<std::uint8_t>;

// Must equal the first two bytes of answerReply, since the matching test passes it as the expected
// ID for that reply too.
constexpr std::uint16_t kId = 0x1234;
// Record types that the tests put into replies but never ask for.
constexpr std::uint16_t typeCNAME = 5;
constexpr std::uint16_t typeNS = 2;

// Flags words (RFC 1035 §4.1.1).
constexpr std::uint16_t qrRdRa = 0x8180;  // a recursive server's NOERROR
// With no answers and an NS record in the authority section, these clear bits make a reply a lame
// referral; setting AA, as in qrAa, turns the same sections into "not found".
constexpr std::uint16_t qrOnly = 0x8000;  // AA, RD, RA clear
constexpr std::uint16_t qrAa = 0x8400;

// A recursive server's reply to "fuzz.test. A", compressed as servers do.
const bytes answerReply = {
    0x12, 0x34,                                                   // ID
    0x81, 0x80,                                                   // QR RD RA, RCODE 0
    0x00, 0x01,                                                   // QDCOUNT
    0x00, 0x01,                                                   // ANCOUNT
    0x00, 0x00,                                                   // NSCOUNT
    0x00, 0x01,                                                   // ARCOUNT
    0x04, 'f',  'u',  'z',  'z', 0x04, 't', 'e', 's', 't', 0x00,  // QNAME at offset 12
    0x00, 0x01,                                                   // QTYPE A
    0x00, 0x01,                                                   // QCLASS IN
    0xc0, 0x0c,                                                   // NAME: pointer to offset 12
    0x00, 0x01,                                                   // TYPE A
    0x00, 0x01,                                                   // CLASS IN
    0x00, 0x00, 0x00, 0x00,                                       // TTL
    0x00, 0x04,                                                   // RDLENGTH
    0xc0, 0x00, 0x02, 0x01,                                       // 192.0.2.1
    0x00,                                                         // OPT: root owner
    0x00, 0x29,                                                   // TYPE OPT
    0x04, 0xd0,                                                   // CLASS: payload size 1232
    0x00, 0x00, 0x00, 0x00,                                       // TTL: ext RCODE 0, version 0
    0x00, 0x00,                                                   // RDLENGTH
};

// The little builder for variants: concatenated pieces.
bytes operator+(bytes a, const bytes& b) {
  // The left operand is taken by value, so appending to it leaves the caller's bytes, such as the
  // shared toQuestion, unchanged.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Network byte order, high byte first: 0x1234 becomes 0x12, 0x34. The second cast keeps just the
// low eight bits.
bytes u16(std::uint16_t v) {
  return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

// The twelve header bytes. The counts are written as given, so a case can claim more or fewer
// records than follow. The ID comes first on the wire but last in the parameters, so that most
// callers can leave it out.
bytes header(std::uint16_t flags, std::uint16_t qd, std::uint16_t an, std::uint16_t ns,
             std::uint16_t ar, std::uint16_t id = kId) {
  return u16(id) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Uncompressed labels of an absolute name.
bytes name(std::string_view text) {
  // Each label must end in a dot, because the position of the next dot is the label's length:
  // "fuzz.test." gives 4 "fuzz" 4 "test" 0. Lengths are not checked, which lets a test build an
  // owner name of 256 bytes. Both "" and "." give the single root byte.
  bytes out;
  while (!text.empty() && text != ".") {
    auto dot = text.find('.');
    out.push_back(static_cast<std::uint8_t>(dot));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(dot));
    text.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

// The two top bits mark a compression pointer and leave 14 for the offset, counted from the start
// of the message. Offset 12 gives 0xc0, 0x0c; the largest is 0x3fff.
bytes pointer(std::uint16_t offset) {
  return u16(static_cast<std::uint16_t>(0xc000 | offset));
}

// The defaults match what reply() and answerReply ask, so a case spells out just the part it
// changes.
bytes question(std::string_view qname = "fuzz.test.", std::uint16_t type = typeA,
               std::uint16_t qclass = classIN) {
  return name(qname) + u16(type) + u16(qclass);
}

// A record with the given owner bytes; RDLENGTH is the RDATA's size unless given.
bytes record(const bytes& owner, std::uint16_t type, const bytes& rdata,
             std::optional<std::uint16_t> rdlength = std::nullopt) {
  // The four literal bytes are the TTL, 0x0e10 or 3600 seconds. An explicit RDLENGTH may disagree
  // with the data that follows, as in the case that claims 200 bytes for a short CNAME target.
  return owner + u16(type) + u16(classIN) + bytes{0, 0, 0x0e, 0x10} +
         u16(rdlength.value_or(static_cast<std::uint16_t>(rdata.size()))) + rdata;
}

// The question starts right after the 12-byte header. Pieces that use this pointer need a question
// in that place, or they name something else.
const bytes toQuestion = pointer(12);  // the question name in every reply built here

bytes a(std::uint8_t last) {
  return record(toQuestion, typeA, {192, 0, 2, last});
}
bytes aaaa(std::uint8_t last) {
  bytes rdata = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
  return record(toQuestion, typeAAAA, rdata);
}
bytes cname(std::string_view target) {
  return record(toQuestion, typeCNAME, name(target));
}
// The OPT record reuses the TTL field: extended RCODE, version, then two flag bytes. The extended
// part supplies the bits above the header's four, so opt(1, 0) with header RCODE 0 means 1 * 16 +
// 0 = 16.
bytes opt(std::uint8_t extendedRcode, std::uint8_t version) {
  return bytes{0} + u16(typeOPT) + u16(1232) + bytes{extendedRcode, version, 0, 0} + u16(0);
}
// The owner is the parent of the asked name, written in full, as a server would when it refers the
// client to another zone.
bytes nsRecord() {
  return record(name("test."), typeNS, name("ns.test."));
}

// A reply to "fuzz.test." with the given flags and sections, counts taken from the sections.
bytes reply(std::uint16_t flags, const std::vector<bytes>& answers,
            const std::vector<bytes>& authorities = {}, const std::vector<bytes>& additionals = {},
            std::uint16_t type = typeA) {
  // Counts list entries, not decodable records, so a broken piece such as bytes{0x40} still counts
  // as one.
  auto count = [](const std::vector<bytes>& s) { return static_cast<std::uint16_t>(s.size()); };
  bytes out = header(flags, 1, count(answers), count(authorities), count(additionals)) +
              question("fuzz.test.", type);
  // The order must follow that of the counts in the header, as nothing else in the message marks
  // where a section ends.
  for (const auto* section : {&answers, &authorities, &additionals}) {
    for (const auto& r : *section) out = out + r;
  }
  return out;
}

// The whole message is compared, so a change in field order, flags, letter case or the trailing
// OPT record shows up here.
TEST(BuildQuery, BytesForASampleName) {
  const bytes want = {
      0xbe, 0xef,                                  // ID
      0x01, 0x00,                                  // flags: RD only
      0x00, 0x01,                                  // QDCOUNT
      0x00, 0x00,                                  // ANCOUNT
      0x00, 0x00,                                  // NSCOUNT
      0x00, 0x01,                                  // ARCOUNT
      0x02, 'A',  'b',                             // "Ab", case kept
      0x07, 'E',  'x',  'a',  'm', 'p', 'l', 'e',  // "Example"
      0x00,                                        // root
      0x00, 0x1c,                                  // QTYPE AAAA
      0x00, 0x01,                                  // QCLASS IN
      0x00,                                        // OPT owner: root
      0x00, 0x29,                                  // TYPE 41
      0x04, 0xd0,                                  // CLASS 1232
      0x00, 0x00, 0x00, 0x00,                      // TTL 0
      0x00, 0x00,                                  // RDLENGTH 0
  };
  queryMessage query;
  ASSERT_TRUE(buildQuery(0xbeef, "Ab.Example.", typeAAAA, query));
  EXPECT_EQ(bytes(query.view().begin(), query.view().end()), want);
}

TEST(BuildQuery, NamesAtTheLimits) {
  const std::string label63(63, 'x');
  // 3 labels of 63 and one of 61: 4 + 63*3 + 61 + 1 = 255 bytes on the wire.
  const std::string longest =
      label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y') + ".";
  struct Case {
    std::string name;
    // Each label costs its length plus one byte, and the root one more: "a." takes 3.
    std::size_t wantNameBytes;  // QNAME on the wire
  };
  const Case cases[] = {
      {".", 1},
      {"a.", 3},
      {label63 + ".", 65},
      {longest, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    queryMessage query;
    ASSERT_TRUE(buildQuery(1, c.name, typeA, query));
    // Header 12, type and class 4, OPT record 11. The root name gives 12 + 1 + 4 + 11 = 28 bytes,
    // the longest name 282.
    EXPECT_EQ(query.size, 12 + c.wantNameBytes + 4 + 11);
    EXPECT_EQ(query.bytes[12 + c.wantNameBytes - 1], 0);  // the root ends QNAME
  }
}

TEST(BuildQuery, RefusesNamesThatCannotBeEncoded) {
  const std::string label63(63, 'x');
  // Each label is within 63 bytes, so this name can be refused for its total length alone: 4 +
  // 63*3 + 62 + 1 = 256.
  const std::string tooLong =
      label63 + "." + label63 + "." + label63 + "." + std::string(62, 'y') + ".";  // 256 bytes
  // In order: empty text, no final dot, an empty label in the middle, at the start, nothing but
  // empty labels, a label of 64 bytes, and a name one byte too long.
  const std::string refused[] = {
      "", "example", "a..b.", ".a.", "..", std::string(64, 'x') + ".", tooLong,
  };
  for (const auto& n : refused) {
    SCOPED_TRACE(n);
    queryMessage query;
    EXPECT_FALSE(buildQuery(1, n, typeA, query));
  }
}

TEST(IsMatchingReply, Rules) {
  struct Case {
    const char* what;
    bytes datagram;
    std::string asked;
    std::uint16_t type;
    bool want;
  };
  // A reply matches on ID, QR bit, name, type and class together, with letter case ignored in the
  // name. The two suffix cases rule out a comparison that stops when the shorter name ends. In "no
  // question" the question bytes are present but QDCOUNT is 0, so the count decides.
  const Case cases[] = {
      {"our reply", answerReply, "fuzz.test.", typeA, true},
      {"name in another letter case", answerReply, "FuZZ.TEST.", typeA, true},
      {"reply question in capitals", header(qrRdRa, 1, 0, 0, 0) + question("FUZZ.Test."),
       "fuzz.test.", typeA, true},
      {"root name", header(qrRdRa, 1, 0, 0, 0) + question("."), ".", typeA, true},
      {"wrong ID", header(qrRdRa, 1, 0, 0, 0, kId + 1) + question(), "fuzz.test.", typeA, false},
      {"QR clear", header(0x0100, 1, 0, 0, 0) + question(), "fuzz.test.", typeA, false},
      {"other type", answerReply, "fuzz.test.", typeAAAA, false},
      {"other class", header(qrRdRa, 1, 0, 0, 0) + question("fuzz.test.", typeA, 3), "fuzz.test.",
       typeA, false},
      {"other name", answerReply, "fuzz.tesu.", typeA, false},
      {"a suffix of ours", header(qrRdRa, 1, 0, 0, 0) + question("test."), "fuzz.test.", typeA,
       false},
      {"ours under another", header(qrRdRa, 1, 0, 0, 0) + question("a.fuzz.test."), "fuzz.test.",
       typeA, false},
      {"no question", header(qrRdRa, 0, 0, 0, 0) + question(), "fuzz.test.", typeA, false},
      {"question cut short", header(qrRdRa, 1, 0, 0, 0) + name("fuzz.test.") + u16(typeA),
       "fuzz.test.", typeA, false},
      {"header cut short", bytes(answerReply.begin(), answerReply.begin() + 11), "fuzz.test.",
       typeA, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isMatchingReply(c.datagram, kId, c.asked, c.type), c.want);
  }
}

TEST(IsTruncated, ReadsTheTcBit) {
  struct Case {
    const char* what;
    bytes datagram;
    bool want;
  };
  // TC is the 0x0200 bit, so 0x8380 is qrRdRa with it set. The short datagram has that bit set as
  // well, yet counts as not truncated because its header is incomplete.
  const Case cases[] = {
      {"TC set", header(0x8380, 1, 0, 0, 0) + question(), true},
      {"TC clear", answerReply, false},
      {"header cut short", bytes{0x12, 0x34, 0x83, 0x80}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(isTruncated(c.datagram), c.want);
  }
}

TEST(ClassifyReply, Outcomes) {
  using k = replyOutcome::kind;
  const bytes afterQuestion = header(qrRdRa, 1, 1, 0, 0) + question();  // ANCOUNT 1 follows
  // 12 bytes of header, 11 of name and 4 of type and class put the first answer at offset 27. The
  // loop and forward pointer cases need this exact place.
  const std::size_t answerAt = afterQuestion.size();
  // A record of an unknown type whose RDATA is a chain of pointers, each to the one before it
  // (the first to the question name), and an A record whose owner points at the last link.
  const auto chainReply = [&](std::size_t jumps) {
    // The A record's owner is itself one jump, so the chain holds one link fewer: ten jumps need
    // nine links. The count must be at least 2.
    const std::size_t links = jumps - 1;
    // A two-byte owner, type, class, four-byte TTL and RDLENGTH come before the RDATA: 27 + 12 =
    // 39.
    const std::size_t rdataAt = answerAt + 12;
    bytes rdata = pointer(12);
    // Link i sits at rdataAt + 2 * i and points two bytes back, so the pointers all lead backwards
    // and the number of jumps is the one thing that differs between the two chain cases.
    for (std::size_t i = 1; i < links; ++i) {
      rdata = rdata + pointer(static_cast<std::uint16_t>(rdataAt + 2 * (i - 1)));
    }
    return header(qrRdRa, 1, 2, 0, 0) + question() + record(toQuestion, 99, rdata) +
           record(pointer(static_cast<std::uint16_t>(rdataAt + 2 * (links - 1))), typeA,
                  {192, 0, 2, 1});
  };
  const std::string x63(63, 'x');
  struct Case {
    const char* what;
    bytes reply;
    std::uint16_t type;
    k want;
    // Empty unless the outcome is a failure.
    std::string reason;
  };
  // The cases also fix which check wins. NXDOMAIN is settled before the answers are read, so a
  // broken answer does not matter, while an OPT that raises RCODE 3 to 19 makes it a failure.
  // REFUSED outranks the lame referral test. An OPT behind an undecodable authority is not
  // reached, and the answer stands. The forward pointer leads to a well-formed name, so its
  // direction is what fails.
  const Case cases[] = {
      {"A answer", answerReply, typeA, k::answer, ""},
      {"CNAME then A", reply(qrRdRa, {cname("host.test."), a(1)}), typeA, k::answer, ""},
      {"AAAA found after an A", reply(qrRdRa, {a(1), aaaa(1)}, {}, {}, typeAAAA), typeAAAA,
       k::answer, ""},
      {"NXDOMAIN", reply(0x8183, {}, {nsRecord()}), typeA, k::notFound, ""},
      {"NXDOMAIN with a broken answer", reply(0x8183, {bytes{0x40}}), typeA, k::notFound, ""},
      {"only other types", reply(qrRdRa, {cname("host.test."), aaaa(1)}), typeA, k::notFound, ""},
      {"no answers, RA set", reply(qrRdRa, {}), typeA, k::notFound, ""},
      {"no answers, AA set", reply(qrAa, {}, {nsRecord()}), typeA, k::notFound, ""},
      {"lame referral", reply(qrOnly, {}, {nsRecord()}), typeA, k::failure, "lame referral"},
      {"referral with an OPT", reply(qrOnly, {}, {nsRecord()}, {opt(0, 0)}), typeA, k::notFound,
       ""},
      {"referral whose additional record is cut",
       header(qrOnly, 1, 0, 1, 1) + question() + nsRecord() + bytes{0, 0, 0x29}, typeA, k::failure,
       "lame referral"},
      {"SERVFAIL", reply(0x8182, {}), typeA, k::failure, "server misbehaving"},
      {"REFUSED", reply(0x8185, {}), typeA, k::failure, "server misbehaving"},
      {"REFUSED from a lame server", reply(0x8005, {}), typeA, k::failure, "server misbehaving"},
      {"extended RCODE 16 via OPT version 0", reply(qrRdRa, {a(1)}, {}, {opt(1, 0)}), typeA,
       k::failure, "server misbehaving"},
      {"RCODE 3 extended to 19", reply(0x8183, {}, {}, {opt(1, 0)}), typeA, k::failure,
       "server misbehaving"},
      {"OPT of version 1 leaves the RCODE", reply(qrRdRa, {a(1)}, {}, {opt(1, 1)}), typeA,
       k::answer, ""},
      {"only the first OPT counts", reply(qrRdRa, {a(1)}, {}, {opt(0, 1), opt(1, 0)}), typeA,
       k::answer, ""},
      {"OPT after another additional", reply(qrRdRa, {a(1)}, {}, {a(2), opt(1, 0)}), typeA,
       k::failure, "server misbehaving"},
      {"OPT behind an undecodable authority",
       reply(qrRdRa, {a(1)}, {bytes{0x80, 0x00}}, {opt(1, 0)}), typeA, k::answer, ""},
      {"second question", header(qrRdRa, 2, 1, 0, 0) + question() + question("other.test.") + a(1),
       typeA, k::failure, "invalid DNS response"},
      {"first answer header cut", afterQuestion + bytes{0xc0, 0x0c, 0x00, 0x01}, typeA, k::failure,
       "cannot unmarshal DNS message"},
      {"first answer missing", afterQuestion, typeA, k::failure, "cannot unmarshal DNS message"},
      {"first answer owner with label type 0x40", reply(qrRdRa, {record({0x41}, typeA, {})}), typeA,
       k::failure, "cannot unmarshal DNS message"},
      {"compression loop: a pointer to itself",
       reply(qrRdRa, {record(pointer(static_cast<std::uint16_t>(answerAt)), typeA, {1, 2, 3, 4})}),
       typeA, k::failure, "cannot unmarshal DNS message"},
      {"forward pointer",
       reply(qrRdRa, {record(pointer(static_cast<std::uint16_t>(answerAt + 12)), typeA,
                             name("fuzz.test."))}),
       typeA, k::failure, "cannot unmarshal DNS message"},
      {"pointer out of range", reply(qrRdRa, {record(pointer(0x3fff), typeA, {1, 2, 3, 4})}), typeA,
       k::failure, "cannot unmarshal DNS message"},
      {"owner name of 255 bytes",
       reply(qrRdRa, {record(name(x63 + "." + x63 + "." + x63 + "." + std::string(61, 'y') + "."),
                             typeA, {1, 2, 3, 4})}),
       typeA, k::answer, ""},
      {"owner name of 256 bytes",
       reply(qrRdRa, {record(name(x63 + "." + x63 + "." + x63 + "." + std::string(62, 'y') + "."),
                             typeA, {1, 2, 3, 4})}),
       typeA, k::failure, "cannot unmarshal DNS message"},
      {"ten pointer jumps", chainReply(10), typeA, k::answer, ""},
      {"eleven pointer jumps", chainReply(11), typeA, k::failure, "cannot unmarshal DNS message"},
      {"RDLENGTH past the end while searching",
       reply(qrRdRa, {record(toQuestion, typeCNAME, name("host.test."), 200)}), typeA, k::failure,
       "cannot unmarshal DNS message"},
      {"undecodable record while searching", reply(qrRdRa, {cname("host.test."), bytes{0x80}}),
       typeA, k::failure, "cannot unmarshal DNS message"},
      {"header cut short", bytes(answerReply.begin(), answerReply.begin() + 7), typeA, k::failure,
       "cannot unmarshal DNS message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The asked name is not passed in, so an answer counts by its type whatever its owner, as the
    // 255-byte owner case shows.
    auto got = classifyReply(c.reply, c.type);
    EXPECT_EQ(got.outcome, c.want);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(CollectAddresses, FromTheFirstRecordOfTheAskedType) {
  struct Case {
    const char* what;
    bytes reply;
    std::uint16_t type;
    bool wantOk;
    std::vector<std::string> want;
  };
  // Dropping the last two bytes leaves the second record with an RDLENGTH of 4 but two bytes of
  // address, while the first stays whole.
  const bytes lastCut = reply(qrRdRa, {a(1), a(2)});
  const Case cases[] = {
      {"one A", answerReply, typeA, true, {"192.0.2.1"}},
      {"CNAME before A",
       reply(qrRdRa, {cname("host.test."), a(1), a(2)}),
       typeA,
       true,
       {"192.0.2.1", "192.0.2.2"}},
      {"mixed, asking A",
       reply(qrRdRa, {a(1), aaaa(1), a(2)}),
       typeA,
       true,
       {"192.0.2.1", "2001:db8::1", "192.0.2.2"}},
      {"mixed, asking AAAA: the A before it is not collected",
       reply(qrRdRa, {a(1), aaaa(2), a(3)}, {}, {}, typeAAAA),
       typeAAAA,
       true,
       {"2001:db8::2", "192.0.2.3"}},
      {"other types in between pass",
       reply(qrRdRa, {a(1), cname("x.test."), a(2)}),
       typeA,
       true,
       {"192.0.2.1", "192.0.2.2"}},
      {"AAAA in the one text form of every address",
       reply(qrRdRa,
             {record(toQuestion, typeAAAA, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 3})}, {},
             {}, typeAAAA),
       typeAAAA,
       true,
       {"::0.2.0.3"}},
      {"nothing of the type", reply(qrRdRa, {cname("x.test.")}), typeA, true, {}},
      {"A with RDLENGTH 5 mid-way",
       reply(qrRdRa, {a(1), record(toQuestion, typeA, {192, 0, 2, 2, 0}), a(3)}),
       typeA,
       false,
       {"192.0.2.1"}},
      {"AAAA with RDLENGTH 4",
       reply(qrRdRa, {aaaa(1), record(toQuestion, typeAAAA, {1, 2, 3, 4})}, {}, {}, typeAAAA),
       typeAAAA,
       false,
       {"2001:db8::1"}},
      {"RDATA past the end",
       bytes(lastCut.begin(), lastCut.end() - 2),
       typeA,
       false,
       {"192.0.2.1"}},
      {"undecodable owner mid-way",
       reply(qrRdRa, {a(1), record({0x40}, typeA, {1, 2, 3, 4})}),
       typeA,
       false,
       {"192.0.2.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A prior entry shows that addresses are appended and the caller's list is not cleared, on
    // failure as well as success.
    std::vector<std::string> got = {"kept"};
    EXPECT_EQ(collectAddresses(c.reply, c.type, got), c.wantOk);
    std::vector<std::string> want = {"kept"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace zonetrial::dns
