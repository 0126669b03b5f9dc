/*
 * Runs coroutines against a FifoLimiter and checks who holds a place, who waits and in what order
 * the waiters are served. spawn() starts take_into() and polls at once, so on return the taker
 * either has its place or stands in the queue. Resetting a place gives it back, but the waiter
 * that receives it resumes only at the next settle(); one test cancels in that gap. The last test
 * leaves the fixture's context aside and shares a limiter among threads that each run their own.
 */
#include "runtime/fifo_limiter.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmap {
namespace {

namespace asio = boost::asio;

// One coroutine taking a place and keeping it until the test lets it go.
struct Taker {
  boost::asio::cancellation_signal cancel;
  // Empty both before the take ends and after a cancelled one; done tells the two apart.
  std::optional<FifoLimiter::Place> place;
  bool done = false;
  bool waited = false;
};

// The coroutine holds the limiter by shared_ptr but the Taker by bare pointer, so the Taker must
// outlive it and stay where it is.
asio::awaitable<void> take_into(std::shared_ptr<FifoLimiter> limiter, Taker* taker,
                                std::vector<Taker*>* order) {
  taker->place = co_await limiter->take(&taker->waited);
  taker->done = true;
  if (taker->place) order->push_back(taker);
}

class FifoLimiterTest : public ::testing::Test {
 protected:
  void spawn(Taker& taker) {
    asio::co_spawn(ioc_, take_into(limiter_, &taker, &order_),
                   asio::bind_cancellation_slot(taker.cancel.slot(), asio::detached));
    settle();
  }
  // Runs everything ready, without waiting.
  void settle() {
    // A context that ran out of work stays stopped, and poll() would then return without running
    // anything.
    ioc_.restart();
    ioc_.poll();
  }

  asio::io_context ioc_;
  std::shared_ptr<FifoLimiter> limiter_ = std::make_shared<FifoLimiter>(2);
  std::vector<Taker*> order_;
};

TEST_F(FifoLimiterTest, FreePlacesAtOnceThenWaitersInOrderOfArrival) {
  std::deque<Taker> takers(6);
  for (Taker& taker : takers) spawn(taker);
  EXPECT_TRUE(takers[0].place && takers[1].place);
  EXPECT_FALSE(takers[0].waited || takers[1].waited);
  EXPECT_EQ(limiter_->in_use(), 2u);
  EXPECT_EQ(limiter_->waiting(), 4u);

  // Each given-back place goes to the earliest waiter.
  takers[1].place.reset();
  settle();
  takers[0].place.reset();
  settle();
  EXPECT_TRUE(takers[2].place && takers[3].place);
  EXPECT_FALSE(takers[4].done);
  // Two places come back in one go, the later holder's first; takers 4 and 5 must still be served
  // in queue order.
  takers[3].place.reset();
  takers[2].place.reset();
  settle();
  std::vector<Taker*> expected;
  for (Taker& taker : takers) expected.push_back(&taker);
  EXPECT_EQ(order_, expected);
  EXPECT_TRUE(takers[5].waited);
  EXPECT_EQ(limiter_->in_use(), 2u);
  EXPECT_EQ(limiter_->waiting(), 0u);
  takers[4].place.reset();
  takers[5].place.reset();
  // No settle() is needed: with nobody waiting, a returned place is free at once.
  EXPECT_EQ(limiter_->in_use(), 0u);
}

TEST_F(FifoLimiterTest, ACancelledWaiterLeavesTheQueueAndTakesNoPlace) {
  std::deque<Taker> takers(5);
  for (Taker& taker : takers) spawn(taker);
  takers[2].cancel.emit(asio::cancellation_type::terminal);
  takers[3].cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_TRUE(takers[2].done && !takers[2].place);
  EXPECT_TRUE(takers[3].done && !takers[3].place);
  EXPECT_EQ(limiter_->waiting(), 1u);
  EXPECT_EQ(limiter_->in_use(), 2u);

  // The next in line were the cancelled takers 2 and 3, so the place must go past them to taker 4.
  takers[0].place.reset();
  settle();
  EXPECT_TRUE(takers[4].place);
  takers[1].place.reset();
  takers[4].place.reset();
  EXPECT_EQ(limiter_->in_use(), 0u);
  // Nothing was lost: both places are free again.
  std::deque<Taker> later(2);
  for (Taker& taker : later) spawn(taker);
  EXPECT_TRUE(later[0].place && later[1].place);
  EXPECT_FALSE(later[0].waited || later[1].waited);
}

// A place handed to a waiter whose cancellation comes before it resumes: the
// waiter still has it, and gives it back; the place goes neither lost nor twice.
TEST_F(FifoLimiterTest, APlaceHandedToAWaiterBeingCancelledIsNeitherLostNorDoubled) {
  std::deque<Taker> takers(4);
  for (Taker& taker : takers) spawn(taker);
  takers[0].place.reset();  // handed to takers[2]; its resumption is posted, not run
  takers[2].cancel.emit(asio::cancellation_type::terminal);
  settle();
  ASSERT_TRUE(takers[2].done);
  EXPECT_TRUE(takers[2].place);
  EXPECT_EQ(limiter_->in_use(), 2u);
  EXPECT_EQ(limiter_->waiting(), 1u);
  takers[2].place.reset();
  settle();
  EXPECT_TRUE(takers[3].place);
  takers[1].place.reset();
  takers[3].place.reset();
  EXPECT_EQ(limiter_->in_use(), 0u);
  EXPECT_EQ(limiter_->waiting(), 0u);
}

// Takers on several threads: never more than the places at once, and every
// place back at the end.
TEST_F(FifoLimiterTest, ThreadsNeverHoldMoreThanThePlaces) {
  constexpr int kThreads = 6;
  constexpr int kTakesPerThread = 300;
  auto limiter = std::make_shared<FifoLimiter>(3);
  std::atomic<int> holding = 0;
  std::atomic<int> most = 0;
  std::atomic<int> finished = 0;
  // The coroutines use the lambda's captures by reference, so the lambda has to stay alive until
  // the threads are joined.
  auto work = [&](asio::io_context& ioc) -> asio::awaitable<void> {
    for (int i = 0; i < kTakesPerThread; ++i) {
      auto place = co_await limiter->take();
      int now = ++holding;
      int seen = most.load();
      // Raises most to now; a failed exchange reloads seen, and the loop ends once another thread
      // has recorded as much.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Suspends while holding the place, so that other coroutines get to compete for it.
      co_await asio::post(ioc, asio::use_awaitable);
      // Must come before place is destroyed at the end of the iteration, or the next holder could
      // be counted together with this one and push most above 3.
      --holding;
    }
    ++finished;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      asio::io_context ioc;
      for (int c = 0; c < 4; ++c) asio::co_spawn(ioc, work(ioc), asio::detached);
      ioc.run();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(finished, kThreads * 4);
  EXPECT_LE(most, 3);
  // With 24 coroutines after 3 places, this shows that all places were in use together, not merely
  // that the bound held.
  EXPECT_EQ(most, 3);
  EXPECT_EQ(limiter->in_use(), 0u);
  EXPECT_EQ(limiter->waiting(), 0u);
}

}  // namespace
}  // namespace quillmap
