#include "platform/memoryRoom.h"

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
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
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

}  // namespace

std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used) {
  return used < limit ? limit - used : 0;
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

std::vector<std::string> cgroupDirectories(std::string_view procSelfCgroup,
                                           std::string_view mount) {
  std::vector<std::string> directories;
  while (!procSelfCgroup.empty()) {
    std::size_t eol = procSelfCgroup.find('\n');
    std::string_view line = procSelfCgroup.substr(0, eol);
    procSelfCgroup.remove_prefix(eol == std::string_view::npos ? procSelfCgroup.size() : eol + 1);
    if (line.substr(0, 3) != "0::") continue;
    std::string_view path = line.substr(3);
    // A group outside our view of the hierarchy shows as "/.."; its limits cannot be read.
    if (path.empty() || path.front() != '/' || path.find("/..") != std::string_view::npos) {
      return {};
    }
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    for (;;) {
      directories.push_back(std::string(mount) + (path == "/" ? "" : std::string(path)));
      if (path == "/") break;
      std::size_t slash = path.rfind('/');
      path = slash == 0 ? std::string_view("/") : path.substr(0, slash);
    }
    return directories;
  }
  return directories;
}

std::optional<std::uint64_t> cgroupRoom(std::string_view memoryMax, std::string_view memoryCurrent,
                                        std::string_view memoryStat) {
  std::optional<std::uint64_t> limit = number(trimmed(memoryMax));
  std::optional<std::uint64_t> current = number(trimmed(memoryCurrent));
  if (!limit || !current) return std::nullopt;
  std::uint64_t reclaimable = 0;
  while (!memoryStat.empty()) {
    std::size_t eol = memoryStat.find('\n');
    std::string_view line = memoryStat.substr(0, eol);
    memoryStat.remove_prefix(eol == std::string_view::npos ? memoryStat.size() : eol + 1);
    if (nextField(line) != "inactive_file") continue;
    reclaimable = number(nextField(line)).value_or(0);
    break;
  }
  return roomUnder(*limit, roomUnder(*current, reclaimable));
}

}  // namespace zonetrial::platform
