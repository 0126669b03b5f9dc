// Lines written to a pipe that nobody reads for a while: the writer never
// waits, drops what does not fit, and says so where the lines went missing.
#include "base/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace quillmap {
namespace {

TEST(LineWriter, AFullReaderCostsDroppedLinesNeverAWaitAndTheGapIsMarked) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe holds 4 KiB, the buffer about 8 lines of 1 KiB.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  std::string tail(1000, '.');
  {
    LineWriter writer(fds[1], 8 * 1024,
                      [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) writer.push(std::to_string(i) + tail + "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_GT(writer.dropped(), 150u);
    EXPECT_LT(writer.dropped(), 200u);
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(50)));  // still blocked

    // The reader comes back: everything queued arrives, the gaps marked, then new lines.
    std::string got;
    std::jthread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.ends_with("after\n")) break;
      }
    });
    std::uint64_t dropped = writer.dropped();
    ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
    writer.push("after\n");
    ASSERT_TRUE(writer.flush(std::chrono::seconds(10)));
    reader.join();
    // Every line pushed is there, in order, or counted in a "dropped N" line in
    // its place: the lines left out before each such line are the N it counts.
    ASSERT_TRUE(got.ends_with("after\n")) << got.substr(got.size() - 200);
    std::uint64_t marked = 0;
    int next = 0;
    std::size_t at = 0;
    while (at < got.size() - std::string_view("after\n").size()) {
      std::size_t end_of_line = got.find('\n', at);
      std::string line = got.substr(at, end_of_line - at);
      at = end_of_line + 1;
      if (line.starts_with("dropped ")) {
        std::uint64_t n = std::stoull(line.substr(8));
        marked += n;
        next += static_cast<int>(n);
        continue;
      }
      ASSERT_EQ(line, std::to_string(next) + tail) << "line " << next;
      ++next;
    }
    EXPECT_EQ(marked, dropped);
    EXPECT_EQ(next, 200);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillmap
