#include "platform/system_memory.h"

#include <fcntl.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <vector>

namespace platform {

namespace {

using Components = std::vector<std::string_view>;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A path's components; nullopt for a relative path or one that climbs ("."
// or ".."), as a group outside a cgroup namespace's root appears.
std::optional<Components> PathComponents(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  Components components;
  for (std::string_view part : Split(path.substr(1), '/')) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    components.push_back(part);
  }
  return components;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string Unescape(std::string_view field) {
  std::string text;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string_view digits = field.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        text.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    text.push_back(field[i]);
  }
  return text;
}

enum class Version { kV1, kV2 };

// A mount of a cgroup hierarchy: where it is, and the group that appears
// there (a container sees its own group as the root).
struct Hierarchy {
  Version version;
  std::string mount_point;
  std::string mounted_group;
};

// The cgroup2 mounts and the version 1 memory mounts of mountinfo: lines
// "id parent dev root mount-point options [optional fields] - type source
// super-options".
std::vector<Hierarchy> CgroupMounts(std::string_view mountinfo) {
  std::vector<Hierarchy> mounts;
  for (std::string_view line : Split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = Split(line, ' ');
    if (fields.size() < 10) continue;
    const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    if (std::distance(separator, fields.end()) < 4) continue;
    const std::string_view type = separator[1];
    const std::vector<std::string_view> options = Split(separator[3], ',');
    const bool memory = std::find(options.begin(), options.end(), "memory") != options.end();
    if (type == "cgroup2") mounts.push_back({Version::kV2, Unescape(fields[4]), Unescape(fields[3])});
    if (type == "cgroup" && memory) mounts.push_back({Version::kV1, Unescape(fields[4]), Unescape(fields[3])});
  }
  return mounts;
}

// A limit file's number; nullopt for "max", 0, a missing or unreadable
// file, or any other text.
std::optional<std::uint64_t> ReadLimit(const std::string& path) {
  // Non-blocking: nothing in a cgroup file system blocks, but a FIFO put
  // in its place would.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buffer[64];
  std::size_t size = 0;
  bool failed = false;
  while (size < sizeof buffer) {
    const ssize_t n = read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    failed = n < 0;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  close(fd);
  // A limit is a number of at most 20 digits: a full buffer is something else.
  if (failed || size == sizeof buffer) return std::nullopt;
  std::string_view text(buffer, size);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// The smallest limit that mount shows for group: the group's own and every
// one above it up to the mount point. nullopt when the group is not below
// the mount's root, or no limit is read.
std::optional<std::uint64_t> SmallestLimitInMount(const Hierarchy& mount, const Components& group,
                                                  const std::string& root) {
  const std::optional<Components> mounted = PathComponents(mount.mounted_group);
  if (!mounted || mounted->size() > group.size() || !std::equal(mounted->begin(), mounted->end(), group.begin())) {
    return std::nullopt;
  }
  const std::string_view file = mount.version == Version::kV2 ? "memory.max" : "memory.limit_in_bytes";
  std::optional<std::uint64_t> smallest;
  // From the group's own folder up to the mount point.
  for (std::size_t depth = group.size() + 1; depth-- > mounted->size();) {
    std::string path = root + mount.mount_point;
    for (std::size_t i = mounted->size(); i < depth; ++i) path.append("/").append(group[i]);
    path.append("/").append(file);
    if (const std::optional<std::uint64_t> limit = ReadLimit(path)) smallest = std::min(smallest.value_or(*limit), *limit);
  }
  return smallest;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace

std::optional<std::uint64_t> CgroupMemoryLimit(std::string_view mountinfo, std::string_view cgroup,
                                               const std::string& root) noexcept {
  try {
    const std::vector<Hierarchy> mounts = CgroupMounts(mountinfo);
    std::optional<std::uint64_t> smallest;
    // Lines "hierarchy-id:controllers:/group"; a group may hold colons.
    for (std::string_view line : Split(cgroup, '\n')) {
      const std::size_t first = line.find(':');
      const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
      if (second == std::string_view::npos) continue;
      const std::string_view id = line.substr(0, first);
      const std::vector<std::string_view> controllers = Split(line.substr(first + 1, second - first - 1), ',');
      const bool v2 = id == "0" && line.substr(first + 1, second - first - 1).empty();
      const bool v1 = std::find(controllers.begin(), controllers.end(), "memory") != controllers.end();
      const std::optional<Components> group = PathComponents(line.substr(second + 1));
      if ((!v2 && !v1) || !group) continue;
      for (const Hierarchy& mount : mounts) {
        if (mount.version != (v2 ? Version::kV2 : Version::kV1)) continue;
        if (const std::optional<std::uint64_t> limit = SmallestLimitInMount(mount, *group, root)) {
          smallest = std::min(smallest.value_or(*limit), *limit);
        }
      }
    }
    return smallest;
  } catch (...) {
    // Out of memory, most likely: no limit is known.
    return std::nullopt;
  }
}

std::uint64_t ProcessMemoryBytes() noexcept {
  struct sysinfo info {};
  std::uint64_t bytes = 0;
  if (sysinfo(&info) == 0) bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  std::optional<std::uint64_t> limit;
  try {
    limit = CgroupMemoryLimit(ReadWhole("/proc/self/mountinfo"), ReadWhole("/proc/self/cgroup"), "");
  } catch (...) {
    // The files could not be read whole: the machine's memory stands.
  }
  if (limit) bytes = bytes == 0 ? *limit : std::min(bytes, *limit);
  return bytes;
}

}  // namespace platform
