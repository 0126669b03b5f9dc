// A bounded table of one value per tile, for what the hit path keeps in memory
// (rows, open descriptors): open addressing with linear probing in one
// allocation per shard, a clock hand for replacement, one lock per shard so
// that the I/O threads seldom meet. Entries cost their value and a few bytes,
// and leave no long-lived small blocks among the requests' allocations.
//
// Filling from a slower source races with the changes that must win over it:
// a reader that looked up the database or opened a file just before a change
// committed would otherwise put back what the change replaced. Each shard
// counts its changes (put, erase, clear); a fill takes the stamp before it reads
// and puts its value only while the stamp still holds.
//
//   TileTable<Row>::Stamp stamp = table.stamp(key);
//   ... read the row from the database ...
//   table.fill(key, stamp, row);       // dropped if a change came meanwhile
//   table.visit(key, [&](Row& row) { ...; return TileTable<Row>::Keep; });
//
// Bounded: at most capacity entries in all (the shards' shares add up to it
// exactly); when a shard is full, an entry not visited since it was put (or
// since the clock hand last passed it) is replaced; capacity 0 holds nothing.
// Value must be default-constructible and movable; its destructor runs when an
// entry leaves. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/mutex.hpp"

namespace quillmap {

struct TileKey {
  std::uint8_t z = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  friend bool operator==(const TileKey&, const TileKey&) = default;
};

template <class Value>
class TileTable {
 public:
  static constexpr std::size_t kShards = 16;
  using Stamp = std::uint64_t;
  enum Visit { Keep, Erase };

  explicit TileTable(std::size_t capacity) {
    for (std::size_t i = 0; i < kShards; ++i) {
      auto shard = std::make_unique<Shard>();
      MutexLock lock(shard->mutex);
      shard->capacity = capacity / kShards + (i < capacity % kShards ? 1 : 0);
      // A third of the slots stay free, which keeps the probe runs short.
      if (shard->capacity > 0) shard->slots.resize(shard->capacity + shard->capacity / 2 + 1);
      shards_.push_back(std::move(shard));
    }
  }
  TileTable(const TileTable&) = delete;
  TileTable& operator=(const TileTable&) = delete;

  // Runs visit(value) on the tile's entry under its shard's lock, then keeps or
  // erases the entry as it answers (an erase counts as a change). False when
  // the tile has no entry.
  template <class Fn>
  bool visit(const TileKey& key, Fn&& visit) {
    Shard& shard = shard_of(key);
    MutexLock lock(shard.mutex);
    std::optional<std::size_t> index = find(shard, key);
    if (!index) return false;
    Slot& slot = shard.slots[*index];
    if (visit(slot.value) == Erase) {
      erase_at(shard, *index);
      ++shard.changes;
    } else {
      slot.used = true;
    }
    return true;
  }

  // The count of changes of the tile's shard, for fill().
  Stamp stamp(const TileKey& key) const {
    const Shard& shard = shard_of(key);
    MutexLock lock(shard.mutex);
    return shard.changes;
  }

  // Puts the value for the tile unless its shard changed since stamp was taken;
  // true when it was put.
  bool fill(const TileKey& key, Stamp stamp, Value value) {
    Shard& shard = shard_of(key);
    MutexLock lock(shard.mutex);
    if (shard.changes != stamp || shard.capacity == 0) return false;
    put_locked(shard, key, std::move(value));
    return true;
  }

  // Puts the value for the tile, a change: a fill stamped before it is dropped.
  void put(const TileKey& key, Value value) {
    Shard& shard = shard_of(key);
    MutexLock lock(shard.mutex);
    ++shard.changes;
    if (shard.capacity > 0) put_locked(shard, key, std::move(value));
  }

  // Removes the tile's entry, if any; a change.
  void erase(const TileKey& key) {
    Shard& shard = shard_of(key);
    MutexLock lock(shard.mutex);
    ++shard.changes;
    if (auto index = find(shard, key)) erase_at(shard, *index);
  }

  // Removes every entry; a change of every shard.
  void clear() {
    for (auto& shard : shards_) {
      MutexLock lock(shard->mutex);
      ++shard->changes;
      for (Slot& slot : shard->slots) slot = Slot{};
      shard->count = 0;
    }
  }

  // Calls fn(key, value) for every entry, shard by shard under its lock, and
  // erases those for which it answers Erase.
  template <class Fn>
  void erase_if(Fn&& fn) {
    for (auto& shard : shards_) {
      MutexLock lock(shard->mutex);
      for (std::size_t i = 0; i < shard->slots.size();) {
        Slot& slot = shard->slots[i];
        if (slot.occupied && fn(slot.key, slot.value) == Erase) {
          erase_at(*shard, i);  // a later slot may move into i: look at it again
          ++shard->changes;
        } else {
          ++i;
        }
      }
    }
  }

  // Removes up to n entries, whichever come first; how many went.
  std::size_t shed(std::size_t n) {
    std::size_t removed = 0;
    erase_if([&](const TileKey&, const Value&) {
      if (removed == n) return Keep;
      ++removed;
      return Erase;
    });
    return removed;
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const auto& shard : shards_) {
      MutexLock lock(shard->mutex);
      total += shard->count;
    }
    return total;
  }

 private:
  struct Slot {
    Value value = Value();
    TileKey key;
    bool occupied = false;
    bool used = false;  // the clock hand's second chance
  };
  struct Shard {
    mutable Mutex mutex;
    std::size_t capacity = 0;  // set once, before the table is shared
    std::vector<Slot> slots GUARDED_BY(mutex);
    std::size_t count GUARDED_BY(mutex) = 0;
    std::size_t hand GUARDED_BY(mutex) = 0;
    Stamp changes GUARDED_BY(mutex) = 0;
  };

  static std::uint64_t hash(const TileKey& key) {
    return ((std::uint64_t{key.x} << 32 | key.y) ^ std::uint64_t{key.z} << 59) *
           0x9e3779b97f4a7c15ull;
  }

  // Neighbouring tiles fall in different shards.
  static std::size_t shard_index(const TileKey& key) { return (key.x ^ key.y ^ key.z) % kShards; }
  Shard& shard_of(const TileKey& key) { return *shards_[shard_index(key)]; }
  const Shard& shard_of(const TileKey& key) const { return *shards_[shard_index(key)]; }

  static std::size_t home_of(const Shard& shard, const TileKey& key) REQUIRES(shard.mutex) {
    return static_cast<std::size_t>((hash(key) >> 32) % shard.slots.size());
  }

  static std::optional<std::size_t> find(const Shard& shard, const TileKey& key)
      REQUIRES(shard.mutex) {
    if (shard.slots.empty()) return std::nullopt;
    for (std::size_t i = home_of(shard, key);; i = (i + 1) % shard.slots.size()) {
      const Slot& slot = shard.slots[i];
      if (!slot.occupied) return std::nullopt;
      if (slot.key == key) return i;
    }
  }

  // Empties the slot and closes the gap it leaves in its probe run.
  static void erase_at(Shard& shard, std::size_t index) REQUIRES(shard.mutex) {
    const std::size_t n = shard.slots.size();
    shard.slots[index] = Slot{};
    --shard.count;
    // Moves back each later slot of the run that may live in the gap, so that
    // every entry stays reachable from its home slot.
    std::size_t gap = index;
    for (std::size_t i = (index + 1) % n; shard.slots[i].occupied; i = (i + 1) % n) {
      std::size_t home = home_of(shard, shard.slots[i].key);
      bool home_after_gap = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
      if (home_after_gap) continue;
      shard.slots[gap] = std::move(shard.slots[i]);
      shard.slots[i] = Slot{};
      gap = i;
    }
  }

  // Frees one slot by the clock: the first one not used since put or passed.
  static void evict_one(Shard& shard) REQUIRES(shard.mutex) {
    const std::size_t n = shard.slots.size();
    for (;; shard.hand = (shard.hand + 1) % n) {
      Slot& slot = shard.slots[shard.hand];
      if (!slot.occupied) continue;
      if (slot.used) {
        slot.used = false;
        continue;
      }
      erase_at(shard, shard.hand);
      return;
    }
  }

  static void put_locked(Shard& shard, const TileKey& key, Value value) REQUIRES(shard.mutex) {
    if (auto index = find(shard, key)) {
      shard.slots[*index].value = std::move(value);
      return;
    }
    if (shard.count >= shard.capacity) evict_one(shard);
    std::size_t i = home_of(shard, key);
    while (shard.slots[i].occupied) i = (i + 1) % shard.slots.size();
    shard.slots[i] = Slot{std::move(value), key, true, false};
    ++shard.count;
  }

  std::vector<std::unique_ptr<Shard>> shards_;
};

}  // namespace quillmap
