/*
 * Formats into the caller's string through a back inserter, so one exposition grows in a single
 * buffer and nothing already written is touched. write_histogram expects labels whose values
 * already went through escape_label, as it copies them unchanged.
 */
#include "metrics/text_format.hpp"

#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace quillmap::metrics {

void write_family(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

std::string format_number(double value) {
  return fmt::format("{}", value);
}

void write_histogram(std::string& out, std::string_view name, std::string_view labels,
                     const Histogram& histogram) {
  // Read once, so the +Inf bucket and _count agree even while other threads observe; the sum is
  // read later and may differ slightly.
  std::vector<std::uint64_t> counts = histogram.cumulative_counts();
  // With labels outcome="hit" a bucket reads {outcome="hit",le="0.005"}; without labels it reads
  // {le="0.005"}, with no leading comma.
  std::string_view sep = labels.empty() ? "" : ",";
  for (std::size_t i = 0; i < histogram.buckets().size(); ++i) {
    fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"{}\"}} {}\n", name, labels, sep,
                   format_number(histogram.buckets()[i]), counts[i]);
  }
  fmt::format_to(std::back_inserter(out), "{}_bucket{{{}{}le=\"+Inf\"}} {}\n", name, labels, sep,
                 counts.back());
  fmt::format_to(std::back_inserter(out), "{}_sum{{{}}} {}\n", name, labels,
                 format_number(histogram.sum_seconds()));
  fmt::format_to(std::back_inserter(out), "{}_count{{{}}} {}\n", name, labels, counts.back());
}

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // One pass over the input, so a backslash added for a quote is not itself escaped again.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace quillmap::metrics
