// The results: per-server averages in milliseconds, the error lines, and the servers listed
// fastest first. Reads the tallies only; knows nothing of sockets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "measure/benchmark.h"

namespace zonetrial::report {

struct result {
  std::string server;
  double avgTime = 0;     // milliseconds; meaningful only when `answered`
  bool answered = false;  // at least one lookup answered: the row has an average, even 0.00
};

/// The exact summed time in milliseconds divided by `responded`; 0 when nothing answered.
double averageMillis(std::int64_t total, std::int64_t responded);

/// The whole results text, from the opening empty line to the last row.
std::string resultsText(const std::vector<std::string>& dnsServers, const measure::statsMap& stats);

}  // namespace zonetrial::report
