// Duration text in both directions: the written forms, the read forms with their values,
// and the texts that must be rejected.
#include "options/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace zonetrial::options {
namespace {

// Checks the duration text conversions through three tables: values to be written, texts to be
// read and then written back, and texts to be refused. A duration counts signed nanoseconds, so
// the unit constants here let each row state its value apart from the text. Rows share no state,
// and a row added to a table is picked up by the loop beneath it.
constexpr duration ns = 1;
constexpr duration us = 1'000;
constexpr duration ms = 1'000'000;
constexpr duration s = 1'000'000'000;
constexpr duration minute = 60 * s;
constexpr duration hour = 60 * minute;
// The two ends are not symmetric: the smallest value is one nanosecond further from zero than the
// largest, so its magnitude does not fit in a duration.
constexpr duration largest = std::numeric_limits<duration>::max();
constexpr duration smallest = std::numeric_limits<duration>::min();

TEST(DurationToText, WritesTheOneTextForm) {
  struct Case {
    duration value;
    const char* want;
  };
  // Below one second a single unit carries the fraction, without trailing zeros: 1'500 ns is
  // "1.5µs". From one minute up, the lower units stay even when zero, so 3'600 s is "1h0m0s".
  const Case cases[] = {
      {0, "0s"},
      {1 * ns, "1ns"},
      {999 * ns, "999ns"},
      {1 * us, "1\u00b5s"},
      {1'500 * ns, "1.5\u00b5s"},
      {1'001 * ns, "1.001\u00b5s"},
      {999'999 * ns, "999.999\u00b5s"},
      {1 * ms, "1ms"},
      {12'345'678 * ns, "12.345678ms"},
      {50 * ms, "50ms"},
      {999'999'999 * ns, "999.999999ms"},
      {1 * s, "1s"},
      {1'000'000'001 * ns, "1.000000001s"},
      {1'500 * ms, "1.5s"},
      {5 * s, "5s"},
      {59'999'999'999 * ns, "59.999999999s"},
      {60 * s, "1m0s"},
      {61 * s, "1m1s"},
      {90 * s, "1m30s"},
      {1 * hour, "1h0m0s"},
      {1 * hour + 500 * ms, "1h0m0.5s"},
      {3'661 * s, "1h1m1s"},
      {24 * hour, "24h0m0s"},
      {-1 * ns, "-1ns"},
      {-50 * ms, "-50ms"},
      {-1'500 * ms, "-1.5s"},
      {largest, "2562047h47m16.854775807s"},
      {smallest, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(durationToText(c.value), c.want);
  }
}

TEST(DurationFromText, ReadsEveryAcceptedForm) {
  struct Case {
    const char* text;
    duration want;
    const char* writtenBack;
  };
  // Terms add up, even with a repeated unit: "1h1h" is 7'200 s. Parts below a nanosecond are
  // dropped, as "1.5ns" gives 1, yet eighteen nines after the point give a full second, not
  // 999'999'999 ns. Both code points for the micro sign are read, and U+00B5 is written back.
  const Case cases[] = {
      {"5s", 5 * s, "5s"},
      {"50ms", 50 * ms, "50ms"},
      {"+300ms", 300 * ms, "300ms"},
      {".5s", 500 * ms, "500ms"},
      {"5.s", 5 * s, "5s"},
      {"1.5h", 5'400 * s, "1h30m0s"},
      {"2h45m", 9'900 * s, "2h45m0s"},
      {"-1.5h", -5'400 * s, "-1h30m0s"},
      {"90s", 90 * s, "1m30s"},
      {"1h1h", 7'200 * s, "2h0m0s"},
      {"1s.5s", 1'500 * ms, "1.5s"},
      {"300us", 300 * us, "300\u00b5s"},
      {"300\u00b5s", 300 * us, "300\u00b5s"},
      {"300\u03bcs", 300 * us, "300\u00b5s"},
      {"1500ns", 1'500 * ns, "1.5\u00b5s"},
      {"1.5ns", 1 * ns, "1ns"},
      {"0.1ns", 0, "0s"},
      {"1.0000000001s", 1 * s, "1s"},
      {"0.3333333333333s", 333'333'333 * ns, "333.333333ms"},
      {"0.999999999999999999s", 1 * s, "1s"},
      {"0", 0, "0s"},
      {"+0", 0, "0s"},
      {"-0", 0, "0s"},
      {"0s", 0, "0s"},
      {"0.0s", 0, "0s"},
      {"2562047h", 2'562'047 * hour, "2562047h0m0s"},
      {"9223372036854775807ns", largest, "2562047h47m16.854775807s"},
      {"-9223372036854775808ns", smallest, "-2562047h47m16.854775808s"},
      // A fraction of any length: digits past what 64 bits hold are read and ignored.
      {"1.12345678901234567890123456789s", 1'123'456'789 * ns, "1.123456789s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<duration> got = durationFromText(c.text);
    // Must be an ASSERT, since the next lines dereference the optional.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(durationToText(*got), c.writtenBack);
  }
}

TEST(DurationFromText, RejectsTextsOutsideTheGrammarOrRange) {
  // Only a bare "0", with or without a sign, may lack a unit, so "00" and "0.0" fail. The range is
  // checked on the signed total: 9223372036854775808ns is refused, though the same digits after a
  // minus are accepted above.
  const char* rejected[] = {
      "",
      "+",
      "-",
      "00",
      "0.0",
      "5",
      ".",
      ".s",
      "-.s",
      "1.5.5s",
      " 5s",
      "5 s",
      "5s ",
      "5S",
      "1d",
      "10sec",
      "1e3s",
      "1h-5m",
      "2562048h",
      "2562047h48m",
      "+-5s",
      "--5s",
      "9223372036854775808ns",
      "99999999999999999999ns",
      "5\xc2s",
      "5\xb5s",
      "-9223372036854775809ns",
  };
  for (const char* text : rejected) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(durationFromText(text).has_value());
  }
}

}  // namespace
}  // namespace zonetrial::options
