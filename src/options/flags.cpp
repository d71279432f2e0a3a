#include "options/flags.h"

#include <algorithm>
#include <optional>

#include "options/integer.h"
#include "options/quoted.h"

namespace zonetrial::options {
namespace {

// --- The options as data -------------------------------------------------------------------

// The known-name check: the described option called `name`, if there is one.
const optionSpec* findOption(std::string_view name) {
  for (const optionSpec& spec : optionSpecs) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// The word after the name in the option list; a boolean option has none.
std::string_view kindWord(optionKind kind) {
  switch (kind) {
    case optionKind::text:
      return "string";
    case optionKind::integer:
      return "int";
    case optionKind::timeSpan:
      return "duration";
    case optionKind::boolean:
      break;
  }
  return {};
}

// The default as a value's text form, and the text of the kind's zero value beside it.
std::string defaultText(const optionSpec& spec) {
  switch (spec.kind) {
    case optionKind::text:
      return std::string(spec.text);
    case optionKind::integer:
      return std::to_string(spec.number);
    case optionKind::timeSpan:
      return durationToText(spec.number);
    case optionKind::boolean:
      break;
  }
  return spec.number != 0 ? "true" : "false";
}

std::string zeroText(optionKind kind) {
  optionSpec zero{"", kind, ""};
  return defaultText(zero);
}

std::optional<bool> readBoolean(std::string_view text) {
  for (std::string_view word : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (text == word) return true;
  }
  for (std::string_view word : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (text == word) return false;
  }
  return std::nullopt;
}

// Where each option's value is kept: the one place that ties the descriptions to runOptions.
struct valueField {
  std::string* text = nullptr;
  std::int64_t* number = nullptr;
  bool* flag = nullptr;
};

valueField fieldOf(runOptions& values, const optionSpec& spec) {
  if (spec.name == domainOption.name) return {.text = &values.baseDomain};
  if (spec.name == countOption.name) return {.number = &values.count};
  if (spec.name == timeoutOption.name) return {.number = &values.queryTimeout};
  if (spec.name == delayOption.name) return {.number = &values.maxDelay};
  return {.flag = &values.fast};
}

// Reads `value` by the grammar of the option's kind and keeps it; the reason when the grammar
// turns it away, empty when it is kept.
std::string_view readValue(runOptions& values, const optionSpec& spec, std::string_view value) {
  valueField field = fieldOf(values, spec);
  switch (spec.kind) {
    case optionKind::text:
      *field.text = std::string(value);
      return {};
    case optionKind::integer: {
      intReading reading = readInteger(value);
      if (reading.fault == intFault::range) return "value out of range";
      if (reading.fault != intFault::none) return "parse error";
      *field.number = reading.value;
      values.countText = std::string(value);  // -count is the one integer option
      return {};
    }
    case optionKind::timeSpan: {
      std::optional<duration> d = durationFromText(value);
      if (!d) return "parse error";
      *field.number = *d;
      return {};
    }
    case optionKind::boolean:
      break;
  }
  std::optional<bool> flag = readBoolean(value);
  if (!flag) return "parse error";
  *field.flag = *flag;
  return {};
}

// --- Messages ------------------------------------------------------------------------------

std::string helpText(std::string_view programName) {
  return "Usage of " + std::string(programName) + ":\n" + optionList();
}

parseOutcome failure(std::string_view programName, const std::string& message) {
  parseOutcome outcome;
  outcome.outcome = parseOutcome::error;
  outcome.errText = message + "\n" + helpText(programName);
  outcome.exitStatus = 2;
  return outcome;
}

std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + quoted(value) + " for flag -" + std::string(name) + ": " +
         std::string(why);
}

std::string invalidBoolean(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid boolean value " + quoted(value) + " for -" + std::string(name) + ": " +
         std::string(why);
}

// Sizes in the largest decimal unit that keeps a whole number of at least one.
std::string byteSize(long double bytes) {
  static constexpr std::array<std::string_view, 7> unitNames{"bytes", "kB", "MB", "GB",
                                                             "TB",    "PB", "EB"};
  std::size_t unit = 0;
  while (bytes >= 1000 && unit + 1 < unitNames.size()) {
    bytes /= 1000;
    ++unit;
  }
  return std::to_string(static_cast<std::uint64_t>(bytes)) + " " + std::string(unitNames[unit]);
}

}  // namespace

std::string optionList() {
  // Name order, two lines each; the default part only where it differs from the zero value.
  std::array<const optionSpec*, optionSpecs.size()> byName;
  std::transform(optionSpecs.begin(), optionSpecs.end(), byName.begin(),
                 [](const optionSpec& spec) { return &spec; });
  std::sort(byName.begin(), byName.end(),
            [](const optionSpec* a, const optionSpec* b) { return a->name < b->name; });
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal put
  // before a temporary string.
  std::string list;
  for (const optionSpec* spec : byName) {
    list.append("  -").append(spec->name);
    if (spec->kind != optionKind::boolean) list.append(" ").append(kindWord(spec->kind));
    list.append("\n    \t").append(spec->help);
    std::string shown = defaultText(*spec);
    if (shown != zeroText(spec->kind)) {
      list.append(" (default ")
          .append(spec->kind == optionKind::text ? quoted(shown) : shown)
          .append(")");
    }
    list.append("\n");
  }
  return list;
}

std::string usageBlock() {
  return "Usage: zonetrial [flags] <DNS_SERVER_1> <DNS_SERVER_2> ...\n\nFlags:\n" + optionList();
}

parseOutcome parseCommandLine(std::string_view programName, std::span<const std::string> words) {
  parseOutcome outcome;
  runOptions& values = outcome.values;
  std::size_t at = 0;
  while (at < words.size()) {
    const std::string& word = words[at];
    if (word.size() < 2 || word[0] != '-') break;  // the first server
    if (word == "--") {
      ++at;
      break;
    }
    std::string_view body = std::string_view(word).substr(word[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return failure(programName, "bad flag syntax: " + word);
    }
    ++at;

    std::string_view name = body;
    std::optional<std::string_view> attached;
    if (std::size_t equals = body.find('='); equals != std::string_view::npos) {
      name = body.substr(0, equals);
      attached = body.substr(equals + 1);
    }

    const optionSpec* spec = findOption(name);
    if (spec == nullptr) {
      if (name == "help" || name == "h") {
        outcome.outcome = parseOutcome::help;
        outcome.errText = helpText(programName);
        outcome.exitStatus = 0;
        return outcome;
      }
      return failure(programName, "flag provided but not defined: -" + std::string(name));
    }

    // A boolean option is on by its name alone and never takes the next word.
    if (spec->kind == optionKind::boolean) {
      std::string_view why = readValue(values, *spec, attached.value_or("true"));
      if (!why.empty()) return failure(programName, invalidBoolean(*attached, name, why));
      continue;
    }

    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (at < words.size()) {
      value = words[at++];  // whatever it looks like, even "-fast"
    } else {
      return failure(programName, "flag needs an argument: -" + std::string(name));
    }
    std::string_view why = readValue(values, *spec, value);
    if (!why.empty()) return failure(programName, invalidValue(value, name, why));
  }
  values.dnsServers.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
  return outcome;
}

parseOutcome checkCount(std::string_view programName, const runOptions& options,
                        std::uint64_t bytesPerName, std::uint64_t availableBytes) {
  const std::string& text = options.countText;
  if (options.count < 0) {
    return failure(programName, invalidValue(text, "count", "must be 0 or more"));
  }
  // In long double: the product of a huge count and the name size must neither wrap nor
  // saturate, or the message would understate it.
  const long double needed =
      static_cast<long double>(options.count) * static_cast<long double>(bytesPerName);
  if (needed > static_cast<long double>(availableBytes)) {
    return failure(
        programName,
        invalidValue(text, "count",
                     "too many names: they would need " + byteSize(needed) + " of memory, and " +
                         byteSize(static_cast<long double>(availableBytes)) + " is available"));
  }
  parseOutcome outcome;
  outcome.values = options;
  return outcome;
}

parseOutcome refuseValue(std::string_view programName, std::string_view flagName,
                         std::string_view value, std::string_view why) {
  return failure(programName, invalidValue(value, flagName, why));
}

}  // namespace zonetrial::options
