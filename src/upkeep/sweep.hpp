// Clearing away what a killed run left in the layers' cache directories:
// temporary files of stores that never finished, and tile files whose row never
// reached meta.db (the file is renamed into place before its row is committed).
//
// The walk runs in the background once the service listens, on a thread of its
// own at idle CPU and I/O priority, a few directory entries at a time with a
// pause after each step, so that requests do not feel it. It only ever removes
// files modified before the process started (less a second of slack for coarse
// file times), never a temporary file of this run, and never the file of a tile
// whose store is under way (LayerState::stores_in_flight), so a store in progress
// is safe whatever the clocks say. A tile file without a row is removed as
// remove_rowless_tile_file removes one: parked, looked at again, put back when a
// store of the tile began or finished in between.
//
//   Sweeper sweeper(state.layers, started);  // walks every layer once, then ends
//
// Each layer that lost anything logs one INFO line "Removed leftover files" with
// `layer`, `removed` (files) and `freed_bytes`; a database error ends that
// layer's walk with the ERROR line "Sweep error: {error}".
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "base/mutex.hpp"
#include "tiles/layer_state.hpp"
#include "upkeep/rowless_file_removal.hpp"

namespace quillmap {

struct SweepTotals {
  std::uint64_t removed = 0;  // files
  std::uint64_t bytes = 0;
};

// Called after every step of the walk; false ends the walk.
using SweepRest = std::function<bool()>;

// Walks {layer dir}/{z}/{x}/ of one layer and removes, among the regular files
// modified before cutoff, the temporary files of earlier runs' stores
// (is_temporary_file_name) and the tile files (the names parse_tile_file_name and
// the directory parsers take) that have no row and no store in flight. Keeps
// everything else: newer files, files with a row, names the store never writes,
// directories. Calls rest() after every `step` entries.
// Logs as described above and returns what it removed. Call from one thread per
// layer at a time; the layer may serve requests meanwhile.
SweepTotals sweep_layer(std::string_view name, const LayerState& layer,
                        std::chrono::system_clock::time_point cutoff, std::size_t step,
                        const SweepRest& rest, const RowlessFileHooks& hooks = {});

// The background walk over every layer, one after another, on its own thread.
class Sweeper {
 public:
  struct Pace {
    std::size_t step = 64;                // directory entries between pauses
    std::chrono::milliseconds pause{10};  // how long each pause is
    std::chrono::seconds slack{1};        // files this much older than start-up are old
  };

  // Starts the thread at once; `started` is when the process started, before
  // anything was stored.
  Sweeper(std::shared_ptr<const LayerMap> layers, std::chrono::system_clock::time_point started,
          Pace pace);
  Sweeper(std::shared_ptr<const LayerMap> layers, std::chrono::system_clock::time_point started)
      : Sweeper(std::move(layers), started, Pace{}) {}
  // Ends the walk at its next step and joins the thread.
  ~Sweeper();
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // Blocks until every layer has been walked; for tests.
  void wait();

 private:
  void run(std::shared_ptr<const LayerMap> layers, std::chrono::system_clock::time_point cutoff);
  bool rest();

  Pace pace_;
  Mutex mutex_;
  CondVar changed_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool done_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace quillmap
