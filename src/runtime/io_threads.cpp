/*
 * Gives each io_context one thread: run() starts a thread for every context but the first, which
 * it runs on the caller. Each thread records its index in a thread-local that current_index()
 * reads back. The work guards are held as long as the contexts, so only stop() makes run() return.
 */
#include "runtime/io_threads.hpp"

#include <exception>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/log.hpp"

namespace quillmap {
namespace {

constexpr std::string_view kLogTarget = "quillmap";

thread_local std::size_t current_context = IoThreads::npos;

void run_context(boost::asio::io_context& ioc, std::size_t index) {
  current_context = index;
  // An exception leaves ioc.run() without stopping the context, so calling it again carries on
  // with the remaining handlers.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log::error(kLogTarget, std::string("worker error: ") + e.what());
    }
  }
}

}  // namespace

struct IoThreads::Context {
  boost::asio::io_context ioc{1};
  // Keeps run() going while the context has nothing to do.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy =
      boost::asio::make_work_guard(ioc);
};

IoThreads::IoThreads(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    contexts_.push_back(std::make_unique<Context>());
  }
}

IoThreads::~IoThreads() = default;

boost::asio::io_context& IoThreads::context(std::size_t index) {
  return contexts_[index]->ioc;
}

std::vector<boost::asio::any_io_executor> IoThreads::executors() const {
  std::vector<boost::asio::any_io_executor> executors;
  for (const auto& context : contexts_) executors.push_back(context->ioc.get_executor());
  return executors;
}

void IoThreads::run() {
  std::vector<std::jthread> threads;
  // Starts at 1 because the calling thread takes context 0; the jthreads join when run() leaves
  // its scope.
  for (std::size_t i = 1; i < contexts_.size(); ++i) {
    threads.emplace_back([this, i] { run_context(contexts_[i]->ioc, i); });
  }
  run_context(contexts_[0]->ioc, 0);
}

void IoThreads::stop() {
  for (const auto& context : contexts_) context->ioc.stop();
}

std::size_t IoThreads::current_index() {
  return current_context;
}

}  // namespace quillmap
