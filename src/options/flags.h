// The command line: the five options with their defaults and help texts, the parsing rules,
// and every text the user sees about them. Only main prints these texts and decides the exit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options/duration.h"

namespace zonetrial::options {

/// The base domain used when -domain is not given: a zone with a wildcard address record.
inline constexpr std::string_view builtInBaseDomain = "github.io";

/// The values read from the command line, with the words left over (the servers).
struct runOptions {
  std::string baseDomain{builtInBaseDomain};
  std::int64_t count = 300;
  std::string countText;  // -count's value as typed, for messages about it; empty by default
  duration queryTimeout = 5'000'000'000;
  duration maxDelay = 50'000'000;
  bool fast = false;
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

/// Text in quoted form: "a\"b", control bytes as \n or \x01, bad UTF-8 as \xff.
std::string quoted(std::string_view text);

}  // namespace zonetrial::options
