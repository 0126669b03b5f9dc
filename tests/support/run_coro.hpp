// Running a coroutine to completion from a test's thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quillmap::test {

// Runs one coroutine to completion on a private io_context and returns its result.
template <class T>
T run_coro(boost::asio::awaitable<T> coro) {
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(ioc, std::move(coro), boost::asio::use_future);
  ioc.run();
  return future.get();
}

}  // namespace quillmap::test
