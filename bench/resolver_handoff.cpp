// Where the time of a host-name server's set-up goes: the system lookup of the name on the
// calling thread, and the same lookup through the resolver threads as a timed lookup makes it
// (a thread readied before the clock starts, the program watching for the end), and without
// the readying, as a set-up makes it once the readied thread has gone back to sleep. Back to
// back, and after pauses below 50 ms as the program's default pacing makes them, when the
// caches have cooled and the CPUs have gone idle. Means and 90th percentiles in microseconds,
// the kinds interleaved so that drift on a shared machine hits them alike.
//
// Usage: resolver_handoff NAME [SAMPLES]   NAME must resolve (a hosts-file name, say).
//        resolver_handoff --system NAME SAMPLES PAUSE_MS
//            the system lookup alone, after pauses below PAUSE_MS (0: back to back); prints
//            "MEAN P90" in milliseconds.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/resolveHost.h"

using namespace zonetrial::platform;

namespace {

void check(const resolveResult& result, const std::string& name) {
  if (!result.error.empty() || result.addresses.empty()) {
    std::fprintf(stderr, "resolve %s: %s\n", name.c_str(), result.error.c_str());
    std::exit(1);
  }
}

std::int64_t onThisThread(const std::string& name) {
  std::int64_t start = monotonicNanos();
  resolveResult result = resolveHostNow(name, 53);
  std::int64_t took = monotonicNanos() - start;
  check(result, name);
  return took;
}

std::int64_t throughThePool(const std::string& name, bool readied) {
  if (readied) readyResolver();
  std::int64_t start = monotonicNanos();
  resolveStart started = startResolve(name, 53, nullptr);
  if (!started.task) {
    std::fprintf(stderr, "resolve: %s\n", started.error.c_str());
    std::exit(1);
  }
  for (;;) {
    if (auto result = resolvedResult(*started.task)) {
      std::int64_t took = monotonicNanos() - start;
      standDown();
      check(*result, name);
      return took;
    }
    std::string error = waitReadyOrResolved({}, 5'000'000'000);
    if (!error.empty()) {
      std::fprintf(stderr, "wait: %s\n", error.c_str());
      std::exit(1);
    }
  }
}

struct summary {
  double mean = 0;
  double p90 = 0;
};

summary summarize(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (std::int64_t x : v) sum += static_cast<double>(x);
  return {sum / static_cast<double>(v.size()),
          static_cast<double>(v[(v.size() * 9) / 10 < v.size() ? (v.size() * 9) / 10 : 0])};
}

void pause(std::mt19937_64& random, std::int64_t bound) {
  if (bound > 0)
    sleepNanos(static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(bound)));
}

}  // namespace

int main(int argc, char** argv) {
  std::mt19937_64 random(std::random_device{}());
  if (argc == 5 && std::strcmp(argv[1], "--system") == 0) {
    const std::string name = argv[2];
    const int samples = std::max(1, std::atoi(argv[3]));
    const std::int64_t bound = std::int64_t{std::atoi(argv[4])} * 1'000'000;
    for (int i = 0; i < 20; ++i) onThisThread(name);
    std::vector<std::int64_t> times;
    for (int i = 0; i < samples; ++i) {
      pause(random, bound);
      times.push_back(onThisThread(name));
    }
    summary s = summarize(times);
    std::printf("%.4f %.4f\n", s.mean / 1e6, s.p90 / 1e6);
    return 0;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: resolver_handoff NAME [SAMPLES]\n");
    return 2;
  }
  const std::string name = argv[1];
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  for (int i = 0; i < 50; ++i) {
    onThisThread(name);
    throughThePool(name, true);
    throughThePool(name, false);
  }
  std::printf("resolver_handoff: %s, %d samples of each, mean / p90 in us\n", name.c_str(),
              samples);
  std::printf("  %-13s %15s %15s %15s\n", "", "system", "readied", "not readied");
  for (std::int64_t bound : {std::int64_t{0}, std::int64_t{50'000'000}}) {
    std::vector<std::int64_t> system, readied, cold;
    for (int i = 0; i < samples; ++i) {
      for (int kind = 0; kind < 3; ++kind) {
        pause(random, bound);
        if (kind == 0) system.push_back(onThisThread(name));
        if (kind == 1) readied.push_back(throughThePool(name, true));
        if (kind == 2) cold.push_back(throughThePool(name, false));
      }
    }
    summary s = summarize(system), r = summarize(readied), c = summarize(cold);
    std::printf("  %-13s %7.1f / %5.1f %7.1f / %5.1f %7.1f / %5.1f\n",
                bound == 0 ? "back to back" : "after pauses", s.mean / 1e3, s.p90 / 1e3,
                r.mean / 1e3, r.p90 / 1e3, c.mean / 1e3, c.p90 / 1e3);
  }
  return 0;
}
