// How much memory the process may still take: the rules on fixture text, and the limits this
// system sets, read back from a process that has set them.
#include "platform/memoryRoom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

#ifdef _WIN32
#include <winsock2.h>
// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on
#else
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <mutex>
#endif

namespace zonetrial::platform {
namespace {

TEST(MemoryRoom, WhatIsLeftUnderALimit) {
  EXPECT_EQ(roomUnder(10, 3), 7u);
  EXPECT_EQ(roomUnder(10, 10), 0u);
  EXPECT_EQ(roomUnder(10, 11), 0u);  // already over it, as a lowered limit leaves a process

  // The names get what the run does not still need; no limit at all stays none.
  EXPECT_EQ(roomForNames(runReserveBytes + 800), 800u);
  EXPECT_EQ(roomForNames(runReserveBytes - 1), 0u);
  EXPECT_GT(roomForNames(UINT64_MAX), UINT64_MAX / 2);
}

TEST(MemoryRoom, TheSizesOfAProcess) {
  struct statmCase {
    std::string text;  // /proc/self/statm
    std::uint64_t size, data;
  };
  const std::vector<statmCase> cases = {
      {"1735 377 310 6 0 134 0\n", 1735, 134},
      {"18446744073709551615 1 1 1 0 18446744073709551615 0\n", UINT64_MAX, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<statmPages> pages = parseStatm(c.text);
    ASSERT_TRUE(pages);
    EXPECT_EQ(pages->size, c.size);
    EXPECT_EQ(pages->data, c.data);
  }
  const std::string unreadable[] = {
      "",
      "1735 377 310 6 0\n",                        // a field short
      "1735 x 310 6 0 134 0\n",                    // not a number
      "18446744073709551616 377 310 6 0 134 0\n",  // past 64 bits
      "+1735 377 310 6 0 134 0\n",                 // a sign
      "-1 377 310 6 0 134 0\n",
      "1735 377 310 6 0 13.4 0\n",
  };
  for (const auto& text : unreadable) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseStatm(text));
  }
}

TEST(MemoryRoom, TheCgroupsAProcessSitsIn) {
  struct groupCase {
    std::string label;
    std::string text;                   // /proc/self/cgroup
    std::vector<std::string> unified;   // under the mount "/cg"
    std::vector<std::string> memoryV1;  // under the mount "/mem"
  };
  const std::vector<groupCase> cases = {
      {"a container's own root", "0::/\n", {"/cg"}, {}},
      {"a systemd session",
       "0::/user.slice/user-0.slice/session-2.scope\n",
       {"/cg/user.slice/user-0.slice/session-2.scope", "/cg/user.slice/user-0.slice",
        "/cg/user.slice", "/cg"},
       {}},
      {"hybrid: v1 controllers and the unified line",
       "4:memory:/process_api/79e1\n1:cpu:/\n0::/app\n",
       {"/cg/app", "/cg"},
       {"/mem/process_api/79e1", "/mem/process_api", "/mem"}},
      {"v1 only",
       "4:memory:/docker/abc\n1:cpu:/docker/abc\n",
       {},
       {"/mem/docker/abc", "/mem/docker", "/mem"}},
      {"v1, memory sharing a hierarchy", "3:cpu,memory,pids:/batch/\n", {}, {"/mem/batch", "/mem"}},
      {"v1 without the memory controller",
       "9:name=systemd:/a\n2:cpuacct:/a\n1:memory_x:/a\n",
       {},
       {}},
      {"a group outside this namespace's view", "0::/../../elsewhere\n4:memory:/../x\n", {}, {}},
      {"a trailing slash", "0::/app/\n", {"/cg/app", "/cg"}, {}},
      {"empty", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupDirectories(c.text, {"/cg"}, cgroupHierarchy::unified), c.unified);
    EXPECT_EQ(cgroupDirectories(c.text, {"/mem"}, cgroupHierarchy::memoryV1), c.memoryV1);
  }
}

// A mount that shows one group of the hierarchy: the groups from the process's own up to that
// one, under the mount point; those above it are out of sight.
TEST(MemoryRoom, TheCgroupsUnderAMountOfOneGroup) {
  struct rootCase {
    std::string label;
    std::string text;  // /proc/self/cgroup
    cgroupMount mount;
    std::vector<std::string> want;
  };
  const std::vector<rootCase> cases = {
      {"the process's own group", "4:memory:/docker/abc\n", {"/m", "/docker/abc"}, {"/m"}},
      {"a group below the root",
       "4:memory:/docker/abc/job\n",
       {"/m", "/docker/abc/"},
       {"/m/job", "/m"}},
      {"a root that only begins like the group",
       "4:memory:/docker/abcdef\n",
       {"/m", "/docker/abc"},
       {"/m/docker/abcdef", "/m/docker", "/m"}},
      {"a root elsewhere in the hierarchy",
       "4:memory:/a/b\n",
       {"/m", "/other"},
       {"/m/a/b", "/m/a", "/m"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupDirectories(c.text, c.mount, cgroupHierarchy::memoryV1), c.want);
  }
}

TEST(MemoryRoom, HierarchiesFoundWhereTheyAreMounted) {
  struct mountCase {
    std::string label;
    std::string mountinfo;
    std::optional<cgroupMount> unified, memoryV1;
  };
  const std::vector<mountCase> cases = {
      {"v2 alone",
       "22 1 0:21 / / rw - ext4 /dev/vda1 rw\n"
       "30 22 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n",
       cgroupMount{"/sys/fs/cgroup"}, std::nullopt},
      {"hybrid, memory sharing its hierarchy",
       "31 22 0:28 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
       "32 31 0:29 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "35 31 0:32 / /sys/fs/cgroup/cpu,memory rw shared:12 - cgroup cgroup rw,cpu,memory\n"
       "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       cgroupMount{"/sys/fs/cgroup/unified"}, cgroupMount{"/sys/fs/cgroup/cpu,memory"}},
      {"a container's own group, in a folder with a space",
       "90 80 0:32 /docker/abc /cg\\040mem rw master:5 - cgroup cgroup rw,memory\n", std::nullopt,
       cgroupMount{"/cg mem", "/docker/abc"}},
      {"neither: a controller named like memory, a cgroup-like type",
       "32 31 0:29 / /sys/fs/cgroup/x rw - cgroup cgroup rw,memory_x,name=memory\n"
       "33 31 0:30 / /sys/fs/cgroup/y rw - cgroup2x none rw\n"
       "34 31 0:31 / /cut rw cgroup2\n",
       std::nullopt, std::nullopt},
      {"empty", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(findCgroupMount(c.mountinfo, cgroupHierarchy::unified), c.unified);
    EXPECT_EQ(findCgroupMount(c.mountinfo, cgroupHierarchy::memoryV1), c.memoryV1);
  }
}

TEST(MemoryRoom, RoomUnderACgroupLimit) {
  struct roomCase {
    std::string label;
    std::string max, current, stat;
    std::optional<std::uint64_t> room;
  };
  const std::vector<roomCase> cases = {
      {"no limit", "max\n", "4096\n", "", std::nullopt},
      {"limit less use", "1000000\n", "400000\n", "", 600'000},
      {"the inactive file cache is reclaimed first", "1000000\n", "400000\n",
       "anon 200000\nfile 200000\nactive_file 150000\ninactive_file 50000\n", 650'000},
      {"use at the limit", "1000000\n", "1000000\n", "", 0},
      {"use over a lowered limit", "1000000\n", "1200000\n", "", 0},
      {"unreadable limit", "lots\n", "1\n", "", std::nullopt},
      {"unreadable use", "1000000\n", "\n", "", std::nullopt},
      {"a limit past 64 bits", "18446744073709551616\n", "1\n", "", std::nullopt},
      {"a signed use", "1000000\n", "+1\n", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupRoom(c.max, c.current, c.stat), c.room);
  }
}

TEST(MemoryRoom, RoomUnderACgroupV1Limit) {
  struct roomCase {
    std::string label;
    std::string limit, usage, stat;
    std::optional<std::uint64_t> room;
  };
  const std::string stat =
      "cache 300000\nrss 100000\ninactive_file 20000\nactive_file 150000\n"
      "hierarchical_memory_limit 1000000\ntotal_inactive_file 50000\n";
  const std::vector<roomCase> cases = {
      {"no limit, as 4 KiB pages write it", "9223372036854771712\n", "4096\n", "", std::nullopt},
      {"no limit, as 64 KiB pages write it", "9223372036854710272\n", "4096\n", "", std::nullopt},
      {"limit less use", "1000000\n", "400000\n", "", 600'000},
      // The group's use counts its children, and so must the cache taken off it.
      {"the inactive file cache of the whole subtree is reclaimed first", "1000000\n", "400000\n",
       stat, 650'000},
      {"use over a lowered limit", "1000000\n", "1200000\n", stat, 0},
      {"unreadable limit", "-1\n", "1\n", "", std::nullopt},
      {"unreadable use", "1000000\n", "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupV1Room(c.limit, c.usage, c.stat), c.room);
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Caps the address space or the data size 64 MiB above what the process holds.
void capAt64MiBMore(int resource) {
  std::optional<std::string> statm = readTextFile("/proc/self/statm");
  std::optional<statmPages> held = statm ? parseStatm(*statm) : std::nullopt;
  if (!held) std::_Exit(3);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t used = (resource == RLIMIT_AS ? held->size : held->data) * page;
  const rlim_t cap = used + (64 << 20);
  const rlimit limit{cap, cap};
  if (::setrlimit(static_cast<decltype(RLIMIT_AS)>(resource), &limit) != 0) std::_Exit(4);
}

// Under the cap, exits 0 when the room reported lies in the 60 MiB to 64 MiB it leaves (what
// the reading itself takes aside).
[[noreturn]] void capAndReport(int resource) {
  capAt64MiBMore(resource);
  const std::uint64_t room = availableMemoryBytes();
  std::fprintf(stderr, "room %llu\n", static_cast<unsigned long long>(room));
  std::_Exit(room <= (64u << 20) && room > (60u << 20) ? 0 : 1);
}

TEST(AvailableMemory, TheProcesssOwnLimitsCount) {
  EXPECT_EXIT(capAndReport(RLIMIT_AS), ::testing::ExitedWithCode(0), "room");
  EXPECT_EXIT(capAndReport(RLIMIT_DATA), ::testing::ExitedWithCode(0), "room");
}

// Under the cap, takes all the room the names may have, as the names take it, and then starts
// every resolver thread a run may hold, each allocating as a lookup does; all of them running
// at once, exits 0.
[[noreturn]] void fillAndStartResolverThreads(int resource) {
  capAt64MiBMore(resource);
  std::vector<std::array<char, 8>> names(roomForNames(availableMemoryBytes()) / 8);
  static std::mutex hold;
  std::lock_guard running(hold);
  pthread_attr_t attributes;
  ::pthread_attr_init(&attributes);
  ::pthread_attr_setstacksize(&attributes, resolverStackBytes);
  std::uint64_t started = 0;
  for (; started < static_cast<std::uint64_t>(maxResolverThreads); ++started) {
    pthread_t thread;
    auto lookup = [](void*) -> void* {
      std::vector<char> answer(64 << 10, 1);
      std::lock_guard waitForAll(hold);
      return nullptr;
    };
    if (::pthread_create(&thread, &attributes, lookup, nullptr) != 0) break;
    ::pthread_detach(thread);
  }
  std::fprintf(stderr, "threads %llu of %llu, names %zu\n",
               static_cast<unsigned long long>(started),
               static_cast<unsigned long long>(maxResolverThreads), names.size());
  std::_Exit(started == static_cast<std::uint64_t>(maxResolverThreads) && !names.empty() ? 0 : 1);
}

TEST(AvailableMemory, TheNamesLeaveRoomForTheResolverThreads) {
  EXPECT_EXIT(fillAndStartResolverThreads(RLIMIT_AS), ::testing::ExitedWithCode(0), "threads");
  EXPECT_EXIT(fillAndStartResolverThreads(RLIMIT_DATA), ::testing::ExitedWithCode(0), "threads");
}
#endif

#ifdef _WIN32
// Puts the process in a job that lets it commit 64 MiB more than it has, then exits 0 when
// the room reported lies in the 60 MiB to 64 MiB that leaves.
[[noreturn]] void jobAndReport(DWORD flag) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof counters)) {
    std::_Exit(3);
  }
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = flag;
  limits.ProcessMemoryLimit = counters.PrivateUsage + (64 << 20);
  limits.JobMemoryLimit = counters.PrivateUsage + (64 << 20);
  if (job == nullptr ||
      !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
      !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
    std::_Exit(4);
  }
  const std::uint64_t room = availableMemoryBytes();
  std::fprintf(stderr, "room %llu\n", static_cast<unsigned long long>(room));
  std::_Exit(room <= (64u << 20) && room > (60u << 20) ? 0 : 1);
}

// Whether this system keeps a job's memory limit at all: wine takes it and reports it as unset.
bool jobsKeepMemoryLimits() {
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
  limits.ProcessMemoryLimit = 1 << 30;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION back{};
  const bool kept =
      ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
      ::QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &back, sizeof back,
                                  nullptr) &&
      (back.BasicLimitInformation.LimitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0;
  ::CloseHandle(job);
  return kept;
}

TEST(AvailableMemory, TheJobObjectsLimitsCount) {
  if (!jobsKeepMemoryLimits()) GTEST_SKIP() << "this system keeps no job memory limits";
  EXPECT_EXIT(jobAndReport(JOB_OBJECT_LIMIT_PROCESS_MEMORY), ::testing::ExitedWithCode(0), "room");
  EXPECT_EXIT(jobAndReport(JOB_OBJECT_LIMIT_JOB_MEMORY), ::testing::ExitedWithCode(0), "room");
}
#endif

}  // namespace
}  // namespace zonetrial::platform
