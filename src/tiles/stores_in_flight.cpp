/*
 * Keeps a count of running stores per tile and a set of tiles whose file was replaced without a
 * row, both under one mutex. enter() raises the count and returns an Entry, whose destructor calls
 * leave() to lower it and apply the outcome the store reported.
 */
#include "tiles/stores_in_flight.hpp"

#include <functional>
#include <utility>

namespace quillmap {

std::size_t StoresInFlight::KeyHash::operator()(const Key& key) const {
  std::uint64_t packed = static_cast<std::uint64_t>(key.x) << 32 | key.y;
  return std::hash<std::uint64_t>{}(packed ^
                                    (static_cast<std::uint64_t>(key.z) * 0x9e3779b97f4a7c15u));
}

// The source's set_ becomes null, so one enter() is matched by one leave() however often the entry
// moves.
StoresInFlight::Entry::Entry(Entry&& other) noexcept
    : set_(std::exchange(other.set_, nullptr)), key_(other.key_), outcome_(other.outcome_) {}

StoresInFlight::Entry::~Entry() {
  if (set_ != nullptr) set_->leave(key_, outcome_);
}

StoresInFlight::Entry StoresInFlight::enter(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
  Key key{z, x, y};
  MutexLock lock(mutex_);
  ++stores_[key];
  return Entry(this, key);
}

bool StoresInFlight::contains(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  MutexLock lock(mutex_);
  return stores_.contains(Key{z, x, y});
}

bool StoresInFlight::settled(std::uint8_t z, std::uint32_t x, std::uint32_t y) const {
  Key key{z, x, y};
  MutexLock lock(mutex_);
  return !stores_.contains(key) && !files_without_rows_.contains(key);
}

void StoresInFlight::leave(const Key& key, Entry::Outcome outcome) {
  MutexLock lock(mutex_);
  auto it = stores_.find(key);
  // Erased at zero because contains() and settled() test for the key, not its count.
  if (--it->second == 0) stores_.erase(it);
  if (outcome == Entry::Outcome::RowWritten) files_without_rows_.erase(key);
  if (outcome == Entry::Outcome::FileWithoutRow) files_without_rows_.insert(key);
}

}  // namespace quillmap
