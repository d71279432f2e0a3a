// zonetrial: measures how fast DNS servers answer uncached lookups and ranks them.
// The run sequence: options, query names, announcement, warm-up, measurement, results.

#include <optional>
#include <string>
#include <vector>

#include "measure/benchmark.h"
#include "measure/names.h"
#include "options/duration.h"
#include "options/flags.h"
#include "platform/memoryRoom.h"
#include "platform/platform.h"
#include "report/results.h"

using namespace zonetrial;

int main(int argc, char** argv) {
  platform::prepareProcess();

  std::vector<std::string> words = platform::commandLineWords(argc, argv);
  std::string programName = words.empty() ? "zonetrial" : words.front();
  if (!words.empty()) words.erase(words.begin());
  options::parseOutcome parsed = options::parseCommandLine(programName, words);
  if (parsed.outcome != options::parseOutcome::run) {
    platform::writeErr(parsed.errText);
    return parsed.exitStatus;
  }
  // The names are drawn whole before the run starts, so a count they cannot fit is refused
  // here, as an option error, rather than failing in the middle of an allocation. They may not
  // take the room the run still needs once they are drawn.
  parsed = options::checkCount(programName, parsed.values, measure::bytesPerName,
                               platform::roomForNames(platform::availableMemoryBytes()));
  if (parsed.outcome != options::parseOutcome::run) {
    platform::writeErr(parsed.errText);
    return parsed.exitStatus;
  }
  const options::runOptions& opts = parsed.values;
  if (opts.dnsServers.empty()) {
    platform::writeErr(options::usageBlock());
    return 1;
  }
  // A base under which no name can be sent would give a ranking of lookups that never
  // happened; in a run that would send names, it is refused like any other unusable value.
  if (opts.count > 0) {
    if (auto fault = measure::baseDomainFault(opts.baseDomain)) {
      platform::writeErr(
          options::refuseValue(programName, "domain", opts.baseDomain, *fault).errText);
      return 2;
    }
  }

  std::optional<measure::queryNames> drawn =
      measure::GenerateRandomSubdomains(opts.baseDomain, opts.count);
  if (!drawn) {
    // A limit the count check could not learn: the same refusal, still before any output.
    platform::writeErr(options::refuseValue(programName, "count", opts.countText,
                                            "too many names: the process could not get the "
                                            "memory to hold them")
                           .errText);
    return 2;
  }
  const measure::queryNames& websites = *drawn;
  options::duration delay = opts.fast ? 0 : opts.maxDelay;

  std::string announcement = "Testing " + std::to_string(opts.dnsServers.size()) +
                             " server(s) with " + std::to_string(opts.count) +
                             " unique random subdomain queries each against " + opts.baseDomain;
  if (delay <= 0) {
    announcement += " (fast mode, no delay, interleaved)\n\n";
  } else {
    announcement += " (max delay: " + options::durationToText(delay) + ", interleaved)\n\n";
  }
  platform::writeOut(announcement);

  platform::writeOut("Warming up DNS servers...\n");
  for (const std::string& server : opts.dnsServers) measure::WarmUpDNS(server);
  platform::writeOut("Warm-up complete.\n\n");

  measure::statsMap stats =
      measure::RunBenchmark(opts.dnsServers, websites, opts.queryTimeout, delay);
  platform::writeOut(report::resultsText(opts.dnsServers, stats));
  return 0;
}
