// How many CPUs the process may use, to size its thread pools and connections.
// std::thread::hardware_concurrency counts the machine's cores; in a container
// limited to 2 CPUs on a 64-core host that is 32 times too many threads. This
// takes the smallest of: the CPUs of the process's affinity mask, the cgroup's
// CPU quota (cgroup v2 cpu.max of the process's cgroup and its parents, or v1
// cpu.cfs_quota_us / cpu.cfs_period_us), rounded up; and lets the environment
// variable QUILLMAP_THREADS (a whole number from 1) override it.
//
//   IoThreads threads(usable_cpus());
//
// Reads /proc and /sys; call once at start-up. Never fails: what cannot be read
// does not limit.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace quillmap {

// The CPUs to size by, at least 1.
std::size_t usable_cpus();

// The parts, for tests. A cgroup v2 cpu.max line ("200000 100000" is 2 CPUs,
// "max 100000" no limit) as CPUs; nothing for no limit or text it cannot read.
std::optional<double> parse_cpu_max(std::string_view text);
// The budget from the affinity count, the quota in CPUs and the environment
// variable's text (null when unset); an unusable override is ignored.
std::size_t cpu_budget(std::size_t affinity_cpus, std::optional<double> quota_cpus,
                       const char* override_text);

}  // namespace quillmap
