// Finishing an asynchronous operation from whatever thread its work ends on.
//
// The operations that hand work to another thread (the blocking pool, the curl
// thread, the group commit) wrap their completion handler with resume_at_home()
// and call the result once, from any thread, with the operation's result:
//
//   auto initiate = [](auto handler) {
//     elsewhere([done = resume_at_home(std::move(handler))]() mutable { done(42); });
//   };
//
// Work that ends many operations at once (a commit of many waiters' changes)
// keeps a HomeCompletion per handler instead and resumes all of one executor's
// with one post (resume_all_at_home), rather than one post each.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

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

// A handler and its executor, kept from running out of work until resumed;
// calling it runs the handler inline with the result, so call it on home() only,
// exactly once. Move-only.
template <class R>
class HomeCompletion {
 public:
  template <class Handler>
  explicit HomeCompletion(Handler handler)
      : work_(boost::asio::get_associated_executor(handler)),
        run_([handler = std::move(handler)](R result) mutable {
          boost::asio::get_associated_cancellation_slot(handler).clear();
          std::move(handler)(std::move(result));
        }) {}

  boost::asio::any_io_executor home() const { return work_.get_executor(); }
  void operator()(R result) {
    auto run = std::move(run_);
    run(std::move(result));
    work_.reset();
  }

 private:
  boost::asio::executor_work_guard<boost::asio::any_io_executor> work_;
  std::move_only_function<void(R)> run_;
};

// Resumes every completion with its result, with one post per distinct home
// executor; from any thread.
template <class R>
void resume_all_at_home(std::vector<std::pair<HomeCompletion<R>, R>> completions) {
  while (!completions.empty()) {
    boost::asio::any_io_executor home = completions.front().first.home();
    std::vector<std::pair<HomeCompletion<R>, R>> here;
    std::vector<std::pair<HomeCompletion<R>, R>> elsewhere;
    for (auto& completion : completions) {
      (completion.first.home() == home ? here : elsewhere).push_back(std::move(completion));
    }
    boost::asio::post(home, [here = std::move(here)]() mutable {
      for (auto& [complete, result] : here) complete(std::move(result));
    });
    completions = std::move(elsewhere);
  }
}

}  // namespace quillmap
