/*
 * Finds how many processors the CPU quotas of this process's cgroups allow. The membership text is
 * split into lines of hierarchy, controllers and path; each line for the v2 hierarchy or a v1 cpu
 * controller leads to a directory under the mount root, and LimitAlong walks from there down the
 * path, reading each directory's quota files through CgroupCpuLimit and keeping the smallest
 * answer. Absent, unreadable or unlimited quotas yield nothing and never lower the result.
 */
#include "core/kernels/cpu_quota.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace qwen3_asr {

namespace {

namespace fs = std::filesystem;

// The whole of a small file, or nothing when it cannot be read as a regular file.
std::optional<std::string> ReadSmallFile(const fs::path& path) {
  std::error_code error;
  // The error_code overload keeps a missing or inaccessible path from throwing; directories and
  // devices are refused as well.
  if (!fs::is_regular_file(path, error)) return std::nullopt;
  std::ifstream in(path);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A whole decimal integer word, or nothing.
std::optional<long long> ReadInteger(const std::string& word) {
  if (word.empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const long long value = std::stoll(word, &used);
    // Trailing characters reject the word: "12x" parses 12 with used 2, so it yields nothing.
    if (used != word.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<int> Processors(long long quota, long long period) {
  // A v1 quota of -1 (no limit) or a zero period yields nothing.
  if (quota <= 0 || period <= 0) return std::nullopt;
  // Rounded up so a fractional quota still counts a whole processor: 150000 over 100000 gives
  // (150000 + 99999) / 100000 = 2.
  const long long rounded_up = (quota + period - 1) / period;
  return static_cast<int>(std::clamp<long long>(rounded_up, 1, 1 << 20));
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

std::optional<int> Smaller(std::optional<int> a, std::optional<int> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest limit of `relative` under `base` and of each of its ancestors up to `base`.
std::optional<int> LimitAlong(const fs::path& base, const fs::path& relative) {
  std::optional<int> limit = CgroupCpuLimit(base);
  fs::path directory = base;
  for (const auto& part : relative) {
    // The leading "/" of an absolute path is skipped, so "/a/b" visits base, base/a and base/a/b;
    // "." and ".." are ignored so the walk stays under base.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    directory /= part;
    limit = Smaller(limit, CgroupCpuLimit(directory));
  }
  return limit;
}

}  // namespace

std::optional<int> CgroupCpuLimit(const fs::path& directory) {
  if (const auto text = ReadSmallFile(directory / "cpu.max")) {
    const auto words = Words(*text);
    // Any shape other than two words, or a first word "max", means no quota.
    if (words.size() != 2 || words[0] == "max") return std::nullopt;
    const auto quota = ReadInteger(words[0]);
    const auto period = ReadInteger(words[1]);
    if (!quota || !period) return std::nullopt;
    return Processors(*quota, *period);
  }
  const auto quota_text = ReadSmallFile(directory / "cpu.cfs_quota_us");
  const auto period_text = ReadSmallFile(directory / "cpu.cfs_period_us");
  // When cpu.max exists its answer is final, even when it is nothing; the v1 files are read only
  // when it is absent.
  if (!quota_text || !period_text) return std::nullopt;
  const auto quota_words = Words(*quota_text);
  const auto period_words = Words(*period_text);
  if (quota_words.size() != 1 || period_words.size() != 1) return std::nullopt;
  const auto quota = ReadInteger(quota_words[0]);
  const auto period = ReadInteger(period_words[0]);
  if (!quota || !period) return std::nullopt;
  return Processors(*quota, *period);
}

std::optional<int> CgroupCpuLimit(const std::string& membership, const fs::path& mount_root) {
  std::optional<int> limit;
  std::istringstream lines(membership);
  for (std::string line; std::getline(lines, line);) {
    // "<hierarchy>:<controllers>:<path>"; the path may itself hold colons.
    const auto first = line.find(':');
    const auto second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string hierarchy = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const fs::path relative = line.substr(second + 1);
    // "0::/path" is the v2 line, whose cgroups sit directly under the mount root.
    if (hierarchy == "0" && controllers.empty()) {
      limit = Smaller(limit, LimitAlong(mount_root, relative));
      continue;
    }
    std::istringstream names(controllers);
    bool cpu = false;
    for (std::string name; std::getline(names, name, ',');) cpu = cpu || name == "cpu";
    if (!cpu) continue;
    // The folder named after the whole controller list ("cpu,cpuacct") is tried before plain
    // "cpu"; only the first that exists is walked.
    for (const fs::path& folder : {fs::path(controllers), fs::path("cpu")}) {
      std::error_code error;
      if (fs::is_directory(mount_root / folder, error)) {
        limit = Smaller(limit, LimitAlong(mount_root / folder, relative));
        break;
      }
    }
  }
  return limit;
}

std::optional<int> ProcessCpuLimit() {
  const auto membership = ReadSmallFile("/proc/self/cgroup");
  if (!membership) return std::nullopt;
  return CgroupCpuLimit(*membership, "/sys/fs/cgroup");
}

}  // namespace qwen3_asr
