// The periodic upkeep of every layer's database: each kUpkeepInterval a commit
// that looks for changes that other processes made (so that the rows kept in
// memory follow them within a second) and writes the access times that hits
// recorded (so that meta.db shows a hit within two seconds). The work runs on
// each layer's commit thread; this task only asks for it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "tiles/layer_state.hpp"

namespace quillmap {

inline constexpr std::chrono::milliseconds kUpkeepInterval{500};

// Starts the task on the executor and returns at once; it runs detached for the
// life of the io_context.
void spawn_database_upkeep_task(const boost::asio::any_io_executor& executor,
                                std::shared_ptr<const LayerMap> layers);

}  // namespace quillmap
