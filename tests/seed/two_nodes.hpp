// The fixture of the quillmap-seed commands that reach several nodes (--expire,
// --purge, --export, --import): two in-process services of one layer "a", each
// caching from one scripted upstream into a directory of its own and each with
// an admin listener, and a config.toml in the test's directory that names the
// layer with an upstream nobody asks. A test class derives from it and scripts
// upstream_ in its own constructor; the nodes ask it only when a tile is asked.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {

class TwoNodeTest : public ::testing::Test {
 protected:
  // command_timeout: how long run() lets the command take before killing it.
  explicit TwoNodeTest(std::chrono::seconds command_timeout = std::chrono::seconds(20))
      : command_timeout_(command_timeout) {
    for (int node = 0; node < 2; ++node) {
      nodes_[node].emplace(node_config("cache" + std::to_string(node)));
    }
    write_file(dir_.path() / "config.toml",
               make_config("127.0.0.1:1", dir_.path() / "unused", {{"a", "unused", std::nullopt}}));
  }

  // A node's configuration: layer "a" from upstream_, cached in dir_/cache,
  // with an admin listener.
  Config node_config(const std::string& cache) const {
    Config config =
        test_config(dir_.path() / cache, {{"a", upstream_.url("/{z}/{x}/{y}"), std::nullopt}});
    config.admin_bind_addr = "127.0.0.1:0";
    return config;
  }

  std::string url(int node) const {
    return "http://127.0.0.1:" + std::to_string(nodes_[node]->port());
  }
  std::string admin(int node) const {
    return "127.0.0.1:" + std::to_string(nodes_[node]->admin_port());
  }
  std::filesystem::path path(const std::string& name) const { return dir_.path() / name; }

  // Runs quillmap-seed in the test's directory.
  ProcessResult run(std::vector<std::string> args) const {
    return run_seed(std::move(args), dir_.path(), command_timeout_);
  }

  TempDir dir_;
  FakeUpstream upstream_;
  LogCapture logs_;
  std::optional<InProcessService> nodes_[2];

 private:
  std::chrono::seconds command_timeout_;
};

}  // namespace quillmap::test
