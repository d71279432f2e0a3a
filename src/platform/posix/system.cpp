#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "platform/memoryRoom.h"
#include "platform/platform.h"
#include "platform/systemFormats.h"

namespace zonetrial::platform {
namespace {

void writeAll(int fd, std::string_view text) {
  // One write normally carries the whole text; a short write (a full pipe) is continued
  // so that no line is ever cut.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void prepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  // Every try holds a socket of its own, and a system lookup that hangs holds one more: the
  // soft limit on descriptors (often 1,024) goes up to the hard one, as far as we may.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

std::vector<std::string> commandLineWords(int argc, char** argv) {
  // The words arrive as the caller's bytes, which on these systems are UTF-8 already.
  std::vector<std::string> words;
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return words;
}

void writeOut(std::string_view text) {
  writeAll(STDOUT_FILENO, text);
}
void writeErr(std::string_view text) {
  writeAll(STDERR_FILENO, text);
}

std::int64_t monotonicNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::string localTimestamp() {
  time_t now = ::time(nullptr);
  tm local{};
  ::localtime_r(&now, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

void sleepNanos(std::int64_t nanos) {
  if (nanos <= 0) return;
  timespec ts{static_cast<time_t>(nanos / 1'000'000'000), static_cast<long>(nanos % 1'000'000'000)};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void randomBytes(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // No entropy source at all: nothing sound can go on without one.
      writeErr("zonetrial: the system random source is unavailable\n");
      ::_exit(1);
    }
    filled += static_cast<std::size_t>(n);
  }
}

std::uint64_t availableMemoryBytes() {
  std::uint64_t room = std::numeric_limits<std::uint64_t>::max();
  // The machine: MemAvailable is the kernel's own estimate of what can be had without swapping.
  bool machineKnown = false;
  if (auto text = readTextFile("/proc/meminfo")) {
    std::istringstream in(*text);
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (!machineKnown && in >> key >> kib >> unit) {
      if (key == "MemAvailable:") {
        room = kib * 1024;
        machineKnown = true;
      }
    }
  }
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page = pageSize > 0 ? static_cast<std::uint64_t>(pageSize) : 0;
  if (!machineKnown) {
    long pages = ::sysconf(_SC_AVPHYS_PAGES);
    if (pages > 0 && page > 0) room = static_cast<std::uint64_t>(pages) * page;
  }

  // The process's own limits, less what it holds already (counted as nothing where
  // /proc/self/statm cannot be read). Its data size counts the stack too: a few pages more.
  std::optional<statmPages> held;
  if (auto text = readTextFile("/proc/self/statm")) held = parseStatm(*text);
  const std::pair<decltype(RLIMIT_AS), std::uint64_t> limits[] = {
      {RLIMIT_AS, held ? held->size * page : 0},
      {RLIMIT_DATA, held ? held->data * page : 0},
  };
  for (const auto& [resource, used] : limits) {
    rlimit limit{};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      room = std::min(room, roomUnder(limit.rlim_cur, used));
    }
  }

  // A container's memory: every cgroup from the process's own up to the root may set one, in
  // v2's hierarchy or in v1's memory controller, whichever the machine accounts memory with.
  // Each hierarchy is found where it is mounted, whatever shares it.
  auto text = readTextFile("/proc/self/cgroup");
  auto mountinfo = readTextFile("/proc/self/mountinfo");
  if (!text || !mountinfo) return room;
  if (auto mount = findCgroupMount(*mountinfo, cgroupHierarchy::unified)) {
    for (const std::string& directory :
         cgroupDirectories(*text, *mount, cgroupHierarchy::unified)) {
      auto max = readTextFile(directory + "/memory.max");
      auto current = readTextFile(directory + "/memory.current");
      if (!max || !current) continue;
      auto stat = readTextFile(directory + "/memory.stat");
      if (auto left = cgroupRoom(*max, *current, stat.value_or(""))) room = std::min(room, *left);
    }
  }
  if (auto mount = findCgroupMount(*mountinfo, cgroupHierarchy::memoryV1)) {
    for (const std::string& directory :
         cgroupDirectories(*text, *mount, cgroupHierarchy::memoryV1)) {
      auto limit = readTextFile(directory + "/memory.limit_in_bytes");
      auto usage = readTextFile(directory + "/memory.usage_in_bytes");
      if (!limit || !usage) continue;
      auto stat = readTextFile(directory + "/memory.stat");
      if (auto left = cgroupV1Room(*limit, *usage, stat.value_or(""))) {
        room = std::min(room, *left);
      }
    }
  }
  return room;
}

std::optional<fileStamp> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileStamp{
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
      static_cast<std::int64_t>(st.st_size)};
}

std::optional<std::string> readTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::string systemHostsPath() {
  return "/etc/hosts";
}

std::vector<std::string> systemDnsServers() {
  auto text = readTextFile("/etc/resolv.conf");
  if (!text) return {};
  return parseResolvConf(*text);
}

}  // namespace zonetrial::platform
