#include "report/results.h"

#include <algorithm>
#include <cstdio>

namespace zonetrial::report {
namespace {

// Rows with an average come first, fastest first; rows without one all compare equal and go
// last. Having an average is decided by the answers, not by its value: a loopback server can
// average 0.00 ms and still be the fastest.
bool before(const result& a, const result& b) {
  if (!a.answered) return false;
  if (!b.answered) return true;
  return a.avgTime < b.avgTime;
}

// Two decimals rounded from the double's exact binary value, as glibc's printf does.
std::string twoDecimals(double value) {
  char buffer[400];
  int length = std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return std::string(buffer, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace

double averageMillis(std::int64_t total, std::int64_t responded) {
  if (responded < 1) return 0;
  // Nothing is cut to whole milliseconds: that would bias every average low by up to
  // 1 ms / responded and turn a sub-millisecond server into one without answers.
  return static_cast<double>(total) / 1'000'000.0 / static_cast<double>(responded);
}

std::string resultsText(const std::vector<std::string>& dnsServers,
                        const measure::statsMap& stats) {
  std::string text = "\n";
  std::vector<result> results;
  results.reserve(dnsServers.size());
  for (const std::string& server : dnsServers) {
    auto found = stats.find(server);
    const measure::serverStats tally =
        found != stats.end() ? found->second : measure::serverStats{};
    if (tally.errors > 0) {
      text += "  " + server + ": " + std::to_string(tally.errors) + " error(s) during benchmark\n";
    }
    results.push_back({server, averageMillis(tally.total, tally.responded), tally.responded >= 1});
  }

  // `before` is a strict weak ordering, so any stable sort gives exactly the order of a
  // straight insertion sort: equal rows keep their command-line order.
  std::stable_sort(results.begin(), results.end(), before);

  text += "\n--- Results (fastest first) ---\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const result& row = results[i];
    text += std::to_string(i + 1) + ". " + row.server + ": ";
    if (row.answered) {
      text += twoDecimals(row.avgTime) + " ms" + (i == 0 ? " (fastest)" : "") + "\n";
    } else {
      text += "no successful queries\n";
    }
  }
  return text;
}

}  // namespace zonetrial::report
