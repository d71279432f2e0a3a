// Properties of the readers of a process's memory limits over any text: /proc/self/mountinfo,
// /proc/self/cgroup, a group's limit, use and memory.stat, and /proc/self/statm. The input is
// those texts in that order, split at NUL bytes, which the kernel never writes in them.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memoryRoom.h"

namespace zonetrial::fuzz {

/// The kernel's blanks in these files; lines end at '\n'.
inline bool isKernelBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline std::vector<std::string_view> blankSeparated(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    if (isKernelBlank(line[i])) {
      ++i;
      continue;
    }
    std::size_t start = i;
    while (i < line.size() && !isKernelBlank(line[i])) ++i;
    fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

inline std::vector<std::string_view> splitAt(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

inline std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines = splitAt(text, '\n');
  if (lines.back().empty()) lines.pop_back();  // no line after the last newline
  return lines;
}

inline bool listHas(std::string_view commaList, std::string_view item) {
  for (std::string_view part : splitAt(commaList, ',')) {
    if (part == item) return true;
  }
  return false;
}

/// A decimal number with blanks around it and nothing else, that fits in 64 bits.
inline std::optional<std::uint64_t> kernelNumber(std::string_view text) {
  while (!text.empty() && isKernelBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isKernelBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

/// mountinfo's escapes: a backslash and three octal digits stand for one byte.
inline std::string mountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      bool octal = true;
      unsigned value = 0;
      for (char c : digits) {
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + static_cast<unsigned>(c - '0');
      }
      if (octal) {
        out += static_cast<char>(value & 0xff);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

/// The first mount of the hierarchy: "ID parent dev root point options [optional...] - type
/// source super-options", the separator being the first "-" from the sixth field on.
inline std::optional<platform::cgroupMount> expectedMount(std::string_view mountinfo,
                                                          platform::cgroupHierarchy hierarchy) {
  for (std::string_view line : linesOf(mountinfo)) {
    std::vector<std::string_view> fields = blankSeparated(line);
    std::size_t dash = 5;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash >= fields.size()) continue;
    auto after = [&](std::size_t n) {
      return dash + n < fields.size() ? fields[dash + n] : std::string_view();
    };
    bool wanted = hierarchy == platform::cgroupHierarchy::unified
                      ? after(1) == "cgroup2"
                      : after(1) == "cgroup" && listHas(after(3), "memory");
    if (wanted) return platform::cgroupMount{mountField(fields[4]), mountField(fields[3])};
  }
  return std::nullopt;
}

/// The group path of the hierarchy's first line in /proc/self/cgroup ("ID:controllers:path").
inline std::optional<std::string_view> expectedGroup(std::string_view procSelfCgroup,
                                                     platform::cgroupHierarchy hierarchy) {
  for (std::string_view line : linesOf(procSelfCgroup)) {
    std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    bool mine = hierarchy == platform::cgroupHierarchy::unified
                    ? line.substr(0, first) == "0" && controllers.empty()
                    : listHas(controllers, "memory");
    if (mine) return line.substr(second + 1);
  }
  return std::nullopt;
}

inline std::string_view noTrailingSlash(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

/// The part of `path` above its last name: the name and the slashes before it dropped.
inline std::string_view aboveLastName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 0 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

/// Empty when the directories are those of the group and its parents up to the mount's root.
inline std::string checkDirectories(std::string_view procSelfCgroup,
                                    const platform::cgroupMount& mount,
                                    platform::cgroupHierarchy hierarchy) {
  const std::vector<std::string> got =
      platform::cgroupDirectories(procSelfCgroup, mount, hierarchy);
  std::optional<std::string_view> group = expectedGroup(procSelfCgroup, hierarchy);
  std::string_view path = group ? noTrailingSlash(*group) : std::string_view();
  // A group outside the process's view (a ".." in it) or no absolute path: no directories.
  if (!group || path.empty() || path.front() != '/' || path.find("/..") != std::string::npos) {
    return got.empty() ? std::string() : "directories for a group that has none";
  }
  if (got.empty()) return "no directories for group " + std::string(path);
  // Relative to the mount's root when the group lies under it, else to the hierarchy's top.
  std::string_view root = noTrailingSlash(mount.root);
  bool under = !root.empty() && root != "/" && path.starts_with(root) &&
               (path.size() == root.size() || path[root.size()] == '/');
  std::string_view below = under ? path.substr(root.size()) : path == "/" ? "" : path;
  if (got.front() != mount.point + std::string(below))
    return "own group's directory " + got.front();
  // Each next one is its parent, one name less, down to the mount point; none twice.
  std::size_t names = 0;
  for (std::size_t i = 0; i < below.size(); ++i)
    names += below[i] != '/' && (i == 0 || below[i - 1] == '/');
  if (got.size() != names + 1) return "not one directory a level: " + std::to_string(got.size());
  for (std::size_t i = 0; i + 1 < got.size(); ++i) {
    std::string_view above = aboveLastName(std::string_view(got[i]).substr(mount.point.size()));
    if (got[i + 1] != mount.point + std::string(above)) return "not the parent: " + got[i + 1];
  }
  return {};
}

/// The limit less the use, the first line named `key` in memory.stat counting as free.
inline std::optional<std::uint64_t> expectedRoom(std::optional<std::uint64_t> limit,
                                                 std::string_view usage, std::string_view stat,
                                                 std::string_view key) {
  std::optional<std::uint64_t> used = kernelNumber(usage);
  if (!limit || !used) return std::nullopt;
  std::uint64_t reclaimable = 0;
  for (std::string_view line : linesOf(stat)) {
    std::vector<std::string_view> fields = blankSeparated(line);
    if (fields.empty() || fields[0] != key) continue;
    reclaimable = fields.size() > 1 ? kernelNumber(fields[1]).value_or(0) : 0;
    break;
  }
  std::uint64_t held = *used > reclaimable ? *used - reclaimable : 0;
  return *limit > held ? *limit - held : 0;
}

inline std::string shown(std::optional<std::uint64_t> value) {
  return value ? std::to_string(*value) : std::string("none");
}

/// Empty when every property holds, otherwise what broke.
inline std::string checkCgroup(std::span<const std::uint8_t> data) {
  const std::string input(data.begin(), data.end());
  std::vector<std::string_view> texts = splitAt(input, '\0');
  texts.resize(6);
  const std::string_view mountinfo = texts[0], groups = texts[1], limit = texts[2],
                         usage = texts[3], stat = texts[4], statm = texts[5];

  using platform::cgroupHierarchy;
  for (cgroupHierarchy hierarchy : {cgroupHierarchy::unified, cgroupHierarchy::memoryV1}) {
    const std::string name = hierarchy == cgroupHierarchy::unified ? "v2: " : "v1: ";
    std::optional<platform::cgroupMount> mount = platform::findCgroupMount(mountinfo, hierarchy);
    std::optional<platform::cgroupMount> want = expectedMount(mountinfo, hierarchy);
    if (mount != want) {
      return name + "mount " + (mount ? mount->point + " of " + mount->root : "none") + ", want " +
             (want ? want->point + " of " + want->root : "none");
    }
    // Under the mount found, and under mounts that show the group's top-level group or the
    // group itself, one with a point that ends in a slash.
    std::string_view path = expectedGroup(groups, hierarchy).value_or("");
    std::string_view top = path.substr(0, path.find('/', 1));
    for (const platform::cgroupMount& under :
         {mount.value_or(platform::cgroupMount{"/sys/fs/cgroup"}),
          platform::cgroupMount{"/c/", std::string(top)},
          platform::cgroupMount{"/m", std::string(path)}}) {
      if (std::string broken = checkDirectories(groups, under, hierarchy); !broken.empty()) {
        return name + broken;
      }
    }
  }

  std::optional<std::uint64_t> v2 = platform::cgroupRoom(limit, usage, stat);
  std::optional<std::uint64_t> v2Want =
      expectedRoom(kernelNumber(limit), usage, stat, "inactive_file");
  if (v2 != v2Want) return "v2 room " + shown(v2) + ", want " + shown(v2Want);
  // v1's "no limit" is a huge number. Decided on a plain value: GCC's -O2 took a reset optional
  // for one read uninitialised (-Wmaybe-uninitialized).
  const std::optional<std::uint64_t> limitNumber = kernelNumber(limit);
  const bool v1Unlimited = limitNumber.value_or(0) >= std::uint64_t{1} << 62;
  std::optional<std::uint64_t> v1 = platform::cgroupV1Room(limit, usage, stat);
  std::optional<std::uint64_t> v1Want =
      expectedRoom(v1Unlimited ? std::nullopt : limitNumber, usage, stat, "total_inactive_file");
  if (v1 != v1Want) return "v1 room " + shown(v1) + ", want " + shown(v1Want);
  if (v2 && *v2 > *kernelNumber(limit)) return "room above the limit";

  std::optional<platform::statmPages> pages = platform::parseStatm(statm);
  std::vector<std::string_view> sizes = blankSeparated(statm);
  bool readable = sizes.size() >= 6;
  for (std::size_t i = 0; readable && i < 6; ++i) readable = kernelNumber(sizes[i]).has_value();
  if (pages.has_value() != readable)
    return "statm read as " + std::string(pages ? "" : "un") + "readable";
  if (pages && (pages->size != *kernelNumber(sizes[0]) || pages->data != *kernelNumber(sizes[5]))) {
    return "statm sizes differ";
  }
  return {};
}

}  // namespace zonetrial::fuzz
