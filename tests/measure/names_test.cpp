// Query names: eight characters of a-z0-9, a dot, the base domain untouched; fresh each draw.
#include "measure/names.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace zonetrial::measure {
namespace {

constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

bool inAlphabet(std::string_view text) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

TEST(GenerateRandomSubdomains, LabelDotAndBaseDomainAsGiven) {
  struct Case {
    std::string baseDomain;
    std::int64_t count;
  };
  const Case cases[] = {
      {"example.com", 5}, {"", 3},           {"trailing.dot.", 3},
      {".leading", 2},    {"Mixed.Case", 1}, {"example.com", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.baseDomain + "\" x" + std::to_string(c.count));
    std::optional<queryNames> drawn = GenerateRandomSubdomains(c.baseDomain, c.count);
    ASSERT_TRUE(drawn);
    const queryNames& names = *drawn;
    ASSERT_EQ(names.size(), static_cast<std::size_t>(c.count));
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string name = names.at(i);
      ASSERT_EQ(name.size(), labelLength + 1 + c.baseDomain.size()) << name;
      EXPECT_TRUE(inAlphabet(name.substr(0, labelLength))) << name;
      EXPECT_EQ(name[labelLength], '.') << name;
      EXPECT_EQ(name.substr(labelLength + 1), c.baseDomain) << name;
    }
  }
}

TEST(GenerateRandomSubdomains, TwoDrawsDiffer) {
  queryNames first = GenerateRandomSubdomains("example.com", 4).value();
  queryNames second = GenerateRandomSubdomains("example.com", 4).value();
  EXPECT_NE(first.labels, second.labels);
}

TEST(randomString, LengthAndAlphabet) {
  for (std::size_t length : {0u, 1u, 8u, 100u}) {
    SCOPED_TRACE(length);
    std::string text = randomString(length);
    EXPECT_EQ(text.size(), length);
    EXPECT_TRUE(inAlphabet(text)) << text;
  }
}

TEST(GenerateRandomSubdomains, EveryCharacterIsAboutEquallyLikelyAtEveryPosition) {
  // 9,000 names give each of the 36 characters an expected 250 hits per position, standard
  // deviation about 15.6; the bounds sit more than six deviations out, so a fair generator
  // fails this about once in ten million runs while a skewed or stuck one fails it always.
  queryNames names = GenerateRandomSubdomains("x", 9000).value();
  std::array<std::array<int, 36>, labelLength> hits{};
  for (const auto& label : names.labels) {
    for (std::size_t pos = 0; pos < labelLength; ++pos) {
      std::size_t index = alphabet.find(label[pos]);
      ASSERT_NE(index, std::string_view::npos);
      ++hits[pos][index];
    }
  }
  for (std::size_t pos = 0; pos < labelLength; ++pos) {
    for (std::size_t c = 0; c < alphabet.size(); ++c) {
      SCOPED_TRACE(std::string("position ") + std::to_string(pos) + " '" + alphabet[c] + "'");
      EXPECT_GT(hits[pos][c], 150);
      EXPECT_LT(hits[pos][c], 350);
    }
  }
}

// A base of `size` characters made of nine-letter labels, ending in a dot when asked.
std::string baseOfSize(std::size_t size, bool finalDot) {
  std::string base;
  for (std::size_t i = 0; i + (finalDot ? 1 : 0) < size; ++i)
    base.push_back(i % 10 == 9 ? '.' : 'b');
  if (finalDot) base.push_back('.');
  return base;
}

TEST(BaseDomainFault, RefusesABaseUnderWhichNoNameIsSent) {
  constexpr std::string_view invalid = "not a valid domain name";
  constexpr std::string_view onion = "names under .onion are never sent";
  struct Case {
    std::string baseDomain;
    std::optional<std::string_view> fault;
  };
  const Case cases[] = {
      {"example.org", std::nullopt},
      {"Bench.Example.ORG", std::nullopt},  // letter case is the server's business
      {"example.org.", std::nullopt},
      {"", std::nullopt},       // every name is the label and a dot
      {"1.2.3", std::nullopt},  // digits alone: the label's letters make the names valid
      {"_srv.example", std::nullopt},
      {"onion.example", std::nullopt},  // only the last label decides
      {"onion-site.test", std::nullopt},
      {std::string(63, 'c') + ".test", std::nullopt},
      {std::string(64, 'c') + ".test", invalid},
      // Label, dot and base: 253 characters fit, 254 only with a final dot.
      {baseOfSize(244, false), std::nullopt},
      {baseOfSize(245, false), invalid},
      {baseOfSize(245, true), std::nullopt},
      {baseOfSize(246, true), invalid},
      {"bench..example.org", invalid},
      {"bench example.org", invalid},
      {"-fast", invalid},  // the value forgotten, the next option taken for it
      {".", invalid},
      {".example.org", invalid},
      {"example-.org", invalid},
      {"exa*mple.org", invalid},
      {"example.onion", onion},
      {"example.ONION.", onion},
      {"onion", onion},
      {"bad..onion", invalid},  // the name check comes first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.baseDomain + "\" (" + std::to_string(c.baseDomain.size()) + ")");
    EXPECT_EQ(baseDomainFault(c.baseDomain), c.fault);
  }
}

// Where a size_t has 32 bits, 2^32 + 5 names must not wrap into 5.
TEST(GenerateRandomSubdomains, ACountNoListCanIndexIsAFailureNotAnException) {
  std::vector<std::int64_t> counts{std::numeric_limits<std::int64_t>::max()};
  if constexpr (sizeof(std::size_t) < sizeof(std::int64_t)) {
    counts.push_back(static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max()) + 6);
  }
  for (std::int64_t count : counts) {
    SCOPED_TRACE(count);
    EXPECT_FALSE(GenerateRandomSubdomains("example.com", count));
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Draws 800 MB of labels under an address-space limit 256 MB above what the process holds:
// status 0 when that ends in a failure value, 1 when it succeeded, 3 when no limit was set.
[[noreturn]] void drawUnderATightLimit() {
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + 256 * 1024 * 1024;
  const rlimit cap{limit, limit};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  std::_Exit(GenerateRandomSubdomains("example.com", 100'000'000) ? 1 : 0);
}

// An address-space limit the count check missed: the allocation fails, and that is a value.
// In a child process, so that the limit stays there; the sanitizers reserve more address
// space than any such limit allows.
TEST(GenerateRandomSubdomains, RunningOutOfMemoryIsAFailureNotAnException) {
  EXPECT_EXIT(drawUnderATightLimit(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace zonetrial::measure
