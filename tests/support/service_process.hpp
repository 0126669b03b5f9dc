// The project's programs as child processes: a launcher with captured output,
// and a small valid configuration file for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmap::test {

// Paths of the built quillmap and quillmap-seed binaries.
std::string quillmap_binary();
std::string quillmap_seed_binary();

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// A running quillmap process (or another of the project's programs) with its
// output captured.
class ServiceProcess {
 public:
  // Starts the binary with args in dir, with extra environment variables and
  // NO_COLOR set unless given.
  ServiceProcess(std::vector<std::string> args, const std::filesystem::path& dir,
                 std::map<std::string, std::string> env = {},
                 std::string binary = quillmap_binary());
  ~ServiceProcess();  // kills the process if still running

  // Waits until standard output contains text; false if the process exits or
  // the timeout passes first.
  bool wait_for_output(std::string_view text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the process to exit by itself and returns what it printed.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void kill_now();
  void send_signal(int signal);
  std::string out() const;
  std::string err() const;
  int pid() const;
  bool running();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs quillmap to its exit (it must exit on its own).
ProcessResult run_quillmap(std::vector<std::string> args, const std::filesystem::path& dir,
                           std::map<std::string, std::string> env = {});
// Runs quillmap-seed to its exit, waiting at most timeout (then it is killed).
ProcessResult run_seed(std::vector<std::string> args, const std::filesystem::path& dir,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A small valid configuration; layers are (name, upstream_url, optional fallback).
struct TestLayer {
  std::string name;
  std::string upstream_url;
  std::optional<std::string> fallback_upstream_url;
};
std::string make_config(const std::string& bind_addr, const std::filesystem::path& cache_dir,
                        const std::vector<TestLayer>& layers, double max_cache_size_gb = 1,
                        std::uint32_t tile_ttl_days = 7,
                        std::uint64_t eviction_interval_secs = 3600);

}  // namespace quillmap::test
