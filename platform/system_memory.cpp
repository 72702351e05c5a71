#include "platform/system_memory.h"

#include <sys/sysinfo.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace platform {

namespace {

// A limit file's number; nullopt for "max", a missing file or anything else.
std::optional<std::uint64_t> ReadLimit(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The smallest limit named file in the folder of group under root and in
// every folder above it.
std::optional<std::uint64_t> SmallestLimitUpFrom(const std::string& root, std::string group,
                                                 const std::string& file) {
  std::optional<std::uint64_t> smallest;
  while (true) {
    if (std::optional<std::uint64_t> limit = ReadLimit(root + group + "/" + file)) {
      smallest = std::min(smallest.value_or(*limit), *limit);
    }
    if (group.empty() || group == "/") break;
    group.erase(group.rfind('/'));
  }
  return smallest;
}

// Where a cgroup hierarchy is mounted: the mount point, and the group
// that appears there (a container sees its own group as the root).
struct Hierarchy {
  std::string mount_point;
  std::string mounted_group;
};

// The cgroup version 2 hierarchy (v2) and the version 1 memory hierarchy
// (v1) from /proc/self/mountinfo: "id parent dev root mount-point options
// ... - type source super-options".
void FindHierarchies(std::optional<Hierarchy>& v2, std::optional<Hierarchy>& v1) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, field;
    fields >> id >> parent >> device >> root >> mount_point;
    while (fields >> field && field != "-") {
    }
    std::string type, source, options;
    fields >> type >> source >> options;
    if (type == "cgroup2" && !v2) v2 = Hierarchy{mount_point, root};
    if (type == "cgroup" && !v1 && ("," + options + ",").find(",memory,") != std::string::npos) {
      v1 = Hierarchy{mount_point, root};
    }
  }
}

// The folder of group in hierarchy, or nullopt when it is not mounted there.
std::optional<std::string> GroupFolder(const Hierarchy& hierarchy, const std::string& group) {
  if (hierarchy.mounted_group == "/") return hierarchy.mount_point + (group == "/" ? "" : group);
  if (group.rfind(hierarchy.mounted_group, 0) != 0) return std::nullopt;
  return hierarchy.mount_point + group.substr(hierarchy.mounted_group.size());
}

}  // namespace

std::uint64_t ProcessMemoryBytes() {
  struct sysinfo info {};
  std::uint64_t bytes = 0;
  if (sysinfo(&info) == 0) bytes = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
  std::optional<Hierarchy> v2;
  std::optional<Hierarchy> v1;
  FindHierarchies(v2, v1);
  // Lines of /proc/self/cgroup: "0::/group" (version 2) or "N:memory:/group" (version 1).
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    std::optional<std::uint64_t> limit;
    std::optional<std::string> folder;
    if (line.rfind("0::", 0) == 0 && v2) {
      folder = GroupFolder(*v2, line.substr(3));
      if (folder) limit = SmallestLimitUpFrom(v2->mount_point, folder->substr(v2->mount_point.size()), "memory.max");
    } else if (const std::size_t at = line.find(":memory:"); at != std::string::npos && v1) {
      folder = GroupFolder(*v1, line.substr(at + 8));
      if (folder) {
        limit = SmallestLimitUpFrom(v1->mount_point, folder->substr(v1->mount_point.size()), "memory.limit_in_bytes");
      }
    }
    if (limit && *limit > 0) bytes = bytes == 0 ? *limit : std::min(bytes, *limit);
  }
  return bytes;
}

}  // namespace platform
