// Lines written to a pipe that nobody reads for a while: the writer never
// waits, drops what does not fit, and says so where the lines went missing.
#include "base/line_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillmap {
namespace {

TEST(LineWriter, AFullReaderCostsDroppedLinesNeverAWaitAndTheGapIsMarked) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The pipe holds 4 KiB, the buffer about 8 lines of 1 KiB.
  ASSERT_GE(::fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  std::string tail(1000, '.');
  std::vector<std::string> written;
  {
    LineWriter writer(fds[1], 8 * 1024,
                      [](std::uint64_t n) { return "dropped " + std::to_string(n) + "\n"; });
    auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) writer.push(std::to_string(i) + tail + "\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_GT(writer.dropped(), 150u);
    EXPECT_LT(writer.dropped(), 200u);
    EXPECT_FALSE(writer.flush(std::chrono::milliseconds(50)));  // still blocked

    // The reader comes back: everything queued arrives, the gap marked, then new lines.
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
    std::size_t gap = got.find("dropped " + std::to_string(dropped) + "\n");
    ASSERT_NE(gap, std::string::npos) << got.substr(0, 200);
    EXPECT_EQ(got.find("dropped"), gap);  // one line for the one gap
    EXPECT_TRUE(got.ends_with("dropped " + std::to_string(dropped) + "\nafter\n"));
    // The lines before the gap are the first ones, in order.
    std::size_t at = 0;
    for (int i = 0; at < gap; ++i) {
      std::string line = std::to_string(i) + tail + "\n";
      ASSERT_EQ(got.compare(at, line.size(), line), 0) << i;
      at += line.size();
    }
    EXPECT_EQ(at, gap);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillmap
