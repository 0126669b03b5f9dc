#include "runtime/completion.hpp"

#include <string>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace quillmap {
namespace {

namespace asio = boost::asio;

// A commit resumes its waiters with one post per executor, each waiter on its
// own executor and in the order of the batch.
TEST(ResumeAllAtHome, ResumesEachOnItsOwnExecutorWithOnePostPerExecutor) {
  asio::io_context a;
  asio::io_context b;
  std::vector<std::string> ran;
  auto waiter = [&ran](asio::io_context& home, std::string name) {
    return HomeCompletion<int>(asio::bind_executor(home, [&ran, &home, name](int result) {
      EXPECT_TRUE(home.get_executor().running_in_this_thread());
      ran.push_back(name + std::to_string(result));
    }));
  };
  std::vector<std::pair<HomeCompletion<int>, int>> completions;
  completions.emplace_back(waiter(a, "a"), 1);
  completions.emplace_back(waiter(b, "b"), 2);
  completions.emplace_back(waiter(a, "a"), 3);
  resume_all_at_home(std::move(completions));
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(a.poll(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a3"}));
  EXPECT_EQ(b.poll(), 1u);
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "a3", "b2"}));
  // Resumed, they hold no more work: the contexts run out.
  EXPECT_EQ(a.run(), 0u);
  EXPECT_EQ(b.run(), 0u);
}

}  // namespace
}  // namespace quillmap
