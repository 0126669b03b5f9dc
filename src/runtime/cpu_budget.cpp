/*
 * Reduces the affinity mask, the tightest cgroup quota and an environment override to one thread
 * count. usable_cpus() gathers the inputs and cpu_budget() decides from its arguments alone. The
 * cgroup readers turn a missing file or unreadable text into an empty optional, which drops out of
 * the minimum instead of failing.
 */
#include "runtime/cpu_budget.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "base/text.hpp"

namespace quillmap {
namespace {

constexpr std::size_t kMaxOverride = 1024;

// A count as the kernel writes it; nothing for "max", "-1" and anything else.
std::optional<std::uint64_t> parse_count(std::string_view text) {
  return parse_unsigned(text, std::numeric_limits<std::int64_t>::max());
}

std::string first_line(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // A file that cannot be opened leaves the line empty, which the parsers then treat as no limit.
  std::getline(in, line);
  return line;
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void keep_smaller(std::optional<double>& limit, std::optional<double> other) {
  if (other && (!limit || *other < *limit)) limit = other;
}

// The smallest quota of the process's cgroup and its parents.
std::optional<double> cgroup_quota_cpus() {
  std::optional<double> limit;
  std::ifstream cgroups("/proc/self/cgroup");
  for (std::string line; std::getline(cgroups, line);) {
    if (line.starts_with("0::")) {  // cgroup v2
      // substr(3) drops "0::" and keeps the leading slash, so "0::/a/b" starts at
      // /sys/fs/cgroup/a/b and the loop climbs to /sys/fs/cgroup. Every level is read because a
      // parent's quota also binds its children.
      std::filesystem::path dir = "/sys/fs/cgroup" + line.substr(3);
      for (;; dir = dir.parent_path()) {
        keep_smaller(limit, parse_cpu_max(first_line(dir / "cpu.max")));
        if (dir == "/sys/fs/cgroup" || !dir.has_parent_path()) break;
      }
    }
  }
  // cgroup v1, as a container usually sees its own hierarchy.
  auto quota = parse_count(first_line("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"));
  auto period = parse_count(first_line("/sys/fs/cgroup/cpu/cpu.cfs_period_us"));
  if (quota && period && *quota > 0 && *period > 0) {
    keep_smaller(limit, static_cast<double>(*quota) / static_cast<double>(*period));
  }
  return limit;
}

}  // namespace

std::optional<double> parse_cpu_max(std::string_view text) {
  std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto quota = parse_count(text.substr(0, space));
  auto period = parse_count(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::size_t cpu_budget(std::size_t affinity_cpus, std::optional<double> quota_cpus,
                       const char* override_text) {
  if (override_text != nullptr) {
    auto chosen = parse_count(override_text);
    // An accepted override wins outright, even above the affinity count; 0 or 1025 falls through
    // to the computed budget.
    if (chosen && *chosen >= 1 && static_cast<std::size_t>(*chosen) <= kMaxOverride) {
      return static_cast<std::size_t>(*chosen);
    }
  }
  std::size_t cpus = std::max<std::size_t>(affinity_cpus, 1);
  if (quota_cpus) {
    // Rounding up keeps a fractional share usable: a quota of 1.5 gives 2 threads and 0.2 gives 1,
    // but never more than the affinity count.
    cpus = std::min(cpus, static_cast<std::size_t>(std::max(1.0, std::ceil(*quota_cpus))));
  }
  return cpus;
}

std::size_t usable_cpus() {
  return cpu_budget(affinity_cpus(), cgroup_quota_cpus(), std::getenv("QUILLMAP_THREADS"));
}

}  // namespace quillmap
