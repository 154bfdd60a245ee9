// What a run needs of the machine: the memory the process can get, read from
// a made-up /proc and /sys tree (cgroup v2 and v1, limits on a parent group,
// reclaimable file cache), the verdict for a recording of a given length, and
// the free-space verdict for the result files.
#include "runLimits.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "runUtil.h"

using runUtil::scratchDir;
using runUtil::writeFile;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& root, const std::string& rel, const std::string& text) {
  fs::create_directories((root / rel).parent_path());
  writeFile(root / rel, text);
}

const std::string meminfo =
    "MemTotal:       24000000 kB\nMemFree:         1000000 kB\nMemAvailable:   20000000 kB\n";

TEST(MemoryRoom, MachineAndControlGroups) {
  struct {
    const char* name;
    std::string cgroup;  // /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;
    std::uint64_t want;
  } cases[] = {
      {"no group limit", "0::/\n", {{"sys/fs/cgroup/memory.max", "max\n"}}, 20480000000ull},
      {"v2 limit less usage and less reclaimable cache", "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "4000000000\n"},
        {"sys/fs/cgroup/a/b/memory.current", "1500000000\n"},
        {"sys/fs/cgroup/a/b/memory.stat", "anon 1\ninactive_file 500000000\n"}},
       3000000000ull},
      {"v2 parent group's limit is lower", "0::/a/b\n",
       {{"sys/fs/cgroup/a/b/memory.max", "max\n"},
        {"sys/fs/cgroup/a/memory.max", "2000000000\n"},
        {"sys/fs/cgroup/a/memory.current", "500000000\n"}},
       1500000000ull},
      {"v1 memory controller", "4:memory:/job\n1:cpu:/\n",
       {{"sys/fs/cgroup/memory/job/memory.limit_in_bytes", "1000000000\n"},
        {"sys/fs/cgroup/memory/job/memory.usage_in_bytes", "300000000\n"},
        {"sys/fs/cgroup/memory/job/memory.stat", "cache 9\ntotal_inactive_file 100000000\n"}},
       800000000ull},
      {"v1 unlimited group", "4:memory:/\n",
       {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
        {"sys/fs/cgroup/memory/memory.usage_in_bytes", "1543221248\n"}},
       20480000000ull},
      {"usage above the limit", "0::/x\n",
       {{"sys/fs/cgroup/x/memory.max", "100\n"}, {"sys/fs/cgroup/x/memory.current", "200\n"}},
       0},
  };
  for (const auto& c : cases) {
    scratchDir root;
    put(root.path, "proc/meminfo", meminfo);
    put(root.path, "proc/self/cgroup", c.cgroup);
    for (const auto& f : c.files) put(root.path, f.first, f.second);
    const memoryRoom room = readMemoryRoom(root.path.string());
    EXPECT_EQ(room.machine, 20480000000ull) << c.name;
    EXPECT_EQ(room.address, UINT64_MAX) << c.name;  // only read for the real root
    EXPECT_EQ(room.smallest(), c.want) << c.name;
  }
  // Nothing readable: no limit known.
  scratchDir empty;
  EXPECT_EQ(readMemoryRoom(empty.path.string()).smallest(), UINT64_MAX);
  // The real machine gives some figure.
  EXPECT_GT(readMemoryRoom().smallest(), 0u);
}

TEST(MemoryVerdict, LengthNeedAndRoomInOneLine) {
  memoryRoom room;
  room.machine = 24000000000ull;
  // The estimate grows linearly with the length.
  // A minute needs about half a gigabyte (measured: 0.54 GB).
  const std::uint64_t oneMinute = estimatedPeakBytes(1200000);
  EXPECT_GT(oneMinute, 540000000ull);
  EXPECT_LT(oneMinute, 1500000000ull);
  EXPECT_NEAR(static_cast<double>(estimatedPeakBytes(12000000) - estimatedPeakBytes(0)),
              10.0 * static_cast<double>(oneMinute - estimatedPeakBytes(0)), 1e3);
  EXPECT_EQ(memoryVerdict(12000000, 20000, room), "");
  const std::string v = memoryVerdict(120000000, 20000, room);
  EXPECT_EQ(v, "a 100.0-minute input needs about " + humanBytes(estimatedPeakBytes(120000000)) +
                   " of memory, and 24.00 GB are available");
}

TEST(DiskVerdict, FilesOfOneFileSystemAddUp) {
  scratchDir dir;
  fs::create_directory(dir / "sub");
  const std::uint64_t free = freeBytes(dir.path.string());
  ASSERT_NE(free, UINT64_MAX);
  const std::string a = (dir / "a.dat").string(), b = (dir / "sub" / "b.dat").string();
  EXPECT_EQ(diskVerdict({{a, 1000}, {b, 1000}}), "");
  // Each fits alone, both together do not (with room to spare for other
  // programs writing to the same disk meanwhile).
  const std::uint64_t part = free / 10 * 6;
  EXPECT_EQ(diskVerdict({{a, part}}), "");
  const std::string v = diskVerdict({{a, part}, {b, part}});
  EXPECT_EQ(v.rfind("the result files need ", 0), 0u) << v;
  EXPECT_NE(v.find(" in folder " + dir.path.string() + ", which has "), std::string::npos) << v;
  // A missing folder is left to the writer, which names it.
  EXPECT_EQ(diskVerdict({{(dir / "none" / "c.dat").string(), UINT64_MAX / 2}}), "");
}

TEST(HumanBytes, Units) {
  EXPECT_EQ(humanBytes(512), "512 bytes");
  EXPECT_EQ(humanBytes(4096), "4 kB");
  EXPECT_EQ(humanBytes(950000000), "950 MB");
  EXPECT_EQ(humanBytes(4123456789ull), "4.12 GB");
}

}  // namespace
