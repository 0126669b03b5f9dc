// The tiles of one layer whose store is under way: from before its temporary
// file is written until its row's commit has returned. A store renames its file
// into place before the row commits, so in that gap a tile file has no row; the
// sweep, which removes row-less files that a killed run left, asks here first
// and leaves such a file alone, whatever the file times say.
//
//   auto entry = layer.stores_in_flight->enter(z, x, y);  // held for the whole store
//   if (layer.stores_in_flight->contains(z, x, y)) keep_the_file();
//
// Thread-safe. Several stores of one tile may be under way at once; the tile
// counts as in flight until the last of them ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "base/mutex.hpp"

namespace quillmap {

class StoresInFlight {
  struct Key {
    std::uint8_t z;
    std::uint32_t x;
    std::uint32_t y;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

 public:
  // Ends one store's stay in the set when destroyed; movable.
  class Entry {
   public:
    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    ~Entry();

   private:
    friend class StoresInFlight;
    Entry(StoresInFlight* set, Key key) : set_(set), key_(key) {}
    StoresInFlight* set_;
    Key key_;
  };

  // Marks the tile as stored until the entry is destroyed; the set must outlive it.
  [[nodiscard]] Entry enter(std::uint8_t z, std::uint32_t x, std::uint32_t y);
  bool contains(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

 private:
  void leave(const Key& key);

  mutable Mutex mutex_;
  std::unordered_map<Key, int, KeyHash> stores_ GUARDED_BY(mutex_);  // by tile, how many
};

}  // namespace quillmap
