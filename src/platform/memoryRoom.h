// How much memory the process may still take under its own limits, worked out from the texts
// the system gives about them, and how much of it the query names may have. Kept apart from
// the reading so that the tests check the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resolveHost.h"

namespace zonetrial::platform {

/// What is left under `limit` once `used` is taken; zero when the limit is reached already.
std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used);

// What a run still takes once its names are drawn: the stacks of the resolver threads of
// servers given by name, all of them, and the rest: the system resolver's first use, sockets,
// buffers and log texts, which take far less than the room kept for them.
inline constexpr std::uint64_t runRestRoom = 4 << 20;
inline constexpr std::uint64_t runReserveBytes =
    std::uint64_t{maxResolverThreads} * resolverStackBytes + runRestRoom;

/// The room the query names may take out of `available`: what the run still needs is kept.
std::uint64_t roomForNames(std::uint64_t available);

/// Two sizes of /proc/self/statm, in pages: the whole address space, and data plus stack.
struct statmPages {
  std::uint64_t size = 0;
  std::uint64_t data = 0;
};
std::optional<statmPages> parseStatm(std::string_view text);

/// The hierarchies whose groups may cap a process's memory: cgroup v2's unified one (the
/// "0::path" line) and cgroup v1's memory controller (a "N:memory:path" line, the controller
/// possibly sharing its hierarchy, as in "N:cpu,memory:path").
enum class cgroupHierarchy { unified, memoryV1 };

/// Where a hierarchy is mounted: the mount point, and the group of the hierarchy it shows
/// ("/" for the whole hierarchy; a container may see its own group alone).
struct cgroupMount {
  std::string point;
  std::string root = "/";
  friend bool operator==(const cgroupMount&, const cgroupMount&) = default;
};

/// The first mount of `hierarchy` in a /proc/self/mountinfo text: a cgroup2 file system, or a
/// cgroup one with the memory controller among its options, wherever it is mounted and
/// whatever controllers share it. Nothing when there is none.
std::optional<cgroupMount> findCgroupMount(std::string_view mountinfo, cgroupHierarchy hierarchy);

/// The directories under `mount` of the groups in `hierarchy` whose limits apply to a process,
/// from its /proc/self/cgroup text: its own group first, then each parent up to the mount's
/// root group. Empty without such a line, or with a path that leaves the hierarchy.
std::vector<std::string> cgroupDirectories(std::string_view procSelfCgroup,
                                           const cgroupMount& mount, cgroupHierarchy hierarchy);

/// Room under one v2 group's memory.max: the limit less memory.current, where the inactive
/// file cache (memory.stat's inactive_file) counts as free, since the kernel reclaims it first.
/// Nothing when the group has no limit ("max") or a number does not read.
std::optional<std::uint64_t> cgroupRoom(std::string_view memoryMax, std::string_view memoryCurrent,
                                        std::string_view memoryStat);

/// The same under one v1 group's memory.limit_in_bytes, less memory.usage_in_bytes and the
/// group's inactive file cache (memory.stat's total_inactive_file). v1 writes "no limit" as a
/// number near 2^63 bytes, which limits nothing.
std::optional<std::uint64_t> cgroupV1Room(std::string_view limitInBytes,
                                          std::string_view usageInBytes,
                                          std::string_view memoryStat);

}  // namespace zonetrial::platform
