/*
 * Spawns a fixed number of slot coroutines that take and await steps, while the calling coroutine
 * prints progress on a timer until the count of active slots reaches zero. Slots, caller and
 * request_stop() meet in one shared State whose plain fields have no lock, hence the
 * single-threaded executor. run() is run_taking() with a take that always offers a step, so there
 * a slot ends on a step's false, an exception or a stop.
 */
#include "seed/transfer_run.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmap {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto kLiveInterval = std::chrono::milliseconds(250);
constexpr auto kPlainInterval = std::chrono::seconds(5);

// The step as a lazy awaitable, so that it is called only once awaited.
asio::awaitable<bool> call_later(TransferStep step) {
  // The by-value parameter lives in this coroutine's frame, so the callable outlives the awaitable
  // it returned.
  co_return co_await step();
}

}  // namespace

struct TransferRun::State {
  TransferSettings settings;
  bool stopping = false;
  std::size_t active_slots = 0;
  steady_clock::time_point started;
  asio::steady_timer* ticker = nullptr;  // run()'s, which the last slot to end wakes
  std::set<asio::steady_timer*> pauses;  // the timer pauses under way

  void stop() {
    stopping = true;
    // cancel() only queues the waiters' completions; each pause erases itself when it resumes, so
    // the set does not change under this loop.
    for (asio::steady_timer* pause : pauses) pause->cancel();
  }

  void print_progress(bool last) {
    std::string line = settings.progress_line(steady_clock::now() - started);
    if (settings.style == ProgressStyle::Live) {
      // The erase-to-end-of-line sequence clears what a longer previous line left behind.
      settings.print("\r" + line + "\x1b[K" + (last ? "\n" : ""));
    } else if (!last) {
      settings.print(line + "\n");
    }
  }

  asio::awaitable<void> timer_pause(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    pauses.insert(&timer);
    // as_tuple hands a cancelled wait back as a value instead of throwing, so the erase below runs
    // before the timer dies.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    pauses.erase(&timer);
  }

  asio::awaitable<void> pause() {
    // A pause supplied by the settings is not entered in pauses, so a stop takes effect only once
    // it has finished.
    if (settings.pause) return settings.pause(settings.delay);
    return timer_pause(settings.delay);
  }

  static asio::awaitable<void> run_slot(std::shared_ptr<State> state, TransferTake take) {
    for (bool first = true; !state->stopping; first = false) {
      std::optional<asio::awaitable<bool>> step = take();
      if (!step) break;
      if (!first && state->settings.delay.count() > 0) {
        co_await state->pause();
        if (state->stopping) break;
      }
      if (!co_await std::move(*step)) break;
    }
  }
};

TransferRun::TransferRun(TransferSettings settings) : state_(std::make_shared<State>()) {
  state_->settings = std::move(settings);
}

TransferRun::~TransferRun() = default;

void TransferRun::request_stop() {
  state_->stop();
}

bool TransferRun::stopping() const {
  return state_->stopping;
}

asio::awaitable<steady_clock::duration> TransferRun::run(TransferStep step) {
  TransferTake take = [step = std::move(step)]() -> std::optional<asio::awaitable<bool>> {
    return call_later(step);
  };
  return run_taking(std::move(take));
}

asio::awaitable<steady_clock::duration> TransferRun::run_taking(TransferTake take) {
  // This reference and those of the slots keep the State alive even if the TransferRun is
  // destroyed first.
  std::shared_ptr<State> state = state_;
  auto executor = co_await asio::this_coro::executor;
  state->started = steady_clock::now();
  asio::steady_timer ticker(executor);
  state->ticker = &ticker;
  std::size_t slots = std::max<std::size_t>(1, state->settings.parallelism);
  // Set in full before the first spawn: with 3 slots, one that ends at once leaves 2, not a zero
  // that would end the wait early.
  state->active_slots = slots;
  auto on_slot_end = [state](std::exception_ptr) {
    if (--state->active_slots == 0 && state->ticker != nullptr) state->ticker->cancel();
  };
  for (std::size_t i = 0; i < slots; ++i) {
    // Every slot gets its own copy of take, so anything it captures by value is separate for each
    // slot.
    asio::co_spawn(executor, State::run_slot(state, take), on_slot_end);
  }
  const steady_clock::duration interval = state->settings.style == ProgressStyle::Live
                                              ? steady_clock::duration(kLiveInterval)
                                              : steady_clock::duration(kPlainInterval);
  // Nothing suspends between this check and the wait, so the last slot's cancel() cannot fall
  // between them and be lost.
  while (state->active_slots > 0) {
    ticker.expires_after(interval);
    co_await ticker.async_wait(asio::as_tuple(asio::use_awaitable));
    if (state->active_slots > 0) state->print_progress(false);
  }
  // The timer dies with this frame while the State may live on, so the pointer must not stay
  // behind.
  state->ticker = nullptr;
  steady_clock::duration elapsed = steady_clock::now() - state->started;
  state->print_progress(true);
  co_return elapsed;
}

}  // namespace quillmap
