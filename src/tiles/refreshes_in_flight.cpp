#include "tiles/refreshes_in_flight.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "runtime/completion.hpp"
#include "tiles/app_state.hpp"
#include "tiles/tile_refresh.hpp"

namespace quillmap {

namespace asio = boost::asio;

namespace {

// What the shared refresh watches instead of a client: it is cancelled, at its
// current watched wait, once every waiter has left; like a connection's watch,
// it cancels nothing outside a watched scope. Used on the refresh's executor only.
class WaitersWatch final : public ClientWatch {
 public:
  explicit WaitersWatch(asio::cancellation_signal& cancel) : cancel_(cancel) {}

  void abandon() {
    abandoned_ = true;
    if (watching_) cancel();
  }
  bool cancelled() const { return cancelled_; }

 private:
  void start() override {
    watching_ = true;
    if (abandoned_) cancel();
  }
  void stop() override { watching_ = false; }
  void cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    cancel_.emit(asio::cancellation_type::terminal);
  }

  asio::cancellation_signal& cancel_;
  bool watching_ = false;
  bool abandoned_ = false;
  bool cancelled_ = false;
};

}  // namespace

struct RefreshesInFlight::Entry : std::enable_shared_from_this<Entry> {
  // Gives the waiter the result, or nothing when it has left.
  using Resume = std::move_only_function<void(std::optional<TileRefresh>)>;
  struct Waiter {
    std::uint64_t id;
    Resume resume;
  };

  Entry(Tile tile, asio::any_io_executor executor, std::weak_ptr<RefreshesInFlight> owner)
      : tile(tile), executor(std::move(executor)), owner(std::move(owner)) {}

  // One waiter fewer; when none is left before the result, the refresh is
  // abandoned: forgotten at once, cancelled on its own executor.
  void leave(std::optional<std::uint64_t> waiter_id) {
    Resume resume;
    bool abandon = false;
    {
      MutexLock lock(mutex);
      if (waiter_id) {
        auto it = std::find_if(waiters.begin(), waiters.end(),
                               [&](const Waiter& w) { return w.id == *waiter_id; });
        if (it == waiters.end()) return;  // its result is on its way
        resume = std::move(it->resume);
        waiters.erase(it);
      }
      abandon = --members == 0 && !ended;
      abandoned = abandoned || abandon;
    }
    if (abandon) {
      if (auto table = owner.lock()) table->remove(tile, this);
      asio::post(executor, [self = shared_from_this()] { self->watch.abandon(); });
    }
    if (resume) resume(std::nullopt);
  }

  // Ends the refresh: every waiter gets the result (nothing, when the refresh
  // was destroyed without one).
  void end(std::optional<TileRefresh> result) {
    std::list<Waiter> served;
    {
      MutexLock lock(mutex);
      if (ended) return;
      ended = true;
      outcome = result;
      served.swap(waiters);
    }
    if (auto table = owner.lock()) table->remove(tile, this);
    if (!result) return;  // the waiters' frames go with `served`
    for (Waiter& waiter : served) waiter.resume(*result);
  }

  const Tile tile;
  const asio::any_io_executor executor;  // where the refresh runs
  const std::weak_ptr<RefreshesInFlight> owner;
  // The refresh's cancellation; shared with its completion, which outlives it.
  const std::shared_ptr<asio::cancellation_signal> cancel =
      std::make_shared<asio::cancellation_signal>();
  WaitersWatch watch{*cancel};

  Mutex mutex;
  std::size_t members GUARDED_BY(mutex) = 1;  // waiters joined and not gone
  bool abandoned GUARDED_BY(mutex) = false;
  bool ended GUARDED_BY(mutex) = false;
  std::optional<TileRefresh> outcome GUARDED_BY(mutex);
  std::uint64_t next_id GUARDED_BY(mutex) = 0;
  std::list<Waiter> waiters GUARDED_BY(mutex);
};

std::shared_ptr<RefreshesInFlight::Entry> RefreshesInFlight::enter(
    const Tile& tile, const asio::any_io_executor& executor, bool& created) {
  MutexLock lock(mutex_);
  auto found = entries_.find(tile);
  if (found != entries_.end()) {
    Entry& entry = *found->second;
    MutexLock entry_lock(entry.mutex);
    if (!entry.abandoned && !entry.ended) {
      ++entry.members;
      created = false;
      return found->second;
    }
  }
  created = true;
  auto entry = std::make_shared<Entry>(tile, executor, weak_from_this());
  entries_[tile] = entry;
  return entry;
}

void RefreshesInFlight::remove(const Tile& tile, const Entry* entry) {
  MutexLock lock(mutex_);
  auto found = entries_.find(tile);
  if (found != entries_.end() && found->second.get() == entry) entries_.erase(found);
}

std::size_t RefreshesInFlight::size() const {
  MutexLock lock(mutex_);
  return entries_.size();
}

namespace {

constexpr std::string_view kLogTarget = "quillmap::routes";

using Entry = RefreshesInFlight::Entry;

// The refresh's result, or nothing when the waiter has left (its coroutine was
// cancelled) or the refresh was destroyed without one.
asio::awaitable<std::optional<TileRefresh>> wait_for(std::shared_ptr<Entry> entry) {
  auto initiate = [entry = std::move(entry)](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto resume = resume_at_home(std::move(handler));
    std::optional<TileRefresh> ready;
    {
      MutexLock lock(entry->mutex);
      if (!entry->ended) {
        const std::uint64_t id = entry->next_id++;
        // Assigned before the waiter is listed: a result from another thread
        // clears the slot as it resumes the waiter, so it must come after.
        if (slot.is_connected()) {
          slot.assign([entry, id](asio::cancellation_type) { entry->leave(id); });
        }
        entry->waiters.push_back(Entry::Waiter{id, std::move(resume)});
        return;
      }
      ready = entry->outcome;
    }
    resume(std::move(ready));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<TileRefresh>)>(
      std::move(initiate), asio::use_awaitable);
}

// The shared refresh: refresh_tile watched by the waiters, then its result to them.
asio::awaitable<void> run_refresh(AppState state, std::shared_ptr<const LayerState> layer,
                                  std::string layer_name, std::shared_ptr<Entry> entry) {
  // Destroyed without running to its end (the process stopping), the refresh
  // lets its waiters go with it.
  struct EndsWaits {
    std::shared_ptr<Entry> entry;
    ~EndsWaits() { entry->end(std::nullopt); }
  };
  EndsWaits ends{entry};
  TileRefresh got;
  try {
    got = co_await refresh_tile(state, *layer, layer_name, std::get<0>(entry->tile),
                                std::get<1>(entry->tile), std::get<2>(entry->tile), entry->watch);
  } catch (const std::exception& e) {
    if (!entry->watch.cancelled())
      log::error(kLogTarget, std::string("refresh failed: ") + e.what());
    got = TileRefresh{};
    got.kind =
        entry->watch.cancelled() ? SourcesResult::Kind::Cancelled : SourcesResult::Kind::Failed;
  }
  entry->end(std::move(got));
}

void start_refresh(const AppState& state, std::shared_ptr<const LayerState> layer,
                   std::string_view layer_name, std::shared_ptr<Entry> entry) {
  auto cancel = entry->cancel;
  auto slot = cancel->slot();
  auto done = [cancel](std::exception_ptr) {};
  auto executor = entry->executor;
  asio::co_spawn(executor,
                 run_refresh(state, std::move(layer), std::string(layer_name), std::move(entry)),
                 asio::bind_cancellation_slot(slot, std::move(done)));
}

asio::awaitable<TileRefresh> join(AppState state, std::shared_ptr<const LayerState> layer,
                                  std::string layer_name, std::uint8_t z, std::uint32_t x,
                                  std::uint32_t y, ClientWatch& watch) {
  const auto executor = co_await asio::this_coro::executor;
  bool created = false;
  std::shared_ptr<Entry> entry = layer->refreshes_in_flight->enter({z, x, y}, executor, created);
  if (created) {
    start_refresh(state, layer, layer_name, entry);
  } else if (layer->metrics != nullptr) {
    layer->metrics->count_coalesced();
  }
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  std::optional<TileRefresh> got;
  bool waited = false;
  {
    ClientWatch::Scope watching(watch);
    if (!cancelled(cancellation)) {
      waited = true;
      got = co_await wait_for(entry);
    }
  }
  if (!waited) entry->leave(std::nullopt);
  if (!got || cancelled(cancellation)) {
    TileRefresh gone;
    gone.kind = SourcesResult::Kind::Cancelled;
    co_return gone;
  }
  co_return std::move(*got);
}

}  // namespace

asio::awaitable<TileRefresh> coalesced_refresh(const AppState& state,
                                               const std::shared_ptr<const LayerState>& layer,
                                               std::string_view layer_name, std::uint8_t z,
                                               std::uint32_t x, std::uint32_t y,
                                               ClientWatch& watch) {
  if (!state.config->coalesce_misses)
    return refresh_tile(state, *layer, layer_name, z, x, y, watch);
  return join(state, layer, std::string(layer_name), z, x, y, watch);
}

}  // namespace quillmap
