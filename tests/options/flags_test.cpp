// The command line as the parser reads it: accepted words and the values they give, every
// message with its status, the option list byte for byte, and the quoted form of values.
#include "options/flags.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "options/quoted.h"

namespace zonetrial::options {
namespace {

// Runs the command line parser on lists of words and compares the outcome, exit status, values and
// error text with what is expected. The tests go through one helper that parses under the program
// name "zt", and the expected help text is kept once as a constant, because every option error
// must end with it. Later tests call the checks that come after parsing, on the count and on a
// refused value, and expect the same error shape from them. The last test pins the quoting used
// for values inside those messages.
parseOutcome parse(std::vector<std::string> words) {
  return parseCommandLine("zt", std::span<const std::string>(words));
}

// Compared byte for byte, so the tab after the four spaces and the line ends count. A text default
// is shown in quotes, numbers and durations bare, and the switch shows none.
const std::string helpOfZt =
    "Usage of zt:\n"
    "  -count int\n"
    "    \tNumber of random subdomains to query per server (default 300)\n"
    "  -delay duration\n"
    "    \tMaximum random delay between queries to avoid triggering rate limits (default "
    "50ms)\n"
    "  -domain string\n"
    "    \tBase domain for random subdomain queries (wildcard A record recommended for "
    "cache-free positive resolutions) (default \"github.io\")\n"
    "  -fast\n"
    "    \tDisable delays between queries for throughput testing (overrides -delay)\n"
    "  -timeout duration\n"
    "    \tTimeout per DNS query (default 5s)\n";

TEST(OptionList, IsTheHelpTextAfterItsHeadingAndClosesTheUsageBlock) {
  EXPECT_EQ("Usage of zt:\n" + optionList(), helpOfZt);
  // The usage block names the program itself, while the heading above takes the name passed to the
  // parser.
  EXPECT_EQ(usageBlock(), "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" +
                              optionList());
}

TEST(ParseCommandLine, DefaultsWithoutOptions) {
  parseOutcome got = parse({"192.0.2.1"});
  ASSERT_EQ(got.outcome, parseOutcome::run);
  EXPECT_EQ(got.values.baseDomain, "github.io");
  EXPECT_EQ(got.values.count, 300);
  // Durations are in nanoseconds: 5 s here and 50 ms below. These values must agree with the
  // defaults written in the help text, which is a separate literal.
  EXPECT_EQ(got.values.queryTimeout, 5'000'000'000);
  EXPECT_EQ(got.values.maxDelay, 50'000'000);
  EXPECT_FALSE(got.values.fast);
  EXPECT_EQ(got.values.dnsServers, std::vector<std::string>{"192.0.2.1"});
}

TEST(ParseCommandLine, CountGrammar) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  // The prefix picks the base, and a plain leading zero means octal, so "010" is 8. An underscore
  // may stand between digits or right after the prefix: "0x_1F" is 31 and "0_10" is 8.
  const Case cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"0_10", 8},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"0x7fff_ffff_ffff_ffff", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    parseOutcome got = parse({"-count", c.text, "192.0.2.1"});
    ASSERT_EQ(got.outcome, parseOutcome::run) << got.errText;
    EXPECT_EQ(got.values.count, c.want);
    // The text is kept as typed, not rebuilt from the number, so a later message can quote "0x1F"
    // rather than 31.
    EXPECT_EQ(got.values.countText, c.text);
  }
}

// Each row: the words, and the message line that precedes the help text (status 2).
struct ErrorCase {
  std::vector<std::string> words;
  std::string message;
};

TEST(ParseCommandLine, ErrorsGiveOneLineThenTheHelpText) {
  // An option that needs a value takes the next word whatever it looks like, so "-count -fast" is
  // a bad count and not a missing argument. Unknown options are reported with one dash and without
  // their value: "--bogus=3" becomes "-bogus".
  const ErrorCase cases[] = {
      {{"-count", "09"}, "invalid value \"09\" for flag -count: parse error"},
      {{"-count", "abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count="}, "invalid value \"\" for flag -count: parse error"},
      {{"-count", "0x"}, "invalid value \"0x\" for flag -count: parse error"},
      {{"-count", "_1"}, "invalid value \"_1\" for flag -count: parse error"},
      {{"-count", "1_"}, "invalid value \"1_\" for flag -count: parse error"},
      {{"-count", "1__0"}, "invalid value \"1__0\" for flag -count: parse error"},
      {{"-count", "0x_"}, "invalid value \"0x_\" for flag -count: parse error"},
      {{"-count", " 5"}, "invalid value \" 5\" for flag -count: parse error"},
      {{"-count", "+-5"}, "invalid value \"+-5\" for flag -count: parse error"},
      {{"-count", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -count: value out of range"},
      {{"-count", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -count: value out of range"},
      // Digits that overflow 64 bits before the bad character give the range reason...
      {{"-count", "99999999999999999999x"},
       "invalid value \"99999999999999999999x\" for flag -count: value out of range"},
      // ...a bad character first gives the syntax reason.
      {{"-count", "9x9999999999999999999"},
       "invalid value \"9x9999999999999999999\" for flag -count: parse error"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-count", "-fast"}, "invalid value \"-fast\" for flag -count: parse error"},
      {{"-delay", "100"}, "invalid value \"100\" for flag -delay: parse error"},
      {{"-timeout", "5 s"}, "invalid value \"5 s\" for flag -timeout: parse error"},
      {{"-fast=yes"}, "invalid boolean value \"yes\" for -fast: parse error"},
      {{"-fast="}, "invalid boolean value \"\" for -fast: parse error"},
      {{"-Count=5"}, "flag provided but not defined: -Count"},
      {{"--bogus=3"}, "flag provided but not defined: -bogus"},
      {{"-count", "5", "-bogus"}, "flag provided but not defined: -bogus"},
      {{"---count"}, "bad flag syntax: ---count"},
      {{"-=5"}, "bad flag syntax: -=5"},
      {{"--=5"}, "bad flag syntax: --=5"},
      // The first error ends parsing: nothing after it is looked at.
      {{"-bogus", "-count", "x"}, "flag provided but not defined: -bogus"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.message);
    parseOutcome got = parse(c.words);
    EXPECT_EQ(got.outcome, parseOutcome::error);
    EXPECT_EQ(got.exitStatus, 2);
    // Comparing the whole text also proves that nothing else is printed, such as a second message.
    EXPECT_EQ(got.errText, c.message + "\n" + helpOfZt);
  }
}

TEST(ParseCommandLine, HelpBeforeTheFirstServerOnly) {
  for (std::vector<std::string> words : std::vector<std::vector<std::string>>{
           {"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-count", "5", "-h", "192.0.2.1"}}) {
    SCOPED_TRACE(words[0]);
    parseOutcome got = parse(words);
    EXPECT_EQ(got.outcome, parseOutcome::help);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.errText, helpOfZt);
  }
  // The first server ends the options, so a later "-h" is just another server word.
  parseOutcome after = parse({"192.0.2.1", "-h"});
  ASSERT_EQ(after.outcome, parseOutcome::run);
  EXPECT_EQ(after.values.dnsServers, (std::vector<std::string>{"192.0.2.1", "-h"}));
}

TEST(ParseCommandLine, WordsThatEndTheOptions) {
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> servers;
    bool fast;
  };
  // The switch takes a value only after "=", so in "-fast false" the second word becomes a server
  // and the switch stays on. A "--" is dropped, while "-" and an empty word end the options and
  // are kept as servers. Repeated servers stay, and an empty server list still gives the run
  // outcome.
  const Case cases[] = {
      {{"-fast", "false"}, {"false"}, true},
      {{"-fast=false", "192.0.2.1"}, {"192.0.2.1"}, false},
      {{"-fast=T", "192.0.2.1"}, {"192.0.2.1"}, true},
      {{"--", "-fast"}, {"-fast"}, false},
      {{"-fast", "--"}, {}, true},
      {{"192.0.2.1", "-fast"}, {"192.0.2.1", "-fast"}, false},
      {{"-", "-fast"}, {"-", "-fast"}, false},
      {{"", "-fast"}, {"", "-fast"}, false},
      {{"a", "a"}, {"a", "a"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[0] + " " + (c.words.size() > 1 ? c.words[1] : ""));
    parseOutcome got = parse(c.words);
    ASSERT_EQ(got.outcome, parseOutcome::run);
    EXPECT_EQ(got.values.dnsServers, c.servers);
    EXPECT_EQ(got.values.fast, c.fast);
  }
}

TEST(ParseCommandLine, ValuesAreTakenAsGivenAndTheLastOneWins) {
  // One and two dashes mean the same, and only the first "=" splits, so "--domain=a=b" gives
  // "a=b". The "-fast" here is consumed as the first domain value, so the switch stays off. A
  // negative timeout is accepted at this stage.
  parseOutcome got = parse({"--count", "5", "-count", "7", "-domain", "-fast", "-delay=1500ms",
                            "-timeout", "-1s", "--domain=a=b", "192.0.2.1"});
  ASSERT_EQ(got.outcome, parseOutcome::run);
  EXPECT_EQ(got.values.count, 7);
  EXPECT_EQ(got.values.baseDomain, "a=b");
  EXPECT_EQ(got.values.maxDelay, 1'500'000'000);
  EXPECT_EQ(got.values.queryTimeout, -1'000'000'000);
  EXPECT_FALSE(got.values.fast);

  // Above, a later domain replaced "-fast"; here it remains, showing that it was really stored.
  parseOutcome dashDomain = parse({"-domain", "-fast", "192.0.2.1"});
  EXPECT_EQ(dashDomain.values.baseDomain, "-fast");
  EXPECT_FALSE(dashDomain.values.fast);
  EXPECT_EQ(dashDomain.values.dnsServers, std::vector<std::string>{"192.0.2.1"});
}

TEST(CheckCount, RefusesNegativeAndUnholdableCounts) {
  runOptions options;
  options.count = -5;
  options.countText = "-5";
  // The last two arguments are the bytes needed per name and the bytes available.
  parseOutcome negative = checkCount("zt", options, 8, 1'000'000);
  EXPECT_EQ(negative.outcome, parseOutcome::error);
  EXPECT_EQ(negative.exitStatus, 2);
  EXPECT_EQ(negative.errText,
            "invalid value \"-5\" for flag -count: must be 0 or more\n" + helpOfZt);

  options.count = std::numeric_limits<std::int64_t>::max();
  options.countText = "9223372036854775807";
  // The need is 9223372036854775807 times 8, about 73.8 * 10^18 bytes, which does not fit in 64
  // bits; a wrapped product would give a wrong figure. The message uses decimal units and cuts the
  // fraction, hence 73 EB.
  parseOutcome huge = checkCount("zt", options, 8, 16'000'000'000);
  EXPECT_EQ(huge.errText,
            "invalid value \"9223372036854775807\" for flag -count: too many names: they would "
            "need 73 EB of memory, and 16 GB is available\n" +
                helpOfZt);

  // The boundary is the memory itself: exactly what is available fits, one name more does not.
  options.count = 125'000;
  options.countText = "125000";
  // 125'000 names of 8 bytes are exactly 1'000'000 bytes; the next count needs 1'000'008.
  EXPECT_EQ(checkCount("zt", options, 8, 1'000'000).outcome, parseOutcome::run);
  options.count = 125'001;
  EXPECT_EQ(checkCount("zt", options, 8, 1'000'000).outcome, parseOutcome::error);
  options.count = 0;
  // Zero names need zero bytes, so they fit even when no memory is available.
  EXPECT_EQ(checkCount("zt", options, 8, 0).outcome, parseOutcome::run);
}

TEST(RefuseValue, AnUnusableValueIsAnOptionError) {
  // The option is named without its dash, and the tab in the value must come out as a backslash
  // and a "t", which keeps the message on one line.
  parseOutcome refused = refuseValue("zt", "domain", "a\tb", "not a valid domain name");
  EXPECT_EQ(refused.outcome, parseOutcome::error);
  EXPECT_EQ(refused.exitStatus, 2);
  EXPECT_EQ(refused.errText,
            "invalid value \"a\\tb\" for flag -domain: not a valid domain name\n" + helpOfZt);
}

TEST(Quoted, EscapesLikeTheMessagesShowValues) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"github.io", "\"github.io\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {std::string("\x00\x01\x1b\x7f", 4), "\"\\x00\\x01\\x1b\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"a\xc2", "\"a\\xc2\""},                  // cut-off sequence
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\u00b5s \u00e9\u4e2d\U0001F600", "\"\u00b5s \u00e9\u4e2d\U0001F600\""},
      {"\u0085\u00a0\u200b\u2028\ufeff", "\"\\u0085\\u00a0\\u200b\\u2028\\ufeff\""},
      {"\U000E0001\U0010FFFD", "\"\\U000e0001\\U0010fffd\""},
      {"\u08e2\u0890", "\"\\u08e2\\u0890\""},  // Arabic format characters
      {"a\U000E0100", "\"a\U000E0100\""},      // a variation selector is a mark
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // Qualified because the std::string argument would otherwise let the lookup also find
    // std::quoted wherever <iomanip> is included.
    EXPECT_EQ(options::quoted(c.text), c.want);
  }
}

}  // namespace
}  // namespace zonetrial::options
