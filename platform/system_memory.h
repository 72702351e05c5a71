#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The memory this process may use, in bytes: the machine's RAM (sysinfo),
// or the cgroup limit of CgroupMemoryLimit below when that is lower. 0 only
// when sysinfo fails and no cgroup limit can be read. Never throws: a limit
// that cannot be found or read leaves the machine's RAM.
std::uint64_t ProcessMemoryBytes() noexcept;

// The smallest memory limit set on the process's cgroups, or nullopt when
// none is set or none can be read. mountinfo and cgroup are the texts of
// /proc/self/mountinfo and /proc/self/cgroup; every file is read at root
// followed by its path ("" for this machine's file system, a folder holding
// a tree of the same shape in tests).
//
// Each group of cgroup ("0::/group" for version 2, "N:...memory...:/group"
// for version 1) is looked for in every mount of its hierarchy (cgroup2, or
// cgroup with the memory option) whose root is the group itself or a group
// above it, path component by path component. In each such mount the
// group's own limit and the limits of every group above it up to the mount
// point count: memory.max (version 2) or memory.limit_in_bytes (version 1),
// a decimal number of bytes. "max", 0, a missing or unreadable file and any
// other text set no limit. Never throws.
std::optional<std::uint64_t> CgroupMemoryLimit(std::string_view mountinfo, std::string_view cgroup,
                                               const std::string& root) noexcept;

}  // namespace platform
