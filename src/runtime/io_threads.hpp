// The service's threads for network work: one io_context per core, each run by a
// thread of its own. A connection is accepted onto one of them and stays there
// with everything it awaits, so its handlers never need a strand and never hop
// between threads; completions from other threads (the blocking pool, the HTTP
// client, the metadata writer) are posted back to the connection's context.
//
//   IoThreads threads(usable_cpus());
//   server->serve(router, threads.executors());
//   threads.run();  // until every context has stopped
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace quillmap {

class IoThreads {
 public:
  // count contexts, at least one.
  explicit IoThreads(std::size_t count);
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& context(std::size_t index);
  std::vector<boost::asio::any_io_executor> executors() const;

  // Runs every context, the first on the calling thread, each on its own thread
  // until stop(), idle or not; an exception escaping a handler is logged and the
  // context runs on. Returns when all have stopped.
  void run();
  // Stops every context; run() returns. Thread-safe.
  void stop();

  // The index of the context the calling thread runs, or `npos` on any other thread.
  static std::size_t current_index();
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

 private:
  struct Context;
  std::vector<std::unique_ptr<Context>> contexts_;
};

}  // namespace quillmap
