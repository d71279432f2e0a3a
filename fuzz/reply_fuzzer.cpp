// libFuzzer target over the DNS reply readers; the properties live in replyChecks.h so that the
// unit tests replay the seed corpus through the very same checks.
#include <cstdio>
#include <cstdlib>

#include "replyChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string broken = zonetrial::fuzz::checkReply({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken: %s\n", broken.c_str());
    std::abort();
  }
  return 0;
}
