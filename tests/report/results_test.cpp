// The results text: averages from the exact summed time, their two-decimal form, the
// error lines in command-line order and the fastest-first ranking.
#include "report/results.h"

#include <gtest/gtest.h>

namespace zonetrial::report {
namespace {

using measure::serverStats;
using measure::statsMap;

// Starts with its own newline, so after the leading "\n" of the results text it leaves one blank
// line, whether or not error lines come between them.
const std::string heading = "\n--- Results (fastest first) ---\n";

// Each case runs a single server with no errors, so the text is just the heading and one row, and
// only the average can vary.
TEST(resultsText, AverageIsTheExactTimeOverAnswersPrintedWithTwoDecimals) {
  struct Case {
    // Summed nanoseconds; dividing by the answers and then by 1'000'000 gives the printed
    // milliseconds.
    std::int64_t total;
    std::int64_t responded;
    std::string wantRow;
  };
  // Rounding works on the exact quotient: 9'000'000 / 8 is 1.125 ms, a tie that goes to the even
  // 1.12, while 3'000'000 / 8 is 0.375 ms and goes up to 0.38. The answer count alone decides
  // whether there is an average: 0 ns over 5 answers prints 0.00, but 5'000'000 ns over 0 answers
  // prints no average.
  const Case cases[] = {
      {3'456'789'012, 300, "1. s: 11.52 ms (fastest)\n"},
      {4'209'876'543, 298, "1. s: 14.13 ms (fastest)\n"},  // 14.1271...
      {107'999'999, 40, "1. s: 2.70 ms (fastest)\n"},      // 2.69999997...
      {12'345'678'901, 300, "1. s: 41.15 ms (fastest)\n"},
      {9'000'000, 8, "1. s: 1.12 ms (fastest)\n"},  // 1.125 exactly: to even
      {3'000'000, 8, "1. s: 0.38 ms (fastest)\n"},  // 0.375 exactly: to even
      {1'000'000, 300, "1. s: 0.00 ms (fastest)\n"},
      {600'000, 2, "1. s: 0.30 ms (fastest)\n"},  // a sub-millisecond sum is still answers
      {999'999, 3, "1. s: 0.33 ms (fastest)\n"},
      {0, 5, "1. s: 0.00 ms (fastest)\n"},  // a clock too coarse to see the lookups
      {1'234'500'000, 1, "1. s: 1234.50 ms (fastest)\n"},
      {5'000'000, 0, "1. s: no successful queries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " ns over " + std::to_string(c.responded));
    statsMap stats{{"s", serverStats{c.total, c.responded, 0}}};
    EXPECT_EQ(resultsText({"s"}, stats), "\n" + heading + c.wantRow);
  }
}

// Errors don't weigh on the rank: the server with 2 errors is placed by its 298 answers alone,
// 14.13 ms. The last server named comes first in the ranking, while the error lines skip servers
// without errors.
TEST(resultsText, RanksFastestFirstWithErrorLinesInCommandLineOrder) {
  statsMap stats{
      {"192.0.2.1", {4'209'876'543, 298, 2}},
      {"198.51.100.2", {3'456'789'012, 300, 0}},
      {"203.0.113.3", {0, 0, 300}},
      {"192.0.2.4", {9'000'000, 8, 0}},
  };
  EXPECT_EQ(resultsText({"192.0.2.1", "198.51.100.2", "203.0.113.3", "192.0.2.4"}, stats),
            "\n"
            "  192.0.2.1: 2 error(s) during benchmark\n"
            "  203.0.113.3: 300 error(s) during benchmark\n"
            "\n"
            "--- Results (fastest first) ---\n"
            "1. 192.0.2.4: 1.12 ms (fastest)\n"
            "2. 198.51.100.2: 11.52 ms\n"
            "3. 192.0.2.1: 14.13 ms\n"
            "4. 203.0.113.3: no successful queries\n");
}

TEST(resultsText, EqualRowsKeepCommandLineOrder) {
  struct Case {
    std::string name;
    // The order given here settles ties; the cases list their stats in a different order, so
    // following the map instead would show.
    std::vector<std::string> servers;
    statsMap stats;
    std::string want;
  };
  // Ranking compares averages, not sums: 9'000'000 / 3 and 6'000'000 / 2 are both 3 ms, so c stays
  // ahead of a. It also uses more than the printed digits, since 1'000'000 / 300 prints as 0.00
  // yet still counts as an answer.
  const Case cases[] = {
      {"tie for fastest: only row 1 is labelled",
       {"c", "a", "b"},
       {{"a", {6'000'000, 2, 0}}, {"b", {9'000'000, 2, 0}}, {"c", {9'000'000, 3, 0}}},
       "\n" + heading + "1. c: 3.00 ms (fastest)\n2. a: 3.00 ms\n3. b: 4.50 ms\n"},
      {"no answers anywhere: no label, command-line order",
       {"z", "y", "x"},
       {{"x", {0, 0, 1}}, {"y", {0, 0, 0}}, {"z", {0, 0, 2}}},
       "\n  z: 2 error(s) during benchmark\n  x: 1 error(s) during benchmark\n" + heading +
           "1. z: no successful queries\n2. y: no successful queries\n"
           "3. x: no successful queries\n"},
      {"a tiny positive average ranks ahead of rows without one",
       {"none", "tiny", "slow"},
       {{"none", {0, 0, 4}}, {"tiny", {1'000'000, 300, 0}}, {"slow", {900'000'000, 3, 0}}},
       "\n  none: 4 error(s) during benchmark\n" + heading +
           "1. tiny: 0.00 ms (fastest)\n2. slow: 300.00 ms\n3. none: no successful queries\n"},
      {"an average of exactly zero is still an average: ranked first, labelled",
       {"none", "slow", "zero"},
       {{"none", {0, 0, 1}}, {"slow", {2'000'000, 1, 0}}, {"zero", {0, 3, 0}}},
       "\n  none: 1 error(s) during benchmark\n" + heading +
           "1. zero: 0.00 ms (fastest)\n2. slow: 2.00 ms\n3. none: no successful queries\n"},
      {"zero rows interleaved with positive ones",
       {"n1", "p2", "n3", "p1"},
       {{"n1", {}}, {"p2", {4'000'000, 1, 0}}, {"n3", {}}, {"p1", {2'000'000, 1, 0}}},
       "\n" + heading +
           "1. p1: 2.00 ms (fastest)\n2. p2: 4.00 ms\n3. n1: no successful queries\n"
           "4. n3: no successful queries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resultsText(c.servers, c.stats), c.want);
  }
}

// Stats are keyed by server name, so both mentions read the same record, 10'000'000 / 4 = 2.50 ms.
// The equal rows still take separate ranks, 2 and 3.
TEST(resultsText, RepeatedServerGetsTwoRowsAndTwoErrorLinesFromOneRecord) {
  statsMap stats{{"192.0.2.9", {10'000'000, 4, 3}}, {"192.0.2.8", {3'000'000, 2, 0}}};
  EXPECT_EQ(resultsText({"192.0.2.9", "192.0.2.8", "192.0.2.9"}, stats),
            "\n"
            "  192.0.2.9: 3 error(s) during benchmark\n"
            "  192.0.2.9: 3 error(s) during benchmark\n" +
                heading +
                "1. 192.0.2.8: 1.50 ms (fastest)\n"
                "2. 192.0.2.9: 2.50 ms\n"
                "3. 192.0.2.9: 2.50 ms\n");
}

TEST(resultsText, ManyRowsStillSortByTheSameRule) {
  // The less rule binds at every length; beyond a dozen rows we also keep equal rows stable.
  std::vector<std::string> servers;
  statsMap stats;
  // For example, 4 % 4 is 0 and gives s4 2 ms, while 6 % 4 is 2 and gives s6 1 ms.
  for (int i = 0; i < 20; ++i) {
    // Two strings joined: "s" + std::to_string(i) draws a false -Wrestrict from GCC 12 at -O3.
    servers.push_back(std::string("s") + std::to_string(i));
    // Odd servers have no answers; the even ones alternate between 2 ms and 1 ms.
    stats[servers.back()] = i % 2 ? serverStats{} : serverStats{(i % 4 ? 1 : 2) * 1'000'000, 1, 0};
  }
  std::string want = "\n" + heading;
  int row = 0;
  // Numbers rows by call order, so the calls below must follow the expected ranking.
  auto add = [&](int server, const std::string& rest) {
    want += std::to_string(++row) + ". s" + std::to_string(server) + ": " + rest + "\n";
  };
  add(2, "1.00 ms (fastest)");
  // Equal averages keep ascending server numbers, the order in which the servers were pushed.
  for (int i : {6, 10, 14, 18}) add(i, "1.00 ms");
  for (int i : {0, 4, 8, 12, 16}) add(i, "2.00 ms");
  // The ten servers without answers take ranks 11 to 20, after the ten with an average.
  for (int i = 1; i < 20; i += 2) add(i, "no successful queries");
  EXPECT_EQ(resultsText(servers, stats), want);
}

}  // namespace
}  // namespace zonetrial::report
