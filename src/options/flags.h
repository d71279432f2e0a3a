// The command line: the five options with their defaults and help texts, the parsing rules,
// and every text the user sees about them. Only main prints these texts and decides the exit.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options/duration.h"

namespace zonetrial::options {

/// The base domain used when -domain is not given: a zone with a wildcard address record.
inline constexpr std::string_view builtInBaseDomain = "github.io";

/// The kinds of value an option takes (`timeSpan`: a duration); each has its grammar and its
/// word in the option list.
enum class optionKind { text, integer, timeSpan, boolean };

/// One option as the user meets it. The built-in default is `text` for a text option and
/// `number` for the others (nanoseconds for a duration, 0 or 1 for a boolean).
struct optionSpec {
  std::string_view name;
  optionKind kind;
  std::string_view help;
  std::int64_t number = 0;
  std::string_view text = {};
};

inline constexpr optionSpec domainOption{
    "domain", optionKind::text,
    "Base domain for random subdomain queries (wildcard A record recommended for cache-free "
    "positive resolutions)",
    0, builtInBaseDomain};
inline constexpr optionSpec countOption{"count", optionKind::integer,
                                        "Number of random subdomains to query per server", 300};
inline constexpr optionSpec timeoutOption{"timeout", optionKind::timeSpan, "Timeout per DNS query",
                                          5'000'000'000};
inline constexpr optionSpec delayOption{
    "delay", optionKind::timeSpan,
    "Maximum random delay between queries to avoid triggering rate limits", 50'000'000};
inline constexpr optionSpec fastOption{
    "fast", optionKind::boolean,
    "Disable delays between queries for throughput testing (overrides -delay)", 0};

/// Every option, in the order of definition; the option list and the parser read this alone.
inline constexpr std::array<optionSpec, 5> optionSpecs{domainOption, countOption, timeoutOption,
                                                       delayOption, fastOption};

/// The values read from the command line, with the words left over (the servers).
struct runOptions {
  std::string baseDomain{domainOption.text};
  std::int64_t count = countOption.number;
  // -count's value as typed, or the default's digits, for messages about it.
  std::string countText = std::to_string(countOption.number);
  duration queryTimeout = timeoutOption.number;
  duration maxDelay = delayOption.number;
  bool fast = fastOption.number != 0;
  std::vector<std::string> dnsServers;
};

/// What parsing concluded: run with the values, or stop with a text on standard error.
struct parseOutcome {
  enum kind { run, help, error };
  kind outcome = run;
  runOptions values;
  std::string errText;  // the whole standard-error text for help and error
  int exitStatus = 0;   // 0 for help, 2 for error
};

/// Parses the words after the program's own name; programName fills the "Usage of" heading.
parseOutcome parseCommandLine(std::string_view programName, std::span<const std::string> words);

/// Refuses a count the run cannot take (below zero, or names beyond the memory the machine
/// has available) with an option error; otherwise the outcome is `run` with `options` kept.
parseOutcome checkCount(std::string_view programName, const runOptions& options,
                        std::uint64_t bytesPerName, std::uint64_t availableBytes);

/// Refuses the run over an option value the run cannot use, as any other option error:
/// "invalid value %q for flag -%s: " and `why`, then the usage, status 2.
parseOutcome refuseValue(std::string_view programName, std::string_view flagName,
                         std::string_view value, std::string_view why);

/// The option list (two lines an option, in name order) as every usage text prints it.
std::string optionList();

/// The block printed when no server is given.
std::string usageBlock();

}  // namespace zonetrial::options
