#pragma once

#include <cstdint>

namespace platform {

// The memory this process may use, in bytes: the machine's RAM, or less
// when the process's cgroup (version 2 memory.max of its group and every
// group above, or version 1 memory.limit_in_bytes) sets a lower limit.
std::uint64_t ProcessMemoryBytes();

}  // namespace platform
