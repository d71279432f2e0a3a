// Replays the fuzzers' seed corpora through their entry checks, so that every build that runs
// the unit tests also runs the real and malformed inputs kept there, without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
