#include "measure/benchmark.h"

#include <limits>

#include "dns/lookup.h"
#include "measure/log.h"
#include "measure/random.h"
#include "measure/resolver.h"
#include "platform/platform.h"

namespace zonetrial::measure {
namespace {

constexpr std::int64_t warmUpTimeout = 5'000'000'000;

// A deadline `timeout` from now on the monotonic clock. Saturates rather than wraps, so a huge
// -timeout means "never" and a hugely negative one means "already passed".
std::int64_t deadlineAfter(std::int64_t timeout) {
  std::int64_t deadline = 0;
  if (__builtin_add_overflow(platform::monotonicNanos(), timeout, &deadline)) {
    return timeout > 0 ? std::numeric_limits<std::int64_t>::max()
                       : std::numeric_limits<std::int64_t>::min();
  }
  return deadline;
}

}  // namespace

void WarmUpDNS(const std::string& dnsServer) {
  resolver r = newResolver(dnsServer);
  // The warm-up keeps its own deadline: -timeout is for measured lookups only.
  dns::lookupResult result = lookupHost(r, warmUpName, deadlineAfter(warmUpTimeout));
  // Unlike the measurement, a not-found answer is a failed warm-up too.
  if (result.failure) {
    logLine("Warm-up query failed for " + dnsServer + ": " + dns::describeFailure(*result.failure) +
            "\n");
  }
}

statsMap RunBenchmark(const std::vector<std::string>& dnsServers, const queryNames& websites,
                      options::duration queryTimeout, options::duration delay) {
  // A repeated server text overwrites its entries, so all its occurrences share one resolver
  // and one record.
  std::map<std::string, resolver, std::less<>> resolvers;
  statsMap stats;
  for (const std::string& server : dnsServers) {
    resolvers.insert_or_assign(server, newResolver(server));
    stats.insert_or_assign(server, serverStats{});
  }

  const std::int64_t planned =
      static_cast<std::int64_t>(websites.size()) * static_cast<std::int64_t>(dnsServers.size());
  const std::string plannedText = std::to_string(planned);
  std::int64_t done = 0;
  std::string progress;

  for (std::size_t i = 0; i < websites.size(); ++i) {
    // Built here, once per name, so that no allocation falls inside a timed window.
    const std::string website = websites.at(i);
    for (const std::string& server : dnsServers) {
      // The pause keeps us under the servers' rate limits; it is outside the deadline and
      // the timed window.
      if (delay > 0) {
        auto pause = static_cast<std::int64_t>(randomBelow(static_cast<std::uint64_t>(delay)));
        platform::sleepNanos(pause);
      }
      // Outside the window: the machine's configuration, read again every 5 s (on Windows
      // that asks for the adapter list, 2 ms under wine, 10 to 38 ms loaded), and whatever the
      // lookup needs awake, woken now, so that none of our time is counted against the server.
      const resolver& prepared = resolvers.find(server)->second;
      dns::refreshSystemConfig(*prepared.config, platform::monotonicNanos());
      prepareLookup(prepared);
      // A point on the monotonic clock: no timer stays behind once the lookup returns.
      const std::int64_t deadline = deadlineAfter(queryTimeout);

      // The timed window: the resolver fetch and the lookup, nothing else.
      const std::int64_t start = platform::monotonicNanos();
      const resolver& r = resolvers.find(server)->second;
      dns::lookupResult result = lookupHost(r, website, deadline);
      const std::int64_t elapsed = platform::monotonicNanos() - start;

      serverStats& tally = stats.find(server)->second;
      if (!result.failure || isNXDomain(*result.failure)) {
        tally.total += elapsed;
        ++tally.responded;
      } else {
        logLine("Error querying " + website + " via " + server + ": " +
                dns::describeFailure(*result.failure) + "\n");
        ++tally.errors;
      }

      ++done;
      progress.assign("\rProgress: ");
      progress.append(std::to_string(done)).append("/").append(plannedText);
      progress.append(" queries complete...");
      platform::writeOut(progress);
    }
  }
  platform::writeOut("\n");
  return stats;
}

}  // namespace zonetrial::measure
