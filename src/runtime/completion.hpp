// Finishing an asynchronous operation from whatever thread its work ends on.
//
// The operations that hand work to another thread (the blocking pool, the curl
// thread, the group commit) wrap their completion handler with resume_at_home()
// and call the result once, from any thread, with the operation's result:
//
//   auto initiate = [](auto handler) {
//     elsewhere([done = resume_at_home(std::move(handler))]() mutable { done(42); });
//   };
#pragma once

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace quillmap {

// A move-only function taking the result: it posts the handler, with the result,
// to the handler's own executor, which it keeps from running out of work until
// then. Whatever the operation assigned to the handler's cancellation slot is
// cleared before the handler runs. Call it exactly once.
template <class Handler>
auto resume_at_home(Handler handler) {
  auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
  return [handler = std::move(handler), work = std::move(work)](auto result) mutable {
    auto home = work.get_executor();
    boost::asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
      boost::asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  };
}

}  // namespace quillmap
