// libFuzzer target over one parser of outside input, chosen at build time by ZT_FUZZ_TARGET
// (a name from parserTargets.h); the properties live in the headers the replay test shares.
#include <cstdio>
#include <cstdlib>

#include "parserTargets.h"

namespace {

const zonetrial::fuzz::parserTarget& target() {
  for (const auto& t : zonetrial::fuzz::parserTargets) {
    if (t.name == ZT_FUZZ_TARGET) return t;
  }
  std::fprintf(stderr, "no fuzz target named %s\n", ZT_FUZZ_TARGET);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const zonetrial::fuzz::parserTarget& chosen = target();
  std::string broken = chosen.check({data, size});
  if (!broken.empty()) {
    std::fprintf(stderr, "property broken in %s: %s\n", ZT_FUZZ_TARGET, broken.c_str());
    std::abort();
  }
  return 0;
}
