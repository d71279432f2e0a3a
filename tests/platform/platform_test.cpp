// The operating-system seam, run on both systems: each side implements it separately, and
// everything above relies on them reading and printing alike.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/resolveHost.h"
#include "platform/systemFormats.h"
#include "platform/udp.h"

#ifdef _WIN32
#include <winsock2.h>

#include "platform/windows/common.h"
#else
#include <sys/resource.h>
#endif

namespace zonetrial::platform {
namespace {

TEST(IpLiterals, ParseAndPrintAlikeOnEverySystem) {
  struct literalCase {
    std::string text;
    std::optional<std::string> printed;  // nothing: not a literal
  };
  const std::vector<literalCase> cases = {
      {"192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"01.2.3.4", std::nullopt},  // leading zeros could be read as octal
      {"1.2.3", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::2:3", "::0.2.0.3"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of equal runs
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
      {"1::2:3:4:5:6:7:8", std::nullopt},  // "::" must stand for a group
      {"1:::2", std::nullopt},
      {":1::", std::nullopt},
      {"1::2::3", std::nullopt},
      {"12345::", std::nullopt},
      {"1:2", std::nullopt},
      {"g::", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"fe80::1%", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parseIpLiteral(c.text, 53);
    ASSERT_EQ(parsed.has_value(), c.printed.has_value());
    if (parsed) {
      EXPECT_EQ(ipText(parsed->v6, parsed->bytes), *c.printed);
    }
  }
}

TEST(IpLiterals, AddressTextCarriesPortAndZone) {
  EXPECT_EQ(addressText(*parseIpLiteral("192.0.2.1", 53)), "192.0.2.1:53");
  EXPECT_EQ(addressText(*parseIpLiteral("::1", 5353)), "[::1]:5353");
  auto zoned = parseIpLiteral("fe80::1%7", 53);
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->scopeId, 7u);
  EXPECT_EQ(addressText(*zoned), "[fe80::1%7]:53");
}

// A zone the system hands back is written as each system's users know it: Windows shows the
// interface number (its names, such as "ethernet_32770", appear nowhere a user looks), Linux the
// interface name. Interface 1 is the loopback on both.
TEST(IpLiterals, ZoneFromTheSystemReadsAsItsUsersKnowIt) {
  resolveResult resolved = resolveHostNow("fe80::1%1", 53);
  ASSERT_EQ(resolved.addresses.size(), 1u) << resolved.error;
#ifdef _WIN32
  EXPECT_EQ(addressText(resolved.addresses[0]), "[fe80::1%1]:53");
#else
  EXPECT_EQ(addressText(resolved.addresses[0]), "[fe80::1%lo]:53");
#endif
}

TEST(ResolvConf, NameserverLinesWithAddressesInOrder) {
  using namespace std::string_literals;  // the text holds a NUL byte
  const std::string text =
      "# comment\n"
      "nameserver 192.0.2.1\n"
      "search example\n"
      "nameserver ::1\n"
      "  nameserver\t192.0.2.2  \r\n"
      "nameserver fe80::1%eth0\n"
      "nameserver 192.0.2.9%eth0\n"  // a zone on an IPv4 address
      "nameserver fe80::2%\n"        // an empty zone
      "nameserver 192.0.2.3\0x\n"    // a NUL byte inside the word
      "nameserver resolver.example\n"
      "nameserver\n"
      "nameserver 192.0.2.1"s;
  EXPECT_EQ(parseResolvConf(text),
            (std::vector<std::string>{"192.0.2.1:53", "[::1]:53", "192.0.2.2:53",
                                      "[fe80::1%eth0]:53", "192.0.2.1:53"}));
}

TEST(AdapterList, DnsServerEntries) {
  struct entryCase {
    std::string address;
    std::uint32_t scopeId;
    std::optional<std::string> entry;  // nothing: left out of the list
  };
  const std::vector<entryCase> cases = {
      {"192.0.2.1", 0, "192.0.2.1:53"},
      {"2001:db8::1", 0, "[2001:db8::1]:53"},
      {"fe80::1", 12, "[fe80::1%12]:53"},  // the zone as the number Windows shows
      {"fe80::1", 0, "[fe80::1]:53"},
      {"fec0:0:0:ffff::1", 0, std::nullopt},  // Windows's site-local defaults
      {"fec0::", 0, std::nullopt},
      {"fec0:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 0, std::nullopt},
      {"febf::1", 0, "[febf::1]:53"},  // just below fec0::/16
      {"fec1::1", 0, "[fec1::1]:53"},  // just above it
      {"fed0::1", 0, "[fed0::1]:53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto parsed = parseIpLiteral(c.address, 53);
    ASSERT_TRUE(parsed);
    std::span<const std::uint8_t> bytes(parsed->bytes.data(), parsed->v6 ? 16 : 4);
    EXPECT_EQ(adapterDnsEntry(parsed->v6, bytes, c.scopeId), c.entry);
  }
}

TEST(FileStamps, FileTimesAsNanosecondsSince1970) {
  struct stampCase {
    std::string label;
    std::uint64_t fileTime;  // 100 ns steps since 1601-01-01
    std::int64_t nanos;
  };
  const std::vector<stampCase> cases = {
      {"1970-01-01", 116'444'736'000'000'000, 0},
      {"100 ns later", 116'444'736'000'000'001, 100},
      {"2026-12-16, past what 100 times the count fits", 134'418'528'000'000'000,
       1'797'379'200'000'000'000},
      {"1969-12-31 23:59:59", 116'444'735'990'000'000, -1'000'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fileTimeNanos(c.fileTime), c.nanos);
  }
}

TEST(ResolvConf, FilesWithoutAUsableNameserver) {
  struct confCase {
    std::string label;
    std::string text;
    std::vector<std::string> servers;
  };
  const std::vector<confCase> cases = {
      {"empty", "", {}},
      {"no nameserver line", "search example.test\noptions ndots:2 timeout:1\n", {}},
      {"commented out", "#nameserver 192.0.2.1\n; nameserver 192.0.2.2\n", {}},
      {"only names", "nameserver dns.example.test\n", {}},
      {"a comment after the address",
       "nameserver 192.0.2.3 # the office\nnameserver\t2001:db8::53\n",
       {"192.0.2.3:53", "[2001:db8::53]:53"}},
      {"systemd's stub",
       "# generated\nnameserver 127.0.0.53\noptions edns0 trust-ad\n",
       {"127.0.0.53:53"}},
      {"case matters", "Nameserver 192.0.2.4\nNAMESERVER 192.0.2.5\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parseResolvConf(c.text), c.servers);
  }
}

TEST(SystemConfiguration, TheHostsFileIsWhereTheSystemKeepsIt) {
  const std::string path = systemHostsPath();
#ifdef _WIN32
  constexpr std::string_view tail = "/Drivers/etc/hosts";
  ASSERT_GT(path.size(), tail.size());
  EXPECT_EQ(path.substr(path.size() - tail.size()), tail);
  EXPECT_NE(path.find(":\\"), std::string::npos) << path;  // under a drive's system directory
#else
  EXPECT_EQ(path, "/etc/hosts");
#endif
}

// Waits for the task to end, woken by the end of its lookup; nothing after `limit`.
std::optional<resolveResult> awaitResolved(const resolveTask& task, std::int64_t limit) {
  std::int64_t until = monotonicNanos() + limit;
  for (;;) {
    if (auto result = resolvedResult(task)) return result;
    std::int64_t left = until - monotonicNanos();
    if (left <= 0) return std::nullopt;
    waitReadyOrResolved({}, left);
  }
}

// A server given by name is resolved by the system at each set-up, on a resolver thread.
TEST(ResolveHost, NamesFromTheHostsFile) {
  resolveStart started = startResolve("localhost", 53, nullptr);
  ASSERT_TRUE(started.task) << started.error;
  std::optional<resolveResult> local = awaitResolved(*started.task, 5'000'000'000);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->error, "");
  ASSERT_FALSE(local->addresses.empty());
  for (const socketAddress& address : local->addresses) {
    EXPECT_TRUE(addressText(address) == "127.0.0.1:53" || addressText(address) == "[::1]:53")
        << addressText(address);
  }
}

// A lookup under way is joined, not started again, and serves every set-up waiting on it;
// resolver threads are kept and reused, and when every one is held by a lookup that has not
// ended, a set-up fails and says so.
TEST(ResolveHost, LookupsUnderWayAreJoinedOnBoundedThreads) {
  struct gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::vector<std::string> names;
    std::set<std::thread::id> threads;
  };
  auto state = std::make_shared<gate>();
  auto resolve =
      std::make_shared<const resolveFunction>([state](const std::string& host, std::uint16_t port) {
        std::unique_lock lock(state->mutex);
        state->names.push_back(host);
        state->threads.insert(std::this_thread::get_id());
        state->opened.wait(lock, [&] { return state->open; });
        resolveResult result;
        result.addresses.push_back(*parseIpLiteral("192.0.2.1", port));
        return result;
      });

  resolveStart first = startResolve("joined.test", 53, resolve);
  resolveStart second = startResolve("joined.test", 53, resolve);
  ASSERT_TRUE(first.task) << first.error;
  EXPECT_EQ(first.task, second.task);

  std::vector<std::shared_ptr<resolveTask>> held = {first.task};
  std::string refusal;
  for (int i = 0; i < maxResolverThreads && refusal.empty(); ++i) {
    // Readying a thread for the set-up neither waits on nor adds to a pool that is full.
    readyResolver();
    resolveStart other = startResolve("other" + std::to_string(i) + ".test", 53, resolve);
    if (other.task) held.push_back(other.task);
    refusal = other.error;
  }
  EXPECT_EQ(refusal, "all " + std::to_string(maxResolverThreads) +
                         " resolver threads are held by lookups that have not ended");
  standDown();
  {
    std::lock_guard lock(state->mutex);
    state->open = true;
  }
  state->opened.notify_all();
  for (const auto& task : held) {
    std::optional<resolveResult> result = awaitResolved(*task, 5'000'000'000);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->addresses.size(), 1u);
  }
  std::optional<resolveResult> joined = resolvedResult(*second.task);
  ASSERT_TRUE(joined && joined->addresses.size() == 1u);
  EXPECT_EQ(addressText(joined->addresses[0]), "192.0.2.1:53");

  // An ended lookup is not kept: the next set-up asks again, on a thread already made.
  resolveStart again = startResolve("joined.test", 53, resolve);
  ASSERT_TRUE(again.task) << again.error;
  EXPECT_NE(again.task, first.task);
  ASSERT_TRUE(awaitResolved(*again.task, 5'000'000'000));
  std::lock_guard lock(state->mutex);
  EXPECT_EQ(std::count(state->names.begin(), state->names.end(), "joined.test"), 2);
  EXPECT_EQ(state->names.size(), held.size() + 1);
  EXPECT_LE(state->threads.size(), static_cast<std::size_t>(maxResolverThreads));
}

// However a lookup's end meets the caller's wait (while a readied thread watches or after it
// gave up, while the caller watches for the end or after it fell asleep), the end is seen: a
// wake-up lost would hold the wait until its time-out.
TEST(ResolveHost, EveryEndIsSeenReadiedOrNot) {
  struct Case {
    const char* label;
    bool readied;
    std::int64_t idleBefore;  // between readying and the set-up
    std::int64_t lookupTime;
  };
  const Case cases[] = {
      {"readied, at once", true, 0, 0},
      {"readied, ends while the caller watches", true, 0, 200'000},
      {"readied, ends after the caller fell asleep", true, 0, 3'000'000},
      {"readied thread gave up before the set-up", true, 3'000'000, 0},
      {"not readied, at once", false, 0, 0},
      {"not readied, ends after the caller fell asleep", false, 0, 3'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto resolve = std::make_shared<const resolveFunction>(
        [time = c.lookupTime](const std::string&, std::uint16_t port) {
          if (time > 0) sleepNanos(time);
          return resolveResult{{*parseIpLiteral("192.0.2.1", port)}, {}};
        });
    for (int round = 0; round < 20; ++round) {
      if (c.readied) readyResolver();
      if (c.idleBefore > 0) sleepNanos(c.idleBefore);
      resolveStart started = startResolve("end.test", 53, resolve);
      ASSERT_TRUE(started.task) << started.error;
      const std::int64_t start = monotonicNanos();
      std::optional<resolveResult> result = awaitResolved(*started.task, 2'000'000'000);
      const std::int64_t took = monotonicNanos() - start;
      standDown();
      ASSERT_TRUE(result) << "round " << round;
      // The lookup takes 3 ms at most; a wait woken by nothing but its time-out takes seconds.
      ASSERT_LT(took, 1'000'000'000) << "round " << round;
      EXPECT_EQ(result->addresses.size(), 1u);
    }
  }
}

// Lookups handed over together each wake a thread of their own: they run at once.
TEST(ResolveHost, LookupsHandedOverTogetherRunAtOnce) {
  struct meeting {
    std::mutex mutex;
    std::condition_variable arrived;
    int inside = 0;
  };
  auto state = std::make_shared<meeting>();
  // Each lookup waits, at most 5 s, until the other has started too.
  auto resolve =
      std::make_shared<const resolveFunction>([state](const std::string&, std::uint16_t port) {
        std::unique_lock lock(state->mutex);
        ++state->inside;
        state->arrived.notify_all();
        bool met = state->arrived.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return state->inside == 2; });
        resolveResult result;
        if (met) result.addresses.push_back(*parseIpLiteral("192.0.2.1", port));
        if (!met) result.error = "the other lookup never started";
        return result;
      });
  resolveStart first = startResolve("meet-a.test", 53, resolve);
  resolveStart second = startResolve("meet-b.test", 53, resolve);
  ASSERT_TRUE(first.task && second.task) << first.error << second.error;
  for (const auto& task : {first.task, second.task}) {
    std::optional<resolveResult> result = awaitResolved(*task, 10'000'000'000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error, "");
    EXPECT_EQ(result->addresses.size(), 1u);
  }
}

// Both waits on sockets, the plain one and the one that also watches system lookups.
struct waitCase {
  const char* name;
  std::string (*wait)(std::span<waitItem> items, std::int64_t timeoutNanos);
};
const waitCase waits[] = {{"waitReady", waitReady}, {"waitReadyOrResolved", waitReadyOrResolved}};

// Sockets bound on loopback, each writable at once: a wait that watched them would report them
// ready. The items start ready, so that a wait that leaves them so is seen.
std::vector<waitItem> writableSockets(std::size_t count) {
  std::vector<waitItem> items;
  for (std::size_t i = 0; i < count; ++i) {
    openResult opened = udpBind(*parseIpLiteral("127.0.0.1", 0));
    EXPECT_TRUE(opened.socket.valid()) << opened.error;
    if (opened.socket.valid()) items.push_back({opened.socket, true, true});
  }
  return items;
}

void closeAll(std::vector<waitItem>& items) {
  for (waitItem& item : items) udpClose(item.socket);
}

// A wait that finds a system lookup ended still looks at its sockets: those ready are said so.
TEST(SocketWaits, SocketsReadyAsALookupEndsAreSeen) {
  auto resolve =
      std::make_shared<const resolveFunction>([](const std::string&, std::uint16_t port) {
        return resolveResult{{*parseIpLiteral("127.0.0.1", port)}, {}};
      });
  resolveStart started = startResolve("ended.test", 53, resolve);
  ASSERT_TRUE(started.task) << started.error;
  std::vector<waitItem> none;
  waitReadyOrResolved(none, 0);  // hands the lookup over
  for (int i = 0; i < 5000 && !resolvedResult(*started.task); ++i) sleepNanos(1'000'000);
  ASSERT_TRUE(resolvedResult(*started.task));
  std::vector<waitItem> items = writableSockets(2);
  EXPECT_EQ(waitReadyOrResolved(items, 0), "");
  EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const waitItem& i) { return i.ready; }));
  closeAll(items);
}

// The waits on sockets have one bound on every system, and say when it is passed rather than
// leave sockets unwatched.
TEST(SocketWaits, MoreSocketsThanTheWaitWatchesFailTheWait) {
  static_assert(maxResolveWaitSockets == maxWaitSockets);
  for (const waitCase& c : waits) {
    SCOPED_TRACE(c.name);
    std::vector<waitItem> items = writableSockets(maxWaitSockets + 1);
    ASSERT_EQ(items.size(), maxWaitSockets + 1);
    EXPECT_EQ(c.wait(items, 0),
              "cannot wait on more than " + std::to_string(maxWaitSockets) + " sockets");
    for (const waitItem& item : items) EXPECT_FALSE(item.ready);
    udpClose(items.back().socket);
    items.pop_back();
    EXPECT_EQ(c.wait(items, 0), "");
    EXPECT_TRUE(std::all_of(items.begin(), items.end(), [](const waitItem& i) { return i.ready; }));
    closeAll(items);
  }
}

#ifndef _WIN32
// poll refuses more descriptors than the process may hold open: under a limit of one, a wait
// on two sockets fails. Exits 0 when the wait says so in poll's words, with nothing ready.
[[noreturn]] void waitUnderOneDescriptor(const waitCase& c) {
  std::vector<waitItem> items = writableSockets(2);
  // A first wait makes what the wait needs while it still can (the resolvers' wake-up signal).
  if (items.size() != 2 || !c.wait(items, 0).empty()) std::_Exit(3);
  rlimit held{};
  if (::getrlimit(RLIMIT_NOFILE, &held) != 0) std::_Exit(4);
  const rlimit lowered{1, held.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) std::_Exit(5);
  for (waitItem& item : items) item.ready = true;
  std::string error = c.wait(items, 0);
  std::fprintf(stderr, "wait: %s\n", error.c_str());
  bool noneReady =
      std::none_of(items.begin(), items.end(), [](const waitItem& i) { return i.ready; });
  std::_Exit(error == "poll: invalid argument" && noneReady ? 0 : 1);
}

// A wait the system fails is reported, never taken for a time-out (the lookup would then spin
// until its deadline).
TEST(SocketWaits, APollThatFailsIsReported) {
  for (const waitCase& c : waits) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(waitUnderOneDescriptor(c), ::testing::ExitedWithCode(0), "wait: poll");
  }
}
#endif

TEST(Files, FoundByTheirUtf8Names) {
  const auto path =
      std::filesystem::temp_directory_path() / std::filesystem::path(u8"zonetrial-µж");
  std::ofstream(path, std::ios::binary) << "127.0.0.1 µ.example\n";
  const std::u8string name = path.u8string();
  const std::string utf8(name.begin(), name.end());

  auto stamp = statFile(utf8);
  auto content = readTextFile(utf8);
  std::filesystem::remove(path);

  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size, 21);
  EXPECT_EQ(content, "127.0.0.1 µ.example\n");
  EXPECT_FALSE(statFile(utf8));
  EXPECT_FALSE(readTextFile(utf8));
}

#ifdef _WIN32
// ICMP reports reach a Windows socket as resets; like Linux, a receive reads on past them.
TEST(SocketErrors, IcmpReportsDoNotEndAWait) {
  struct errorCase {
    int error;
    ioResult::kind status;
  };
  const std::vector<errorCase> cases = {
      {WSAEWOULDBLOCK, ioResult::wouldBlock}, {WSAECONNRESET, ioResult::refused},
      {WSAENETRESET, ioResult::refused},      {WSAECONNREFUSED, ioResult::refused},
      {WSAENETUNREACH, ioResult::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ioResult result = fromSocketError(c.error);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.error.empty(), c.status != ioResult::failed);
  }
}
#endif

TEST(Clock, SleepLastsAtLeastWhatWasAsked) {
  constexpr std::int64_t ms = 1'000'000;
  for (std::int64_t want : {1 * ms, 20 * ms}) {
    std::int64_t start = monotonicNanos();
    sleepNanos(want);
    std::int64_t slept = monotonicNanos() - start;
    EXPECT_GE(slept, want);
    EXPECT_LT(slept, want + 500 * ms);
  }
}

TEST(RandomBytes, TwoDrawsDiffer) {
  std::array<std::uint8_t, 16> a{}, b{};
  randomBytes(a);
  randomBytes(b);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace zonetrial::platform
