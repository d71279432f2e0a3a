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
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace zonetrial::platform {
namespace {

TEST(MemoryRoom, WhatIsLeftUnderALimit) {
  EXPECT_EQ(roomUnder(10, 3), 7u);
  EXPECT_EQ(roomUnder(10, 10), 0u);
  EXPECT_EQ(roomUnder(10, 11), 0u);  // already over it, as a lowered limit leaves a process

  EXPECT_EQ(parseStatm("1735 377 310 6 0 134 0\n").value().size, 1735u);
  EXPECT_EQ(parseStatm("1735 377 310 6 0 134 0\n").value().data, 134u);
  EXPECT_FALSE(parseStatm(""));
  EXPECT_FALSE(parseStatm("1735 377 310 6 0\n"));
  EXPECT_FALSE(parseStatm("1735 x 310 6 0 134 0\n"));
}

TEST(MemoryRoom, TheCgroupsAProcessSitsIn) {
  struct groupCase {
    std::string label;
    std::string text;  // /proc/self/cgroup
    std::vector<std::string> directories;
  };
  const std::vector<groupCase> cases = {
      {"a container's own root", "0::/\n", {"/cg"}},
      {"a systemd session",
       "0::/user.slice/user-0.slice/session-2.scope\n",
       {"/cg/user.slice/user-0.slice/session-2.scope", "/cg/user.slice/user-0.slice",
        "/cg/user.slice", "/cg"}},
      {"hybrid: v1 controllers and the unified line",
       "4:memory:/process_api/79e1\n1:cpu:/\n0::/app\n",
       {"/cg/app", "/cg"}},
      {"v1 only", "4:memory:/docker/abc\n1:cpu:/docker/abc\n", {}},
      {"a group outside this namespace's view", "0::/../../elsewhere\n", {}},
      {"a trailing slash", "0::/app/\n", {"/cg/app", "/cg"}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupDirectories(c.text, "/cg"), c.directories);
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cgroupRoom(c.max, c.current, c.stat), c.room);
  }
}

#if !defined(_WIN32) && !defined(__SANITIZE_ADDRESS__)
// Caps the address space or the data size 64 MiB above what the process holds, then exits 0
// when the room reported lies in the 60 MiB to 64 MiB the cap leaves (what the reading itself
// takes aside).
[[noreturn]] void capAndReport(int resource) {
  std::optional<std::string> statm = readTextFile("/proc/self/statm");
  std::optional<statmPages> held = statm ? parseStatm(*statm) : std::nullopt;
  if (!held) std::_Exit(3);
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t used = (resource == RLIMIT_AS ? held->size : held->data) * page;
  const rlim_t cap = used + (64 << 20);
  const rlimit limit{cap, cap};
  if (::setrlimit(static_cast<decltype(RLIMIT_AS)>(resource), &limit) != 0) std::_Exit(4);
  const std::uint64_t room = availableMemoryBytes();
  std::fprintf(stderr, "room %llu\n", static_cast<unsigned long long>(room));
  std::_Exit(room <= (64u << 20) && room > (60u << 20) ? 0 : 1);
}

TEST(AvailableMemory, TheProcesssOwnLimitsCount) {
  EXPECT_EXIT(capAndReport(RLIMIT_AS), ::testing::ExitedWithCode(0), "room");
  EXPECT_EXIT(capAndReport(RLIMIT_DATA), ::testing::ExitedWithCode(0), "room");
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
