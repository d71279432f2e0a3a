// A server given by host name, resolved by the system's own resolver, which here asks a fake
// server of the test's (through the sandbox's resolv.conf) that takes 200 ms to answer, or
// never answers. Each test runs in a network with loopback alone: whatever else the system's
// resolver might ask, or answer, reaches nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/udp.h"
#include "support/fakeDnsServer.h"
#include "support/process.h"
#include "support/textMatch.h"

namespace zonetrial::testing {
namespace {

constexpr std::int64_t ms = 1'000'000;

// The A and AAAA set-ups of a lookup share one system lookup of the server's name, so the
// lookup costs one resolution time, not two, and the questions reach the server together.
void expectOneResolutionPerLookup() {
  auto slowResolver = startFakeDnsServer("127.55.1.53", [](const receivedQuery& q, std::size_t) {
    replyShape shape{.rcode = 3};
    if (q.name == "slowns.test.") {
      shape = {};
      if (q.type == 1) shape.answers = {aRecord(127, 55, 1, 2)};  // AAAA: no record
    }
    return std::vector<fakeAction>{{makeReply(q, shape), 200 * ms}};
  });
  auto server = startFakeDnsServer("127.55.1.2", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  sandboxFiles files;
  files.resolvConf = "nameserver 127.55.1.53\n";
  files.hosts += "192.0.2.80 www.google.com\n";  // the warm-up sends nothing
  const int count = 3;
  programRun run = runZonetrial({zonetrialPath(), "-fast", "-domain", "hn.test", "-count",
                                 std::to_string(count), "slowns.test"},
                                files);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);

  auto row = firstGroup(run.out, "\n1\\. slowns\\.test: ([0-9.]+) ms");
  ASSERT_TRUE(row) << run.out;
  double average = std::stod(*row);
  EXPECT_GT(average, 190);
  EXPECT_LT(average, 330) << "two resolutions in a row take 400 ms";

  // One system lookup per lookup: glibc's A and AAAA questions.
  std::size_t resolutions = 0;
  for (const receivedQuery& q : slowResolver->received()) resolutions += q.name == "slowns.test.";
  EXPECT_EQ(resolutions, 2u * count);

  std::vector<receivedQuery> queries = server->received();
  ASSERT_EQ(queries.size(), 2u * count);
  std::int64_t widestGap = 0;
  for (std::size_t i = 0; i < queries.size(); i += 2) {
    EXPECT_EQ(queries[i].name, queries[i + 1].name);
    EXPECT_NE(queries[i].type, queries[i + 1].type);
    widestGap = std::max(widestGap, queries[i + 1].at - queries[i].at);
  }
  EXPECT_LT(widestGap, 50 * ms) << "the A and AAAA questions of one lookup came "
                                << widestGap / 1000 << " us apart";
  std::printf("average %.2f ms, widest A/AAAA gap %.3f ms\n", average,
              static_cast<double>(widestGap) / 1e6);
}

TEST(HostNameServer, BothQuestionsStartTogetherAfterOneResolution) {
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
  expectOneResolutionPerLookup();
}

// Where loopback lacks 127.0.0.1 (a container's network, say), the end of a system lookup
// still wakes the lookup's wait: the two set-ups are not made one after the other.
TEST(HostNameServer, OneResolutionPerLookupWithout127001) {
  // A network of this test's own (the servers below are its threads, the program its child).
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
  ASSERT_EQ(std::system("ip addr del 127.0.0.1/8 dev lo && ip addr add 127.0.0.2/32 dev lo && "
                        "ip addr add 127.55.1.53/32 dev lo && ip addr add 127.55.1.2/32 dev lo"),
            0);
  auto taken = platform::udpBind(*platform::parseIpLiteral("127.0.0.1", 0));
  ASSERT_FALSE(taken.socket.valid()) << "127.0.0.1 is still there";
  expectOneResolutionPerLookup();
}

// A system resolver that never answers holds its lookup for 30 seconds. The host-name server
// fails every lookup at its deadline, but the lookups of its name wait on the one under way
// instead of starting more: the resolver is asked once, the process keeps a thread and a few
// descriptors, and the server given by address, under the usual limit of 1,024 descriptors,
// loses nothing.
TEST(HostNameServer, HungResolverCostsOneLookupAndNoOtherServerItsFigures) {
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
  auto silentResolver = startFakeDnsServer(
      "127.55.3.53", [](const receivedQuery&, std::size_t) { return std::vector<fakeAction>{}; });
  auto server = startFakeDnsServer("127.55.3.2", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  sandboxFiles files;
  files.resolvConf = "nameserver 127.55.3.53\noptions timeout:30 attempts:1\n";
  files.hosts += "192.0.2.80 www.google.com\n";
  // The deadline is long enough that a loaded machine (the sanitizers' build beside other
  // suites) does not miss it for the server that answers; 40 lookups would still pile up
  // threads or descriptors if each hung lookup kept one.
  const int count = 40;

  // The peak of the program's threads and descriptors, read from /proc while it runs.
  std::atomic<bool> running{true};
  int mostThreads = 0;
  std::size_t mostDescriptors = 0;
  std::thread watcher([&] {
    while (running) {
      for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "zonetrial") continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("Threads:"))
            mostThreads = std::max(mostThreads, std::stoi(line.substr(8)));
        }
        std::error_code error;
        std::size_t descriptors = 0;
        for (auto it = std::filesystem::directory_iterator(entry.path() / "fd", error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
          ++descriptors;
        }
        mostDescriptors = std::max(mostDescriptors, descriptors);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  programRun run = runZonetrial(
      {"prlimit", "--nofile=1024:1024", zonetrialPath(), "-fast", "-timeout", "200ms", "-domain",
       "hung.test", "-count", std::to_string(count), "hungns.test", "127.55.3.2"},
      files);
  running = false;
  watcher.join();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n1. 127.55.3.2: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\n2. hungns.test: no successful queries\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err.find("via 127.55.3.2:"), std::string::npos) << run.err;
  EXPECT_EQ(server->received().size(), 2u * count);
  std::size_t asked = silentResolver->received().size();
  EXPECT_GE(asked, 1u);
  EXPECT_LE(asked, 4u) << "one system lookup in flight asks A and AAAA once";
  EXPECT_LE(mostThreads, 3) << "threads at the peak";
  EXPECT_LE(mostDescriptors, 16u) << "descriptors at the peak";
  std::printf("resolver asked %zu times; peak %d threads, %zu descriptors\n", asked, mostThreads,
              mostDescriptors);
}

// With no thread to be had (here the process limit of the user it runs as), a server given by
// name fails each lookup with the system's reason: the program neither dies nor sends anything.
TEST(HostNameServer, NoThreadToBeHadFailsTheLookupsNotTheProgram) {
  loopbackOnlyNetwork network;
  ASSERT_EQ(network.error, "");
  auto server = startFakeDnsServer("127.55.1.3", answerWith({.answers = {aRecord(192, 0, 2, 1)}}));
  // A copy of the binary the other user can reach, wherever this build lives.
  char folder[] = "/tmp/zonetrial-nothreads-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::filesystem::path binary = std::filesystem::path(folder) / "zonetrial";
  std::filesystem::copy_file(zonetrialPath(), binary);
  std::filesystem::permissions(
      folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
  sandboxFiles files;
  files.hosts += "127.55.1.3 nothreads.test\n192.0.2.80 www.google.com\n";
  std::vector<std::string> args = {"setpriv",        "--reuid=65534", "--regid=65534",
                                   "--clear-groups", "prlimit",       "--nproc=1"};
#ifdef __SANITIZE_ADDRESS__
  // LeakSanitizer checks at exit from a thread of its own, which the limit refuses too.
  args.insert(args.end(), {"env", "ASAN_OPTIONS=detect_leaks=0"});
#endif
  args.insert(args.end(),
              {binary.string(), "-fast", "-count", "2", "-timeout", "300ms", "nothreads.test"});
  programRun run = runZonetrial(args, files);
  std::filesystem::remove_all(folder);
  if (run.err.starts_with("setpriv:") || run.err.starts_with("prlimit:")) {
    GTEST_SKIP() << "this machine cannot run a process as another user: " << run.err;
  }

  EXPECT_EQ(run.signal, 0) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\n1. nothreads.test: no successful queries\n"), std::string::npos)
      << run.out;
  auto reason = firstGroup(run.err, "via nothreads\\.test: .*: (dial udp: .*)\n");
  ASSERT_TRUE(reason) << run.err;
  EXPECT_EQ(*reason, "dial udp: resource temporarily unavailable");
  EXPECT_TRUE(server->received().empty());
}

}  // namespace
}  // namespace zonetrial::testing
