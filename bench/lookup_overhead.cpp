// How much time a host lookup spends in our own code: the median lookup through the facility
// against a fake server on loopback that answers at once, next to a minimal reference doing
// the least any client must (two fresh sockets, two datagrams, both replies awaited); back to
// back with warm caches, and after pauses as a run makes them.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns/lookup.h"
#include "minimalClient.h"
#include "platform/platform.h"
#include "support/fakeDnsServer.h"

using namespace zonetrial;

namespace {

constexpr const char* serverAddress = "127.53.200.1";

// The minimal client against the fake server.
std::int64_t referenceLookup(std::uint16_t id) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(0x7f35c801);  // 127.53.200.1
  return bench::minimalLookup(to, "bench.example.", id);
}

std::int64_t facilityLookup(dns::systemConfig& config, const dns::serverTarget& target) {
  std::int64_t start = platform::monotonicNanos();
  auto result = dns::lookupHost(config, target, "bench.example", start + 5'000'000'000);
  std::int64_t took = platform::monotonicNanos() - start;
  if (result.failure) {
    std::fprintf(stderr, "lookup failed: %s\n", dns::describeFailure(*result.failure).c_str());
  }
  return took;
}

double median(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 3000;
  testing::replyShape a{.answers = {testing::aRecord(192, 0, 2, 1)}};
  testing::replyShape aaaa{.answers = {testing::aaaaRecord(1)}};
  auto server = testing::startFakeDnsServer(serverAddress, testing::answerByType(a, aaaa));

  dns::systemConfig config;
  config.hostsPath = "/etc/hosts";
  config.readDnsServers = [] { return std::vector<std::string>{"127.0.0.1:53"}; };
  dns::serverTarget target = dns::makeServerTarget(serverAddress);

  // Warm both paths, then alternate them so drift on this shared machine hits both alike.
  for (int i = 0; i < 200; ++i) {
    facilityLookup(config, target);
    referenceLookup(static_cast<std::uint16_t>(i * 2));
  }
  std::printf("lookup_overhead: %d rounds back to back, %d after pauses\n", rounds, rounds / 6);
  // Back to back, every cache is warm: what our code costs at best. After a pause below 5 ms,
  // as a run paces its lookups, code and data must come back into the caches first: what a
  // measured lookup really carries.
  std::uint16_t id = 0;
  for (std::int64_t pauseBound : {std::int64_t{0}, std::int64_t{5'000'000}}) {
    std::vector<std::int64_t> facility, reference;
    int n = pauseBound == 0 ? rounds : rounds / 6;
    for (int i = 0; i < n; ++i) {
      if (pauseBound > 0) platform::sleepNanos(std::rand() % pauseBound);
      facility.push_back(facilityLookup(config, target));
      if (pauseBound > 0) platform::sleepNanos(std::rand() % pauseBound);
      reference.push_back(referenceLookup(id));
      id = static_cast<std::uint16_t>(id + 2);
    }
    double f = median(facility), r = median(reference);
    std::printf("  %s\n", pauseBound == 0 ? "back to back:" : "after a pause below 5 ms:");
    std::printf("    reference (2 sockets, 2 datagrams, poll): median %.1f us\n", r / 1000);
    std::printf("    facility lookup:                          median %.1f us\n", f / 1000);
    std::printf("    ratio facility/reference: %.3f (%+.1f us)\n", f / r, (f - r) / 1000);
  }
  return 0;
}
