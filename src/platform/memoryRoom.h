// How much memory the process may still take under its own limits, worked out from the texts
// the system gives about them. Kept apart from the reading so that the tests check the rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zonetrial::platform {

/// What is left under `limit` once `used` is taken; zero when the limit is reached already.
std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used);

/// Two sizes of /proc/self/statm, in pages: the whole address space, and data plus stack.
struct statmPages {
  std::uint64_t size = 0;
  std::uint64_t data = 0;
};
std::optional<statmPages> parseStatm(std::string_view text);

/// The cgroup v2 directories under `mount` whose limits apply to a process, from its
/// /proc/self/cgroup text ("0::/path"): its own group first, then each parent up to the
/// hierarchy's root. Empty without a v2 line, or with a path that leaves the hierarchy.
std::vector<std::string> cgroupDirectories(std::string_view procSelfCgroup, std::string_view mount);

/// Room under one cgroup's memory.max: the limit less memory.current, where the inactive file
/// cache (memory.stat's inactive_file) counts as free, since the kernel reclaims it first.
/// Nothing when the group has no limit ("max") or a number does not read.
std::optional<std::uint64_t> cgroupRoom(std::string_view memoryMax, std::string_view memoryCurrent,
                                        std::string_view memoryStat);

}  // namespace zonetrial::platform
