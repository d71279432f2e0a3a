// Query names: eight characters of a-z0-9, a dot, the base domain untouched; fresh each draw.
#include "measure/names.h"

#include <gtest/gtest.h>

#include <array>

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
    queryNames names = GenerateRandomSubdomains(c.baseDomain, c.count);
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
  queryNames first = GenerateRandomSubdomains("example.com", 4);
  queryNames second = GenerateRandomSubdomains("example.com", 4);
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
  queryNames names = GenerateRandomSubdomains("x", 9000);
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

}  // namespace
}  // namespace zonetrial::measure
