// The process_* metrics every Prometheus client exports, read from /proc/self:
// CPU seconds, resident and virtual memory, open and maximum descriptors, start time.
#pragma once

#include <string>

namespace quillmap::metrics {

// Their exposition, families and samples. A file that cannot be read leaves its
// metrics out. Thread-safe; reads a few small files.
std::string render_process_metrics();

}  // namespace quillmap::metrics
