// A limit on how many holders of something may be under way at once, shared by
// coroutines on any threads: a holder takes a place before it starts and gives
// it back when done; while every place is taken, further takers wait in order
// of arrival (first in, first out) without holding a thread. A given-back place
// goes straight to the first waiter. Asio 1.81 has no asynchronous semaphore,
// hence this small one.
//
//   auto limiter = std::make_shared<FifoLimiter>(4);
//   std::optional<FifoLimiter::Place> place = co_await limiter->take();
//   if (!place) co_return;  // cancelled while waiting
//   co_await send_the_request();  // at most 4 at once
//   // the place goes back when `place` is destroyed
//
// Thread-safe: places are taken, given back and waits cancelled on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/mutex.hpp"

namespace quillmap {

class FifoLimiter : public std::enable_shared_from_this<FifoLimiter> {
 public:
  // One taken place; destroying it gives the place back (from any thread).
  // Movable; keeps its limiter alive.
  class Place {
   public:
    Place(Place&& other) noexcept : owner_(std::move(other.owner_)) {}
    Place& operator=(Place&& other) noexcept;  // gives this one's place back first
    ~Place();

   private:
    friend class FifoLimiter;
    explicit Place(std::shared_ptr<FifoLimiter> owner) : owner_(std::move(owner)) {}
    std::shared_ptr<FifoLimiter> owner_;
  };

  // places must be at least 1. Create it with make_shared.
  explicit FifoLimiter(std::size_t places) : free_(places) {}
  FifoLimiter(const FifoLimiter&) = delete;
  FifoLimiter& operator=(const FifoLimiter&) = delete;

  // A place: at once when one is free and nobody waits, else once every earlier
  // waiter has had one. The caller resumes on its own executor. Cancelling the
  // awaiting coroutine (any cancellation type) while it waits takes it out of
  // the queue and gives nothing; a place handed over at the moment of the
  // cancellation is still given (and goes back with its Place), so none is ever
  // lost. `waited`, when not null, is set to whether the call had to queue.
  boost::asio::awaitable<std::optional<Place>> take(bool* waited = nullptr);

  std::size_t in_use() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::uint64_t id;
    std::move_only_function<void(bool)> grant;  // true: a place; false: cancelled
  };

  std::optional<Place> try_take();
  boost::asio::awaitable<bool> wait_in_queue();
  void give_back();
  // Takes the waiter out of the queue when it is still there.
  void leave(std::uint64_t id);

  mutable Mutex mutex_;
  std::size_t free_ GUARDED_BY(mutex_);
  std::size_t taken_ GUARDED_BY(mutex_) = 0;
  std::uint64_t next_id_ GUARDED_BY(mutex_) = 0;
  std::list<Waiter> queue_ GUARDED_BY(mutex_);
};

}  // namespace quillmap
