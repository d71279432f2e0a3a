#include "measure/random.h"

#include <array>
#include <cstring>
#include <random>

#include "platform/platform.h"

namespace zonetrial::measure {
namespace {

std::mt19937_64& sharedGenerator() {
  // Seeded once from the operating system's random source, so every run draws differently.
  static std::mt19937_64 generator = [] {
    std::array<std::uint8_t, 64> raw{};
    platform::randomBytes(raw);
    std::array<std::uint32_t, 16> words{};
    std::memcpy(words.data(), raw.data(), raw.size());
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937_64(sequence);
  }();
  return generator;
}

}  // namespace

std::uint64_t randomBelow(std::uint64_t n) {
  // Rejection keeps every value equally likely: raw draws below 2^64 mod n would favour the
  // low results, so they are drawn again.
  std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    std::uint64_t r = sharedGenerator()();
    if (r >= threshold) return r % n;
  }
}

}  // namespace zonetrial::measure
