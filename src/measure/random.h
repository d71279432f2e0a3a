// The program's one shared pseudo-random generator: seeded unpredictably at start, never by
// the program. It draws the labels of the query names and the pacing pauses.
#pragma once

#include <cstdint>

namespace zonetrial::measure {

/// A whole number drawn uniformly from 0 to n - 1 (n must be at least 1).
std::uint64_t randomBelow(std::uint64_t n);

}  // namespace zonetrial::measure
