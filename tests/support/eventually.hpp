// Waiting in a test for something another thread or process does later: a log
// line, a row, a counter. The condition is polled every few milliseconds.
//
//   ASSERT_TRUE(eventually([&] { return upstream.count("/t") == 2; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillmap::test {

// True once condition holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quillmap::test
