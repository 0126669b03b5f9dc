// Writing the Prometheus text exposition format (version 0.0.4): the pieces that
// every metric family is made of, for the registry's exposition and the
// process metrics.
//
//   write_family(out, "quillmap_open_connections", "gauge", "Open client connections.");
//   out += "quillmap_open_connections 3\n";
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "metrics/counters.hpp"

namespace quillmap::metrics {

// The family's "# HELP" and "# TYPE" lines.
void write_family(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help);

// A bucket bound, a sum or a gauge as Prometheus writes floats: "0.005", "1", "2.5".
std::string format_number(double value);

// The histogram's _bucket lines (cumulative, +Inf last), _sum and _count, each
// with the labels (written inside the braces, e.g. outcome="hit"; may be empty).
void write_histogram(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram& histogram);

// A label value escaped for the exposition: backslash, double quote and line break.
std::string escape_label(std::string_view value);

}  // namespace quillmap::metrics
