/*
 * Hands out a limited number of places, in order of arrival once callers have to wait. take()
 * tries for a free place and otherwise queues; a Place gives its place back when destroyed, which
 * passes it to the head of the queue. The mutex guards the counts and the queue: free_ + taken_
 * stays constant, and a place is free only while nobody waits. Grants are called after the lock is
 * released.
 */
#include "runtime/fifo_limiter.hpp"

#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/completion.hpp"

namespace quillmap {

namespace asio = boost::asio;

FifoLimiter::Place::~Place() {
  if (owner_) owner_->give_back();
}

FifoLimiter::Place& FifoLimiter::Place::operator=(Place&& other) noexcept {
  // Without this check, self-assignment would give back a place that is still held.
  if (this != &other) {
    if (owner_) owner_->give_back();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

asio::awaitable<std::optional<FifoLimiter::Place>> FifoLimiter::take(bool* waited) {
  if (auto place = try_take()) {
    if (waited != nullptr) *waited = false;
    co_return std::move(place);
  }
  if (waited != nullptr) *waited = true;
  const bool granted = co_await wait_in_queue();
  if (!granted) co_return std::nullopt;
  // Whoever granted the place has already counted it in taken_, so it is only wrapped here.
  co_return Place(shared_from_this());
}

std::size_t FifoLimiter::in_use() const {
  MutexLock lock(mutex_);
  return taken_;
}

std::size_t FifoLimiter::waiting() const {
  MutexLock lock(mutex_);
  return queue_.size();
}

std::optional<FifoLimiter::Place> FifoLimiter::try_take() {
  MutexLock lock(mutex_);
  // A newcomer may not overtake callers already in the queue.
  if (free_ == 0 || !queue_.empty()) return std::nullopt;
  --free_;
  ++taken_;
  return Place(shared_from_this());
}

asio::awaitable<bool> FifoLimiter::wait_in_queue() {
  auto initiate = [self = shared_from_this()](auto handler) {
    // Read before the handler is moved away on the next line.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto grant = resume_at_home(std::move(handler));
    {
      MutexLock lock(self->mutex_);
      // A place freed since try_take looked goes to this caller if nobody is ahead.
      if (self->free_ == 0 || !self->queue_.empty()) {
        const std::uint64_t id = self->next_id_++;
        // Assigned before the waiter is queued, so that a grant from another
        // thread (whose resumption clears the slot) always comes after it.
        if (slot.is_connected()) {
          slot.assign([self, id](asio::cancellation_type) { self->leave(id); });
        }
        self->queue_.push_back(Waiter{id, std::move(grant)});
        return;
      }
      --self->free_;
      ++self->taken_;
    }
    grant(true);
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(std::move(initiate),
                                                                          asio::use_awaitable);
}

void FifoLimiter::give_back() {
  std::move_only_function<void(bool)> grant;
  {
    MutexLock lock(mutex_);
    --taken_;
    if (queue_.empty()) {
      ++free_;
      return;
    }
    // The place changes hands without becoming free. With one place and two waiters, taken_ goes
    // 1, 0, 1 and free_ stays 0, so no newcomer can slip in between.
    grant = std::move(queue_.front().grant);
    queue_.pop_front();
    ++taken_;
  }
  grant(true);
}

void FifoLimiter::leave(std::uint64_t id) {
  std::move_only_function<void(bool)> grant;
  {
    MutexLock lock(mutex_);
    // Removal under the lock decides between a grant and a cancellation: whichever takes the
    // waiter out first calls it, so it resumes once. If give_back() was first, nothing is found
    // here and the grant stands.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        grant = std::move(it->grant);
        queue_.erase(it);
        break;
      }
    }
  }
  if (grant) grant(false);
}

}  // namespace quillmap
