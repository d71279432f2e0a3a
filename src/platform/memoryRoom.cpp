#include "platform/memoryRoom.h"

#include <charconv>

namespace zonetrial::platform {
namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A whole decimal number, nothing else; nothing on overflow.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string_view nextField(std::string_view& text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !isSpace(text[end])) ++end;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

std::string_view nextLine(std::string_view& text) {
  std::size_t eol = text.find('\n');
  std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return line;
}

// The group's path when `line` ("hierarchy-ID:controllers:path") belongs to `hierarchy`.
std::optional<std::string_view> groupPath(std::string_view line, cgroupHierarchy hierarchy) {
  std::size_t first = line.find(':');
  std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view id = line.substr(0, first);
  std::string_view controllers = line.substr(first + 1, second - first - 1);
  std::string_view path = line.substr(second + 1);
  if (hierarchy == cgroupHierarchy::unified) {
    if (id == "0" && controllers.empty()) return path;
    return std::nullopt;
  }
  while (!controllers.empty()) {
    std::size_t comma = controllers.find(',');
    if (controllers.substr(0, comma) == "memory") return path;
    controllers.remove_prefix(comma == std::string_view::npos ? controllers.size() : comma + 1);
  }
  return std::nullopt;
}

// The limit less what the group uses, where the file cache the kernel reclaims first (the
// memory.stat line `reclaimableKey`) counts as free.
std::optional<std::uint64_t> roomInGroup(std::optional<std::uint64_t> limit, std::string_view usage,
                                         std::string_view memoryStat,
                                         std::string_view reclaimableKey) {
  std::optional<std::uint64_t> current = number(trimmed(usage));
  if (!limit || !current) return std::nullopt;
  std::uint64_t reclaimable = 0;
  while (!memoryStat.empty()) {
    std::string_view line = nextLine(memoryStat);
    if (nextField(line) != reclaimableKey) continue;
    reclaimable = number(nextField(line)).value_or(0);
    break;
  }
  return roomUnder(*limit, roomUnder(*current, reclaimable));
}

std::string_view withoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Whether `group` is `path` itself or one of the groups above it.
bool isGroupOrParent(std::string_view group, std::string_view path) {
  return path.starts_with(group) && (path.size() == group.size() || path[group.size()] == '/');
}

// A mountinfo field as written: a space, tab, newline or backslash in it stands as an octal
// escape ("\040").
std::string unescaped(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && field.size() - i > 3) {
      int value = 0;
      bool octal = true;
      for (std::size_t j = 1; j <= 3; ++j) {
        char c = field[i + j];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used) {
  return used < limit ? limit - used : 0;
}

std::uint64_t roomForNames(std::uint64_t available) {
  return roomUnder(available, runReserveBytes);
}

std::optional<statmPages> parseStatm(std::string_view text) {
  // size resident shared text lib data dt
  std::uint64_t fields[6] = {};
  for (std::uint64_t& field : fields) {
    std::optional<std::uint64_t> value = number(nextField(text));
    if (!value) return std::nullopt;
    field = *value;
  }
  return statmPages{fields[0], fields[5]};
}

std::optional<cgroupMount> findCgroupMount(std::string_view mountinfo, cgroupHierarchy hierarchy) {
  while (!mountinfo.empty()) {
    // ID parent major:minor root point options [optional fields] - type source super-options
    std::string_view line = nextLine(mountinfo);
    std::string_view fields[6];
    for (std::string_view& field : fields) field = nextField(line);
    std::string_view field = fields[5];
    while (!field.empty() && field != "-") field = nextField(line);
    if (field.empty()) continue;
    std::string_view type = nextField(line);
    nextField(line);  // the source
    std::string_view options = nextField(line);
    bool wanted = false;
    if (hierarchy == cgroupHierarchy::unified) {
      wanted = type == "cgroup2";
    } else if (type == "cgroup") {
      while (!options.empty() && !wanted) {
        std::size_t comma = options.find(',');
        wanted = options.substr(0, comma) == "memory";
        options.remove_prefix(comma == std::string_view::npos ? options.size() : comma + 1);
      }
    }
    if (wanted) return cgroupMount{unescaped(fields[4]), unescaped(fields[3])};
  }
  return std::nullopt;
}

std::vector<std::string> cgroupDirectories(std::string_view procSelfCgroup,
                                           const cgroupMount& mount, cgroupHierarchy hierarchy) {
  while (!procSelfCgroup.empty()) {
    std::optional<std::string_view> found = groupPath(nextLine(procSelfCgroup), hierarchy);
    if (!found) continue;
    std::string_view path = withoutTrailingSlashes(*found);
    // A group outside our view of the hierarchy shows as "/.."; its limits cannot be read.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) {
      return {};
    }
    // The mount shows the hierarchy from its root group down: the groups above it are out of
    // sight. A root that is not among the path's groups leaves the mount for the top.
    std::string_view root = withoutTrailingSlashes(mount.root);
    if (root.empty() || root == "/" || !isGroupOrParent(root, path)) root = "/";
    std::vector<std::string> directories;
    for (;;) {
      std::string_view below = path.substr(root == "/" ? 0 : root.size());
      directories.push_back(mount.point + (below == "/" ? std::string() : std::string(below)));
      if (path == root) break;
      // A doubled slash ("/a//b") names no group of its own: its parent is "/a".
      std::size_t slash = path.rfind('/');
      path = slash == 0 ? std::string_view("/") : withoutTrailingSlashes(path.substr(0, slash));
    }
    return directories;
  }
  return {};
}

std::optional<std::uint64_t> cgroupRoom(std::string_view memoryMax, std::string_view memoryCurrent,
                                        std::string_view memoryStat) {
  return roomInGroup(number(trimmed(memoryMax)), memoryCurrent, memoryStat, "inactive_file");
}

std::optional<std::uint64_t> cgroupV1Room(std::string_view limitInBytes,
                                          std::string_view usageInBytes,
                                          std::string_view memoryStat) {
  // No limit reads as the largest page count the kernel keeps, times the page size: 2^63 less
  // a page. No machine has a quarter of that.
  std::optional<std::uint64_t> limit = number(trimmed(limitInBytes));
  if (limit && *limit >= std::uint64_t{1} << 62) return std::nullopt;
  // usage_in_bytes counts the groups below too, and so does total_inactive_file.
  return roomInGroup(limit, usageInBytes, memoryStat, "total_inactive_file");
}

}  // namespace zonetrial::platform
