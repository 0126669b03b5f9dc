// The tiles of one layer whose store is under way: from before its temporary
// file is written until its row's commit has returned. A store renames its file
// into place before the row commits, so in that gap a tile file has no row; the
// sweep, which removes row-less files that a killed run left, asks here first
// and leaves such a file alone, whatever the file times say.
//
//   auto entry = layer.stores_in_flight->enter(z, x, y);  // held for the whole store
//   if (layer.stores_in_flight->contains(z, x, y)) keep_the_file();
//
// A store that put its file in place but could not write its row says so
// (Entry::file_without_row): until a later store of the tile writes its row, the
// tile is not settled, since its row no longer describes its file.
//
// Thread-safe. Several stores of one tile may be under way at once; the tile
// counts as in flight until the last of them ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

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

    // This store's row is written: the tile's row and file agree again.
    void row_written() { outcome_ = Outcome::RowWritten; }
    // This store replaced the file but wrote no row.
    void file_without_row() { outcome_ = Outcome::FileWithoutRow; }

   private:
    friend class StoresInFlight;
    enum class Outcome : std::uint8_t { Unknown, RowWritten, FileWithoutRow };
    Entry(StoresInFlight* set, Key key) : set_(set), key_(key) {}
    StoresInFlight* set_;
    Key key_;
    Outcome outcome_ = Outcome::Unknown;
  };

  // Marks the tile as stored until the entry is destroyed; the set must outlive it.
  [[nodiscard]] Entry enter(std::uint8_t z, std::uint32_t x, std::uint32_t y);
  bool contains(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;
  // No store of the tile is under way, and none left its file without its row
  // since the last one that wrote its row.
  bool settled(std::uint8_t z, std::uint32_t x, std::uint32_t y) const;

 private:
  void leave(const Key& key, Entry::Outcome outcome);

  mutable Mutex mutex_;
  std::unordered_map<Key, int, KeyHash> stores_ GUARDED_BY(mutex_);  // by tile, how many
  std::unordered_set<Key, KeyHash> files_without_rows_ GUARDED_BY(mutex_);
};

}  // namespace quillmap
