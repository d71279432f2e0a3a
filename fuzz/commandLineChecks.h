// Properties of the option parser over any command line: it ends in exactly one of run, help
// or error with the fixed texts and statuses, the servers are the words left over, and the
// values it accepts, written out again as options, read back to the same values.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "options/duration.h"
#include "options/flags.h"
#include "options/integer.h"
#include "options/quoted.h"

namespace zonetrial::fuzz {

/// The words of a command line, separated by NUL bytes as in an argument vector.
inline std::vector<std::string> commandLineWords(std::span<const std::uint8_t> data) {
  std::vector<std::string> words;
  if (data.empty()) return words;
  words.emplace_back();
  for (std::uint8_t byte : data) {
    if (byte == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(byte);
    }
  }
  return words;
}

inline bool sameValues(const options::runOptions& a, const options::runOptions& b) {
  return a.baseDomain == b.baseDomain && a.count == b.count && a.queryTimeout == b.queryTimeout &&
         a.maxDelay == b.maxDelay && a.fast == b.fast && a.dnsServers == b.dnsServers;
}

/// What breaks in an accepted parse; empty when nothing does.
inline std::string checkAccepted(std::span<const std::string> words,
                                 const options::runOptions& values) {
  const auto& servers = values.dnsServers;
  if (servers.size() > words.size() ||
      !std::equal(servers.begin(), servers.end(),
                  words.end() - static_cast<std::ptrdiff_t>(servers.size()))) {
    return "servers are not the words left over";
  }
  if (values.countText.empty() ? values.count != options::countOption.number
                               : options::readInteger(values.countText).value != values.count) {
    return "count does not match its text";
  }
  // Written out as options in a fixed form, the values must read back as they are.
  std::vector<std::string> again = {"-domain",
                                    values.baseDomain,
                                    "-count",
                                    std::to_string(values.count),
                                    "-timeout",
                                    options::durationToText(values.queryTimeout),
                                    "--delay=" + options::durationToText(values.maxDelay),
                                    values.fast ? "-fast" : "-fast=false",
                                    "--"};
  again.insert(again.end(), servers.begin(), servers.end());
  options::parseOutcome reread = options::parseCommandLine("zt", again);
  if (reread.outcome != options::parseOutcome::run) return "values written out do not parse";
  if (!sameValues(reread.values, values)) return "values written out read differently";

  // The count the run can take: 0 or more, and names that fit in the memory given.
  constexpr std::uint64_t bytesPerName = 8;
  constexpr std::uint64_t available = 1 << 20;
  options::parseOutcome checked = options::checkCount("zt", values, bytesPerName, available);
  const bool fits = values.count >= 0 && values.count <= std::int64_t{available / bytesPerName};
  if ((checked.outcome == options::parseOutcome::run) != fits) return "count check is wrong";
  if (!fits &&
      (checked.exitStatus != 2 ||
       checked.errText.rfind(
           "invalid value " + options::quoted(values.countText) + " for flag -count: ", 0) != 0)) {
    return "refused count without its option error";
  }
  if (fits && !sameValues(checked.values, values)) return "count check changed the values";
  return {};
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkCommandLine(std::span<const std::uint8_t> data) {
  const std::vector<std::string> words = commandLineWords(data);
  const options::parseOutcome got = options::parseCommandLine("zt", words);
  const std::string help = "Usage of zt:\n" + options::optionList();
  switch (got.outcome) {
    case options::parseOutcome::run:
      if (got.exitStatus != 0 || !got.errText.empty()) return "run with a status or a text";
      return checkAccepted(words, got.values);
    case options::parseOutcome::help:
      if (got.exitStatus != 0 || got.errText != help) return "help is not the help text";
      return {};
    case options::parseOutcome::error:
      break;
  }
  if (got.exitStatus != 2) return "error without status 2";
  const std::string& text = got.errText;
  if (text.size() <= help.size() || text.compare(text.size() - help.size(), help.size(), help) ||
      text[text.size() - help.size() - 1] != '\n') {
    return "error is not one message and the help text";
  }
  for (std::string_view start :
       {"bad flag syntax: -", "flag provided but not defined: -", "flag needs an argument: -",
        "invalid value \"", "invalid boolean value \""}) {
    if (text.rfind(start, 0) == 0) return {};
  }
  return "unknown message: " + text.substr(0, text.size() - help.size());
}

}  // namespace zonetrial::fuzz
