// The request loop shared by quillmap-seed --export and --import: a number of
// request slots, each doing one step after another (one tile's request and
// what follows from its answer) with a pause between, and a progress line
// printed while they run: rewritten in place on a terminal, every few seconds
// otherwise.
//
//   TransferRun run({parallelism, delay, style, print, progress_line});
//   auto elapsed = co_await run.run(step);   // step: awaitable<bool>, false when nothing is left
//
// Not thread-safe: run it and call request_stop() on one single-threaded executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "seed/seed.hpp"

namespace quillmap {

struct TransferSettings {
  std::size_t parallelism = 1;         // slots, at least 1
  std::chrono::milliseconds delay{0};  // each slot's pause between two steps
  ProgressStyle style = ProgressStyle::Plain;
  std::function<void(std::string_view)> print;
  // The progress line's text, without line ending.
  std::function<std::string(std::chrono::steady_clock::duration elapsed)> progress_line;
};

// One step of a slot; false when there was nothing left to do.
using TransferStep = std::function<boost::asio::awaitable<bool>()>;

class TransferRun {
 public:
  explicit TransferRun(TransferSettings settings);
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  // Runs the slots until every one has run out of steps or the run was
  // stopped, printing progress; the last line ends with a line feed on a
  // terminal. Returns the time taken. Call once.
  boost::asio::awaitable<std::chrono::steady_clock::duration> run(TransferStep step);

  // Lets the steps under way finish and starts no more.
  void request_stop();
  bool stopping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmap
