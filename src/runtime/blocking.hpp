// Running blocking work (file reads and writes, directory creation, removal) on
// the pool of blocking threads, so that the awaiting coroutine holds no worker
// thread of the io_context while it waits.
//
//   auto read = [path] { return read_file(path); };
//   Result<std::string> data = co_await run_blocking(pool, std::move(read));
//
// Name the function object first and move it in: g++ 12 destroys a capturing
// lambda twice when it is written as a temporary inside a co_await expression.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.hpp"
#include "runtime/completion.hpp"

namespace quillmap {

using BlockingExecutor = boost::asio::thread_pool::executor_type;

// Calls fn(); an exception becomes an error result where R can carry one.
template <class Fn>
auto call_catching(Fn& fn) {
  using R = std::invoke_result_t<Fn&>;
  if constexpr (std::is_constructible_v<R, std::unexpected<Error>>) {
    try {
      return fn();
    } catch (const std::exception& e) {
      return R(fail(e.what()));
    }
  } else {
    return fn();
  }
}

// Runs fn() on the pool and resumes the caller on its own executor with the result.
// If the pool is stopped before fn runs, the caller is never resumed and its
// coroutine frame is destroyed with the pool's queue.
template <class Fn>
auto run_blocking(BlockingExecutor pool, Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  auto initiate = [pool](auto handler, Fn fn) {
    boost::asio::post(pool, [done = resume_at_home(std::move(handler)),
                             fn = std::move(fn)]() mutable { done(call_catching(fn)); });
  };
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(fn));
}

}  // namespace quillmap
