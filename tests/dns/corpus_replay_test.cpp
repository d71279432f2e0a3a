// Replays the fuzzers' seed corpora through their entry checks, so that every build that runs
// the unit tests also runs the real and malformed inputs kept there, without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../../fuzz/parserTargets.h"
#include "../../fuzz/replyChecks.h"

namespace zonetrial::fuzz {
namespace {

std::vector<std::uint8_t> fileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ReplyCorpus, EverySeedKeepsTheReplyProperties) {
  const std::filesystem::path corpus = ZONETRIAL_SOURCE_DIR "/fuzz/corpus";
  bool replayed = false;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(checkReply(fileBytes(entry.path())), "");
    replayed = true;
  }
  EXPECT_TRUE(replayed) << "no seed found under " << corpus;
}

// What each reply captured from a real server means for the question it answered, and what
// the hand-made replies with a settled meaning mean: a misclassification fails here, not only
// a broken invariant. The malformed ones left out are held to the invariants above.
TEST(ReplyCorpus, EachSeedIsClassifiedAsItsServerMeantIt) {
  using dns::replyOutcome;
  constexpr auto answer = replyOutcome::answer;
  constexpr auto notFound = replyOutcome::notFound;
  constexpr auto failure = replyOutcome::failure;
  constexpr std::uint16_t A = dns::typeA, AAAA = dns::typeAAAA;
  struct seedCase {
    std::string file;
    std::string name;  // the question the seed answers
    std::uint16_t type;
    bool truncated;
    replyOutcome::kind outcome;
    std::string reason;
    std::size_t addresses;  // collected, for an answer
  };
  const std::vector<seedCase> cases = {
      {"dnsmasq-address-a", "fuzz.test.", A, false, answer, "", 1},
      {"dnsmasq-address-a-noedns", "fuzz.test.", A, false, answer, "", 1},
      // --address gives no IPv6 address and there is no upstream to ask: REFUSED.
      {"dnsmasq-address-aaaa", "fuzz.test.", AAAA, false, failure, "server misbehaving", 0},
      {"dnsmasq-two-hosts-a", "fuzz.test.", A, false, answer, "", 2},
      {"dnsmasq-two-hosts-aaaa", "fuzz.test.", AAAA, false, answer, "", 2},
      // The CNAME comes first; the addresses are the target's.
      {"dnsmasq-cname-a", "fuzz.test.", A, false, answer, "", 1},
      {"dnsmasq-cname-aaaa", "fuzz.test.", AAAA, false, answer, "", 1},
      {"dnsmasq-nxdomain-a", "fuzz.test.", A, false, notFound, "", 0},
      {"dnsmasq-nxdomain-aaaa", "fuzz.test.", AAAA, false, notFound, "", 0},
      {"dnsmasq-refused-a", "fuzz.test.", A, false, failure, "server misbehaving", 0},
      {"dnsmasq-refused-aaaa", "fuzz.test.", AAAA, false, failure, "server misbehaving", 0},
      // 40 records in 512 bytes without EDNS: the 30 that fit, and TC set.
      {"dnsmasq-truncated-noedns", "fuzz.test.", A, true, answer, "", 30},
      {"dnsmasq-many-a", "fuzz.test.", A, false, answer, "", 40},
      {"knot-answer-a", "fuzz.test.", A, false, answer, "", 1},
      {"knot-answer-aaaa", "fuzz.test.", AAAA, false, answer, "", 1},
      {"knot-cname-a", "www.fuzz.test.", A, false, answer, "", 1},
      // SOA in the authority section, nothing of the type asked.
      {"knot-nodata-a", "v6.fuzz.test.", A, false, notFound, "", 0},
      {"knot-nodata-aaaa", "ns1.fuzz.test.", AAAA, false, notFound, "", 0},
      {"knot-nxdomain-a", "nx.fuzz.test.", A, false, notFound, "", 0},
      // A delegation from an authoritative server: AA and RA clear, NS in the authority
      // section, but glue and OPT in the additional one, so not lame: no record, not found.
      {"knot-referral-a", "x.sub.fuzz.test.", A, false, notFound, "", 0},
      {"knot-referral-glue-a", "ns.sub.fuzz.test.", A, false, notFound, "", 0},
      {"crafted-lame-referral", "fuzz.test.", A, false, failure, "lame referral", 0},
      {"crafted-servfail", "fuzz.test.", A, false, failure, "server misbehaving", 0},
      // OPT of version 0 with 1 in its extended code: response code 16.
      {"crafted-extended-rcode", "fuzz.test.", A, false, failure, "server misbehaving", 0},
      // An OPT of another version leaves the code alone.
      {"crafted-opt-version1", "fuzz.test.", A, false, answer, "", 1},
      {"crafted-second-question", "fuzz.test.", A, false, failure, "invalid DNS response", 0},
      {"crafted-truncated-flag", "fuzz.test.", A, true, notFound, "", 0},
      // An A record before the first AAAA is not collected; the mapped IPv4 one is.
      {"crafted-aaaa-mixed", "fuzz.test.", AAAA, false, answer, "", 2},
  };
  for (const seedCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::vector<std::uint8_t> reply =
        fileBytes(ZONETRIAL_SOURCE_DIR "/fuzz/corpus/" + c.file);
    ASSERT_FALSE(reply.empty());
    EXPECT_TRUE(dns::isMatchingReply(reply, 0x1234, c.name, c.type));
    EXPECT_EQ(dns::isTruncated(reply), c.truncated);
    const replyOutcome outcome = dns::classifyReply(reply, c.type);
    EXPECT_EQ(outcome.outcome, c.outcome);
    EXPECT_EQ(outcome.reason, c.reason);
    std::vector<std::string> addresses;
    if (outcome.outcome == answer) {
      EXPECT_TRUE(dns::collectAddresses(reply, c.type, addresses));
    }
    EXPECT_EQ(addresses.size(), c.addresses);
  }

  // Every reply captured from a server has its row: a new capture needs its meaning stated.
  for (const auto& entry :
       std::filesystem::directory_iterator(ZONETRIAL_SOURCE_DIR "/fuzz/corpus")) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("crafted-")) continue;
    bool listed = false;
    for (const seedCase& c : cases) listed = listed || c.file == file;
    EXPECT_TRUE(listed) << file;
  }
}

TEST(ParserCorpora, EverySeedKeepsItsParsersProperties) {
  for (const parserTarget& target : parserTargets) {
    const std::filesystem::path corpus =
        ZONETRIAL_SOURCE_DIR "/fuzz/corpus-" + std::string(target.name);
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
      SCOPED_TRACE(std::string(target.name) + ": " + entry.path().filename().string());
      EXPECT_EQ(target.check(fileBytes(entry.path())), "");
      ++replayed;
    }
    EXPECT_GT(replayed, 0u) << "no seed found under " << corpus;
  }
}

}  // namespace
}  // namespace zonetrial::fuzz
