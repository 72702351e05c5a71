/*
 * Checks the cgroup memory limit lookup against hand-written mountinfo and cgroup texts, with the
 * limit files written beneath a temporary folder that the lookup is given as the root of every
 * path it reads. Each case builds a FakeTree, passes the two texts and the tree's root to
 * CgroupMemoryLimit, and compares the optional result; the tree is removed before the next case.
 * The cases show the smallest usable number on the path from the mount's root down to the
 * process's group winning, with max, malformed or unreadable files setting nothing and nullopt
 * when no level sets a limit.
 */
#include "platform/system_memory.h"

#include <sys/sysinfo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using platform::CgroupMemoryLimit;

constexpr std::uint64_t kGiB = 1ull << 30;

// A file's text in the fake tree; kFolder makes a folder in its place.
constexpr const char* kFolder = nullptr;

// The path is written as the lookup would see it on a real system and is joined to the temporary
// root by plain string concatenation, so it must begin with a slash.
struct LimitFile {
  std::string path;
  const char* text;
};

// A temporary folder holding the files of one case, removed afterwards.
class FakeTree {
 public:
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the created folder's
  // name; on failure the constructor throws and the case never reaches the lookup.
  explicit FakeTree(const std::vector<LimitFile>& files) {
    std::string pattern = (fs::temp_directory_path() / "quillmark-cgroup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    for (const LimitFile& file : files) {
      const fs::path path = root_ + file.path;
      // Parents are created first, so the list may name deep files such as a/b/c/memory.max in any
      // order.
      fs::create_directories(path.parent_path());
      if (file.text == kFolder) {
        fs::create_directories(path);
      } else {
        // The ofstream is a temporary, destroyed at the end of this statement, so the text is
        // flushed and the file closed before the lookup reads it; an empty text leaves an empty
        // file.
        std::ofstream(path) << file.text;
      }
    }
  }
  ~FakeTree() { fs::remove_all(root_); }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

constexpr const char* kV2RootMount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";
// Mount's root is /docker/abc: a group equal to it or below it loses that prefix before being
// joined to the mount point, so /docker/abc/worker reads /sys/fs/cgroup/worker.
constexpr const char* kV2ContainerMount =
    "612 600 0:26 /docker/abc /sys/fs/cgroup ro,nosuid master:9 - cgroup2 cgroup rw\n";

TEST(CgroupMemoryLimit, FindsTheSmallestLimitOfTheProcesssGroups) {
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string cgroup;
    std::vector<LimitFile> files;
    // nullopt where no level of the group's path gives a usable limit.
    std::optional<std::uint64_t> limit;
  };
  // An ext4 root and a proc mount that the lookup has to pass over before reaching the cgroup
  // line.
  const std::string other_mounts =
      "22 1 259:1 / / rw,relatime shared:1 - ext4 /dev/root rw\n"
      "24 22 0:5 / /proc rw,nosuid shared:12 - proc proc rw\n";
  // In smallest_limit_above the levels a, a/b and a/b/c hold 1 GiB, max and 4 GiB, so the result
  // is kGiB; in v1_memory only the memory controller's line of the cgroup text is followed, and
  // its group's 536870912 (512 MiB) is below the number in the v1 root's file.
  const Case cases[] = {
      {"v2_root_mount", other_mounts + kV2RootMount, "0::/user.slice/app.scope\n",
       {{"/sys/fs/cgroup/user.slice/app.scope/memory.max", "4294967296\n"}}, 4 * kGiB},
      // The container's own group is the mount's root.
      {"v2_container_mount", kV2ContainerMount, "0::/docker/abc\n",
       {{"/sys/fs/cgroup/memory.max", "2147483648\n"}}, 2 * kGiB},
      {"v2_container_mount_group_below", kV2ContainerMount, "0::/docker/abc/worker\n",
       {{"/sys/fs/cgroup/memory.max", "2147483648\n"}, {"/sys/fs/cgroup/worker/memory.max", "max\n"}}, 2 * kGiB},
      // A group whose name merely begins like the mount's root is not in it.
      {"group_sharing_a_prefix", kV2ContainerMount, "0::/docker/abcdef/x\n",
       {{"/sys/fs/cgroup/memory.max", "1073741824\n"}, {"/sys/fs/cgroupdef/x/memory.max", "1048576\n"}},
       std::nullopt},
      {"smallest_limit_above", kV2RootMount, "0::/a/b/c\n",
       {{"/sys/fs/cgroup/a/memory.max", "1073741824\n"},
        {"/sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"/sys/fs/cgroup/a/b/c/memory.max", "4294967296\n"}},
       kGiB},
      {"max_everywhere", kV2RootMount, "0::/a/b\n",
       {{"/sys/fs/cgroup/a/memory.max", "max\n"}, {"/sys/fs/cgroup/a/b/memory.max", "max\n"}}, std::nullopt},
      {"v1_memory", other_mounts + "35 25 0:30 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory\n",
       "12:cpu,cpuacct:/docker/xyz\n9:memory:/docker/xyz\n1:name=systemd:/docker/xyz\n",
       {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"/sys/fs/cgroup/memory/docker/xyz/memory.limit_in_bytes", "536870912\n"}},
       512ull << 20},
      // Version 1 files of another controller, and a v2 file in the v1
      // tree, set nothing.
      {"v1_only_memory_counts",
       "35 25 0:30 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
       "36 25 0:31 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "4:cpu:/g\n9:memory:/g\n",
       {{"/sys/fs/cgroup/cpu/g/memory.limit_in_bytes", "1048576\n"},
        {"/sys/fs/cgroup/memory/g/memory.max", "1048576\n"}},
       std::nullopt},
      {"garbage_at_every_level", kV2RootMount, "0::/a/b/c/d/e/f/g\n",
       {{"/sys/fs/cgroup/a/memory.max", "12abc\n"},
        {"/sys/fs/cgroup/a/b/memory.max", kFolder},  // unreadable
        {"/sys/fs/cgroup/a/b/c/memory.max", ""},
        {"/sys/fs/cgroup/a/b/c/d/memory.max", "-5\n"},
        {"/sys/fs/cgroup/a/b/c/d/e/memory.max", "0\n"},
        {"/sys/fs/cgroup/a/b/c/d/e/f/memory.max", "99999999999999999999999\n"},
        {"/sys/fs/cgroup/a/b/c/d/e/f/g/memory.max", "1073741824 1073741824\n"}},
       std::nullopt},
      {"garbage_below_a_limit", kV2RootMount, "0::/a/b\n",
       {{"/sys/fs/cgroup/a/memory.max", "1073741824\n"}, {"/sys/fs/cgroup/a/b/memory.max", "lots\n"}}, kGiB},
      {"missing_files", kV2RootMount, "0::/gone/away\n", {}, std::nullopt},
      {"no_cgroup_mount", other_mounts, "0::/a\n", {{"/sys/fs/cgroup/a/memory.max", "1048576\n"}}, std::nullopt},
      {"nothing_to_read", "", "", {}, std::nullopt},
      {"several_mounts_second_matches",
       "40 22 0:26 /docker/other /mnt/other rw - cgroup2 cgroup2 rw\n" + std::string(kV2RootMount),
       "0::/docker/abc\n",
       {{"/mnt/other/memory.max", "1048576\n"}, {"/sys/fs/cgroup/docker/abc/memory.max", "3221225472\n"}},
       3 * kGiB},
      {"several_v1_mounts_second_matches",
       "40 22 0:30 /docker/other /mnt/other rw - cgroup cgroup rw,memory\n"
       "41 22 0:30 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
       "9:memory:/docker/abc\n",
       {{"/mnt/other/memory.limit_in_bytes", "1048576\n"},
        {"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3221225472\n"}},
       3 * kGiB},
      // mountinfo writes a space in a path as \040.
      {"escaped_mount_point", "30 23 0:26 / /sys/fs/my\\040cgroup rw - cgroup2 cgroup2 rw\n", "0::/a\n",
       {{"/sys/fs/my cgroup/a/memory.max", "1073741824\n"}}, kGiB},
      // A group outside the namespace's root is shown with "..": not
      // looked for beside the mount.
      {"group_outside_the_namespace", kV2RootMount, "0::/../sibling\n",
       {{"/sys/fs/sibling/memory.max", "1048576\n"}}, std::nullopt},
      {"malformed_lines", "30 23 0:26\n- cgroup2\n\n30 23 0:26 / /sys/fs/cgroup rw -\n",
       "0:\n::\nmemory\n0::\n0::relative\n", {{"/sys/fs/cgroup/memory.max", "1048576\n"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop so each case sees only its own files.
    const FakeTree tree(c.files);
    EXPECT_EQ(CgroupMemoryLimit(c.mountinfo, c.cgroup, tree.root()), c.limit);
  }
}

TEST(ProcessMemoryBytes, IsAtMostTheMachinesMemory) {
  struct sysinfo info {};
  ASSERT_EQ(sysinfo(&info), 0);
  // sysinfo counts RAM in units of mem_unit bytes, so the bound below multiplies totalram by it,
  // in 64 bits.
  const std::uint64_t bytes = platform::ProcessMemoryBytes();
  EXPECT_GT(bytes, 0u);
  EXPECT_LE(bytes, static_cast<std::uint64_t>(info.totalram) * info.mem_unit);
}

}  // namespace
