// Where the time of a host-name server's set-up goes: the system lookup of the name on the
// calling thread; the round trip to a resolver thread and back with a stand-in lookup that does
// nothing, split into the way there (until the stand-in runs) and back; and the round trip with
// the system lookup, as a measured lookup makes it. Back to back, and after pauses below 50 ms
// as the program's default pacing makes them, when the caches have cooled and the threads
// sleep. Medians in microseconds, the kinds interleaved so that drift on a shared machine hits
// them alike.
//
// Usage: resolver_handoff NAME [SAMPLES]   NAME must resolve (a hosts-file name, say).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/resolveHost.h"

using namespace zonetrial::platform;

namespace {

// When the stand-in lookup ran: splits its round trip into the way there and back.
std::int64_t standInRanAt = 0;

struct roundTripTimes {
  std::int64_t total = 0;
  std::int64_t there = 0;
};

roundTripTimes roundTrip(const std::string& name,
                         const std::shared_ptr<const resolveFunction>& resolve) {
  std::int64_t start = monotonicNanos();
  resolveStart started = startResolve(name, 53, resolve);
  if (!started.task) {
    std::fprintf(stderr, "resolve: %s\n", started.error.c_str());
    std::exit(1);
  }
  for (;;) {
    if (auto result = resolvedResult(*started.task)) {
      std::int64_t took = monotonicNanos() - start;
      if (!result->error.empty()) {
        std::fprintf(stderr, "resolve %s: %s\n", name.c_str(), result->error.c_str());
        std::exit(1);
      }
      return {took, standInRanAt - start};
    }
    std::string error = waitReadyOrResolved({}, 5'000'000'000);
    if (!error.empty()) {
      std::fprintf(stderr, "wait: %s\n", error.c_str());
      std::exit(1);
    }
  }
}

std::int64_t onThisThread(const std::string& name) {
  std::int64_t start = monotonicNanos();
  resolveResult result = resolveHostNow(name, 53);
  std::int64_t took = monotonicNanos() - start;
  if (!result.error.empty()) {
    std::fprintf(stderr, "resolve %s: %s\n", name.c_str(), result.error.c_str());
    std::exit(1);
  }
  return took;
}

double medianMicros(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: resolver_handoff NAME [SAMPLES]\n");
    return 2;
  }
  const std::string name = argv[1];
  const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
  auto standIn =
      std::make_shared<const resolveFunction>([](const std::string&, std::uint16_t port) {
        standInRanAt = monotonicNanos();
        return resolveResult{{*parseIpLiteral("127.0.0.1", port)}, {}};
      });
  for (int i = 0; i < 50; ++i) {
    onThisThread(name);
    roundTrip(name, standIn);
    roundTrip(name, nullptr);
  }
  std::mt19937_64 random(std::random_device{}());
  std::printf("resolver_handoff: %s, %d samples of each, medians in us\n", name.c_str(), samples);
  std::printf("  %-13s %8s %9s %7s %7s %9s\n", "", "system", "hand-off", "there", "back", "both");
  for (std::int64_t pauseBound : {std::int64_t{0}, std::int64_t{50'000'000}}) {
    std::vector<std::int64_t> system, handOff, there, back, both;
    for (int i = 0; i < samples; ++i) {
      for (int kind = 0; kind < 3; ++kind) {
        if (pauseBound > 0) sleepNanos(static_cast<std::int64_t>(random() % pauseBound));
        if (kind == 0) system.push_back(onThisThread(name));
        if (kind == 1) {
          roundTripTimes t = roundTrip(name, standIn);
          handOff.push_back(t.total);
          there.push_back(t.there);
          back.push_back(t.total - t.there);
        }
        if (kind == 2) both.push_back(roundTrip(name, nullptr).total);
      }
    }
    std::printf("  %-13s %8.1f %9.1f %7.1f %7.1f %9.1f\n",
                pauseBound == 0 ? "back to back" : "after pauses", medianMicros(system),
                medianMicros(handOff), medianMicros(there), medianMicros(back), medianMicros(both));
  }
  return 0;
}
