/*
 * Builds the process metrics from scratch at each call, out of small /proc files and a few system
 * calls. Each source is checked on its own, so a failed read drops just the metrics that depend on
 * it. The start time needs two sources, /proc/self/stat and the boot time in /proc/stat.
 */
#include "metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "metrics/text_format.hpp"

namespace quillmap::metrics {
namespace {

// Parsing stops at the first character that is not part of the number, and text without a number
// gives 0.
double to_double(const std::string& text) {
  return std::strtod(text.c_str(), nullptr);
}

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  // Streamed to the end, because files in /proc report a size of 0 and cannot be read by size.
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of /proc/self/stat after the command name, which may hold spaces;
// fields[0] is the state (field 3 in proc(5)).
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  // The last ')' ends the command name even if the name holds one itself: "42 (a) b) S 1" gives
  // fields "S" and "1".
  std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream in(stat.substr(close + 1));
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::optional<double> boot_time() {
  auto stat = read_text("/proc/stat");
  if (!stat) return std::nullopt;
  // The leading newline pins the match to the start of a line; the 7 below is the length of the
  // searched text. to_double() ignores the lines after the number.
  std::size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  return to_double(stat->substr(at + 7));
}

}  // namespace

std::string render_process_metrics() {
  std::string out;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto stat = read_text("/proc/self/stat");
  std::vector<std::string> fields = stat ? stat_fields(*stat) : std::vector<std::string>{};
  // proc(5): utime is field 14, stime 15, starttime 22; fields[0] is field 3.
  if (fields.size() > 19 && ticks > 0) {
    // Both times are in clock ticks: at 100 ticks per second, 250 user and 50 system ticks make 3
    // seconds.
    double cpu = (to_double(fields[11]) + to_double(fields[12])) / ticks;
    write_family(out, "process_cpu_seconds_total", "counter",
                 "Total user and system CPU time spent in seconds.");
    fmt::format_to(std::back_inserter(out), "process_cpu_seconds_total {}\n", format_number(cpu));
    if (auto boot = boot_time()) {
      write_family(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.");
      // The start is counted in ticks since boot: boot time 1000 and 500 ticks at 100 per second
      // give 1005.
      fmt::format_to(std::back_inserter(out), "process_start_time_seconds {}\n",
                     format_number(*boot + to_double(fields[19]) / ticks));
    }
  }
  if (auto statm = read_text("/proc/self/statm")) {
    std::istringstream in(*statm);
    double size = 0;
    double resident = 0;
    // Both sizes are in pages: 2560 pages of 4096 bytes are 10485760 bytes.
    if (in >> size >> resident) {
      write_family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
      fmt::format_to(std::back_inserter(out), "process_virtual_memory_bytes {}\n",
                     format_number(size * page));
      write_family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
      fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n",
                     format_number(resident * page));
    }
  }
  std::error_code ec;
  std::size_t fds = 0;
  // The error_code overloads keep a failure from throwing. The count includes the descriptor that
  // this listing itself holds open.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++fds;
  }
  if (!ec) {
    write_family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    fmt::format_to(std::back_inserter(out), "process_open_fds {}\n", fds);
  }
  rlimit limit{};
  // Reports the soft limit, the one that is enforced; an unlimited value is written as +Inf
  // instead of a huge integer.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    write_family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    fmt::format_to(
        std::back_inserter(out), "process_max_fds {}\n",
        limit.rlim_cur == RLIM_INFINITY ? std::string("+Inf") : std::to_string(limit.rlim_cur));
  }
  return out;
}

}  // namespace quillmap::metrics
