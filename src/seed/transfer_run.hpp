// The request loop of quillmap-seed's runs (seeding, --export, --import): a
// number of request slots, each doing one step after another (one tile's
// request and what follows from its answer) with a pause between, and a
// progress line printed while they run: rewritten in place on a terminal,
// every few seconds otherwise.
//
//   TransferRun run({parallelism, delay, style, print, progress_line});
//   auto elapsed = co_await run.run(step);   // step: awaitable<bool>, false when nothing is left
//
// A run whose next step is known without waiting (the seeding's tile walk)
// takes it before the pause instead, so that a slot with nothing left ends
// at once: co_await run.run_taking(take).
//
// Not thread-safe: run it and call request_stop() on one single-threaded executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "seed/seed.hpp"

namespace quillmap {

// A run ends on its own after this many failed steps in a row: the service is
// down, the URL wrong, or every request would fail alike. What counts as failed
// is the run's to say (seeding and exports: no answer; imports: any failure).
inline constexpr int kGiveUpAfterFailures = 20;

struct TransferSettings {
  std::size_t parallelism = 1;         // slots, at least 1
  std::chrono::milliseconds delay{0};  // each slot's pause between two steps
  ProgressStyle style = ProgressStyle::Plain;
  std::function<void(std::string_view)> print;
  // The progress line's text, without line ending.
  std::function<std::string(std::chrono::steady_clock::duration elapsed)> progress_line;
  // A slot's pause of delay; when empty, a timer that request_stop() cuts short.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause = {};
};

// One step of a slot, called after its pause; false when there was nothing left to do.
using TransferStep = std::function<boost::asio::awaitable<bool>()>;

// A slot's next step, taken before its pause: nothing when none is left, which
// ends the slot without a pause; else the step, which starts after the pause
// (an awaitable is lazy) or is dropped unstarted when the run stops meanwhile,
// and yields false when it ends the slot.
using TransferTake = std::function<std::optional<boost::asio::awaitable<bool>>()>;

class TransferRun {
 public:
  explicit TransferRun(TransferSettings settings);
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  // Runs the slots until every one has run out of steps or the run was
  // stopped, printing progress; the last line ends with a line feed on a
  // terminal. Returns the time the slots took, measured before that last
  // line. Call once, and only one of run() and run_taking().
  boost::asio::awaitable<std::chrono::steady_clock::duration> run(TransferStep step);
  boost::asio::awaitable<std::chrono::steady_clock::duration> run_taking(TransferTake take);

  // Lets the steps under way finish and starts no more; may come before run().
  void request_stop();
  bool stopping() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace quillmap
