// Replays the reply fuzzer's seed corpus through its entry checks, so that every build that runs
// the unit tests also runs the real and malformed replies kept there, without libFuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "../../fuzz/replyChecks.h"

namespace zonetrial::fuzz {
namespace {

TEST(ReplyCorpus, EverySeedKeepsTheReplyProperties) {
  const std::filesystem::path corpus = ZONETRIAL_SOURCE_DIR "/fuzz/corpus";
  bool replayed = false;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    EXPECT_EQ(checkReply(bytes), "");
    replayed = true;
  }
  EXPECT_TRUE(replayed) << "no seed found under " << corpus;
}

}  // namespace
}  // namespace zonetrial::fuzz
