/*
 * Launches a child program with posix_spawn and collects its standard output and error through two
 * pipes, each drained by its own thread into a string that can be read while the child runs. The
 * child's end is noticed by polling reap, which the waiting and signalling methods go through and
 * which records the exit status once. The mutex guards the two strings; the reader threads do not
 * touch the pid and exit fields. On shutdown the child has to be dead before the readers are
 * joined, because they stop only when their pipe closes.
 */
#include "support/service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "support/loopback_http.hpp"

extern char** environ;

namespace quillmap::test {

std::string quillmap_binary() {
  return QUILLMAP_BINARY;
}

std::string quillmap_seed_binary() {
  return QUILLMAP_SEED_BINARY;
}

struct ServiceProcess::Impl {
  pid_t pid = -1;
  int status = -1;
  bool exited = false;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;

  // Runs on a reader thread and owns fd. It returns at end of file, which comes once the last
  // write end of the pipe is closed, or on a read error other than EINTR.
  void read_into(int fd, std::string Impl::*target) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Locked per chunk and not across the blocking read, so out() and err() stay usable while
      // the child is silent.
      std::lock_guard lock(mutex);
      (this->*target).append(buf, static_cast<std::size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }

  bool reap(bool block) {
    // A reaped pid may be given to another process, so waitpid must not be called for it again.
    if (exited) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) {
      exited = true;
      // Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL (9) gives 128 +
      // 9 = 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited;
  }
};

ServiceProcess::ServiceProcess(std::vector<std::string> args, const std::filesystem::path& dir,
                               std::map<std::string, std::string> env, std::string binary)
    : impl_(std::make_unique<Impl>()) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps these ends out of other children; a stray copy of a write end would hold
  // back the reader's end of file. The dup2 actions below make copies without the flag, so the
  // child keeps its own output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // Settings of the shell that runs the tests must not change the child. Lower-casing first
    // drops both HTTP_PROXY and https_proxy.
    if (name == "QUILLMAP_LOG" || name == "NO_COLOR" || lower_case(name).ends_with("_proxy"))
      continue;
    environment[name] = std::string(entry.substr(eq + 1));
  }
  // Not operator= with a literal: g++ 12 inlines that into a copy it takes for an
  // overlapping one (a -Wrestrict false positive, GCC PR 105329).
  environment.insert_or_assign("NO_COLOR", std::string("1"));
  // The caller's values go in last and so win, over NO_COLOR as well as over the names dropped
  // above.
  for (auto& [k, v] : env) environment[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : environment) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after env_strings is complete, as growing the vector could move
  // the strings and leave them dangling. The argv block keeps the same order.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The directory change happens in the child before the exec, so a relative binary path would be
  // looked up from dir. posix_spawn does not search PATH.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  int rc = posix_spawn(&impl_->pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  impl_->out_reader = std::thread([this, fd = out_pipe[0]] { impl_->read_into(fd, &Impl::out); });
  impl_->err_reader = std::thread([this, fd = err_pipe[0]] { impl_->read_into(fd, &Impl::err); });
}

ServiceProcess::~ServiceProcess() {
  // Killing first closes the child's pipe ends and lets the readers finish. Both must be joined
  // before impl_ goes, since they write into it and destroying a joinable thread ends the program.
  kill_now();
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

int ServiceProcess::pid() const {
  return impl_->pid;
}

bool ServiceProcess::running() {
  return !impl_->reap(false);
}

// Searches everything printed so far, so text that arrived before the call or was split over two
// reads is found too.
bool ServiceProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (impl_->out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The lock is released around reap so that the readers can go on appending.
    lock.unlock();
    bool gone = impl_->reap(false);
    lock.lock();
    if (gone && impl_->out.find(text) == std::string::npos) {
      // The child is gone but its last output may still be on its way through the pipe, so the
      // reader gets up to 50 ms more before the final look.
      impl_->changed.wait_for(lock, std::chrono::milliseconds(50));
      return impl_->out.find(text) != std::string::npos;
    }
    // An exit notifies nobody, so the wait is cut into 20 ms slices to notice it.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

ProcessResult ServiceProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Past the deadline the child is killed, and the result then carries exit code 137 with whatever
  // had been printed.
  if (!impl_->exited) kill_now();
  // Joining before out() and err() are read makes the captured text complete.
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
  return ProcessResult{impl_->status, out(), err()};
}

void ServiceProcess::kill_now() {
  if (!impl_->reap(false)) {
    ::kill(impl_->pid, SIGKILL);
    // Blocking is fine here because SIGKILL cannot be caught or ignored. It also leaves no zombie
    // behind.
    impl_->reap(true);
  }
}

void ServiceProcess::send_signal(int signal) {
  // Reaping first avoids signalling a pid that no longer belongs to the child; after its exit this
  // does nothing.
  if (!impl_->reap(false)) ::kill(impl_->pid, signal);
}

std::string ServiceProcess::out() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string ServiceProcess::err() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

ProcessResult run_quillmap(std::vector<std::string> args, const std::filesystem::path& dir,
                           std::map<std::string, std::string> env) {
  ServiceProcess process(std::move(args), dir, std::move(env));
  return process.wait();
}

ProcessResult run_seed(std::vector<std::string> args, const std::filesystem::path& dir,
                       std::chrono::milliseconds timeout) {
  ServiceProcess process(std::move(args), dir, {}, quillmap_seed_binary());
  return process.wait(timeout);
}

std::string make_config(const std::string& bind_addr, const std::filesystem::path& cache_dir,
                        const std::vector<TestLayer>& layers, double max_cache_size_gb,
                        std::uint32_t tile_ttl_days, std::uint64_t eviction_interval_secs) {
  std::string text = fmt::format(
      "bind_addr = \"{}\"\ncache_dir = \"{}\"\nmax_cache_size_gb = {}\ntile_ttl_days = {}\n"
      "user_agent = \"quillmap-test/1.0\"\neviction_interval_secs = {}\n",
      bind_addr, cache_dir.string(), max_cache_size_gb, tile_ttl_days, eviction_interval_secs);
  // In TOML a key belongs to the table header above it, so the top-level keys have to come before
  // the first layer, and a layer's fallback directly after its upstream_url.
  for (const TestLayer& layer : layers) {
    text += fmt::format("[layers.\"{}\"]\nupstream_url = \"{}\"\n", layer.name, layer.upstream_url);
    if (layer.fallback_upstream_url) {
      text += fmt::format("fallback_upstream_url = \"{}\"\n", *layer.fallback_upstream_url);
    }
  }
  text +=
      "[seed]\nmin_zoom = 0\nmax_zoom = 5\nmin_lat = 47.0\nmax_lat = 55.0\nmin_lon = 5.5\n"
      "max_lon = 15.5\nparallelism = 4\ndelay_ms = 100\n";
  return text;
}

}  // namespace quillmap::test
