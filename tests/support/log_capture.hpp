// Capturing the service's log lines in a test.
#pragma once

#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillmap::test {

// Collects the log lines written while it lives (colour off, filter as given).
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "quillmap=trace");
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines containing every one of the fragments.
  std::vector<std::string> matching(std::initializer_list<std::string_view> fragments) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quillmap::test
