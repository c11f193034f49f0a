/*
 * Tests both forms of CgroupCpuLimit against cgroup files written into a temporary directory: one
 * reads the quota of a single directory, the other follows the cgroups that a
 * /proc/self/cgroup-style membership text names under a mount root. The expected counts show quota
 * divided by period and rounded up to whole processors. A missing, malformed or unlimited quota,
 * or a zero period, gives nullopt.
 */
#include "core/kernels/cpu_quota.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace qwen3_asr {
namespace {

namespace fs = std::filesystem;

struct File {
  std::string name;
  std::string text;
};

// Writes the files into `folder` of the temporary directory (created even when empty).
void WriteFiles(const test_support::TempDir& dir, const std::string& folder,
                const std::vector<File>& files) {
  // The folder is created before any file, so the "missing" case tests a directory without quota
  // files rather than an absent directory.
  fs::create_directories(dir.path() / folder);
  for (const auto& f : files) dir.Write(folder + "/" + f.name, f.text);
}

TEST(CgroupCpuLimit, ReadsTheQuotaOfOneDirectory) {
  const struct {
    std::string name;
    std::vector<File> files;
    std::optional<int> processors;
  } cases[] = {
      {"v2 without quota", {{"cpu.max", "max 100000\n"}}, std::nullopt},
      {"v2 two processors", {{"cpu.max", "200000 100000\n"}}, 2},
      {"v2 one and a half, rounded up", {{"cpu.max", "150000 100000\n"}}, 2},
      {"v2 a tenth", {{"cpu.max", "10000 100000"}}, 1},
      {"v2 garbage", {{"cpu.max", "lots 100000\n"}}, std::nullopt},
      {"v2 one word", {{"cpu.max", "200000\n"}}, std::nullopt},
      {"v2 zero period", {{"cpu.max", "200000 0\n"}}, std::nullopt},
      {"v2 empty", {{"cpu.max", ""}}, std::nullopt},
      {"v2 wins over v1",
       {{"cpu.max", "300000 100000\n"},
        {"cpu.cfs_quota_us", "100000\n"},
        {"cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 without quota",
       {{"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 four processors",
       {{"cpu.cfs_quota_us", "400000\n"}, {"cpu.cfs_period_us", "100000\n"}},
       4},
      {"v1 two and a half",
       {{"cpu.cfs_quota_us", "125000\n"}, {"cpu.cfs_period_us", "50000\n"}},
       3},
      {"v1 garbage",
       {{"cpu.cfs_quota_us", "12x\n"}, {"cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 without its period", {{"cpu.cfs_quota_us", "200000\n"}}, std::nullopt},
      {"missing", {}, std::nullopt},
  };
  test_support::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    // Each case gets its own numbered folder, so the cpu.max of a v2 case cannot leak into a later
    // v1 case.
    const std::string folder = std::to_string(index++);
    WriteFiles(dir, folder, c.files);
    // For example, "v1 two and a half" reads 125000 / 50000 = 2.5, rounded up to 3.
    EXPECT_EQ(CgroupCpuLimit(dir.path() / folder), c.processors) << c.name;
  }
  // A directory that does not exist gives nullopt.
  EXPECT_EQ(CgroupCpuLimit(dir.path() / "absent"), std::nullopt);
  // A folder where the file should be is unreadable, not a quota.
  fs::create_directories(dir.path() / "folder" / "cpu.max");
  EXPECT_EQ(CgroupCpuLimit(dir.path() / "folder"), std::nullopt);
}

// The process's cgroups as /proc/self/cgroup names them, under a written mount root: the
// smallest quota along each path counts, a parent's included.
TEST(CgroupCpuLimit, TakesTheSmallestQuotaAlongTheProcessCgroups) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  // The v2 tree has a 3-processor quota on app and none on app/worker, so worker is held to its
  // parent's 3.
  WriteFiles(dir, "app", {{"cpu.max", "300000 100000\n"}});
  WriteFiles(dir, "app/worker", {{"cpu.max", "max 100000\n"}});
  // The v1 files sit under a folder named after the controller list, "cpu,cpuacct", as the
  // membership lines name it; job allows 2 processors and step is unlimited.
  WriteFiles(dir, "cpu,cpuacct/job",
             {{"cpu.cfs_quota_us", "200000\n"}, {"cpu.cfs_period_us", "100000\n"}});
  WriteFiles(dir, "cpu,cpuacct/job/step",
             {{"cpu.cfs_quota_us", "-1\n"}, {"cpu.cfs_period_us", "100000\n"}});
  const struct {
    std::string name;
    std::string membership;
    std::optional<int> processors;
  } cases[] = {
      {"v2, limited by the parent", "0::/app/worker\n", 3},
      {"v2, no quota anywhere", "0::/other\n", std::nullopt},
      {"v1 cpu controller", "4:memory:/app\n3:cpu,cpuacct:/job/step\n0::/\n", 2},
      {"v1 other controllers only", "4:memory:/job\n", std::nullopt},
      {"both, the smaller", "3:cpu,cpuacct:/job\n0::/app\n", 2},
      {"garbage lines", "nonsense\n\n::\n", std::nullopt},
  };
  // In "both, the smaller", v1's job gives 2 and v2's app gives 3, so 2 wins.
  for (const auto& c : cases) EXPECT_EQ(CgroupCpuLimit(c.membership, root), c.processors) << c.name;

  // Inside a container the mount root is the container's own cgroup, whatever path the host
  // gives it.
  WriteFiles(dir, ".", {{"cpu.max", "100000 100000\n"}});
  // No docker/0123abcd folder is written, so only the root's own 1-processor quota can give this
  // result.
  EXPECT_EQ(CgroupCpuLimit("0::/docker/0123abcd\n", root), 1);
}

}  // namespace
}  // namespace qwen3_asr
