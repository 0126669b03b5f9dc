// quillmap: a caching HTTP proxy for raster map tiles.
//
// main() reads the command line and runs the start-up sequence: configuration,
// start-up log lines, HTTP client, application state, eviction task, router,
// listener; then it serves until the process is killed, sweeping away in the
// background what an earlier run left half done, and giving memory that a burst
// freed back to the system. A start-up failure
// prints "Error: {message}" on standard error and exits with status 1; a usage
// error exits with status 2.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>

#include "admin/admin_routes.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "http/http_server.hpp"
#include "metrics/registry.hpp"
#include "program/graceful_stop.hpp"
#include "runtime/cpu_budget.hpp"
#include "runtime/io_threads.hpp"
#include "runtime/service_manager.hpp"
#include "tiles/app_state.hpp"
#include "tiles/routes.hpp"
#include "upkeep/database_upkeep.hpp"
#include "upkeep/eviction.hpp"
#include "upkeep/sweep.hpp"
#include "upkeep/tile_selection.hpp"

namespace {

using namespace quillmap;

constexpr std::string_view kLogTarget = "quillmap";

struct Args {
  std::filesystem::path config = "config.toml";
  // Listening sockets from the service manager (socket activation): the first
  // serves the tiles in place of binding bind_addr.
  std::vector<int> inherited_sockets;
};

// File work blocks; a few more threads than I/O threads keep slow disks from queueing.
std::size_t blocking_thread_count(std::size_t io_threads) {
  return std::max<std::size_t>(4, 2 * io_threads);
}

// Each client connection and each upstream transfer holds a descriptor; the
// usual soft limit of 1,024 would cap the service at about a thousand clients.
// The hard limit is what the administrator allows, so the soft limit goes up to it.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void log_startup_lines(const Config& config) {
  log::info(kLogTarget, "Starting quillmap on " + config.bind_addr);
  log::info(kLogTarget, "Cache dir : " + config.cache_dir);
  log::info(kLogTarget,
            "Max cache : " + format_plain_double(config.max_cache_size_gb) + " GB (per layer)");
  log::info(kLogTarget, "TTL       : " + std::to_string(config.tile_ttl_days) + " days");
}

// A listener of its own when an address is configured; its failure names the key.
Result<std::optional<HttpServer>> bind_side_listener(IoThreads& threads, std::string_view key,
                                                     const std::optional<std::string>& addr,
                                                     HttpServerOptions options = {}) {
  if (!addr) return std::optional<HttpServer>{};
  auto server = HttpServer::bind(threads.context(0), *addr, options);
  if (!server) return fail(std::string(key) + ": " + server.error().message);
  return std::optional<HttpServer>{std::move(*server)};
}

// Whether the server listens where bind_addr says: the same port, and the same
// address unless bind_addr names a host rather than an address.
bool same_address(const std::string& bind_addr, const HttpServer& server) {
  std::string actual = server.local_address();
  if (actual == bind_addr) return true;
  std::size_t colon = bind_addr.rfind(':');
  std::string host = colon == std::string::npos ? bind_addr : bind_addr.substr(0, colon);
  boost::system::error_code ec;
  boost::asio::ip::make_address(host.starts_with('[') ? host.substr(1, host.size() - 2) : host, ec);
  return ec && colon != std::string::npos &&
         actual.ends_with(bind_addr.substr(colon));  // a host name: only the port is comparable
}

// Counts each layer's recorded totals once, on the pool, so that the cache
// gauges need not wait for the first eviction pass. Only after "Listening on":
// a large layer takes a while.
void count_totals_in_background(const LayerMap& layers, IoThreads& threads) {
  for (const auto& [name, layer] : layers) {
    boost::asio::co_spawn(threads.context(0), layer->db->recorded_totals(), boost::asio::detached);
  }
}

Result<void> run_service(const Args& args) {
  const auto started = std::chrono::system_clock::now();
  // One I/O thread per CPU the process may use (its affinity mask and cgroup
  // quota; QUILLMAP_THREADS overrides).
  const std::size_t io_threads = usable_cpus();
  // The pool outlives the I/O contexts: what they still hold when they go (the
  // layers, with their kept descriptors) closes its files through it.
  boost::asio::thread_pool blocking(blocking_thread_count(io_threads));
  IoThreads threads(io_threads);
  auto config_result = load_config(args.config);
  if (!config_result) return std::unexpected(config_result.error());
  auto config = std::make_shared<const Config>(std::move(*config_result));
  log_startup_lines(*config);

  auto client = HttpClient::create();
  if (!client) return std::unexpected(client.error());
  auto state = AppState::create(config, *client, blocking.get_executor(), threads.size());
  if (!state) return std::unexpected(state.error());
  // The status page shows the request counts, so the admin listener needs them too.
  if (config->metrics_bind_addr || config->admin_bind_addr) state->enable_metrics(threads.size());
  spawn_eviction_task(threads.context(0).get_executor(), *state, config->eviction_interval_secs);
  spawn_database_upkeep_task(threads.context(0).get_executor(), state->layers);
  std::shared_ptr<metrics::Registry> registry = state->metrics;
  std::shared_ptr<const LayerMap> layers = state->layers;
  // The admin routes include /metrics when both listeners name the same address.
  const bool shared_listener =
      config->admin_bind_addr && config->admin_bind_addr == config->metrics_bind_addr;
  std::shared_ptr<const Router> admin_routes;
  if (config->admin_bind_addr) {
    AdminOptions admin;
    admin.started_at =
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count();
    if (shared_listener) admin.metrics = registry;
    admin_routes = admin_router(*state, std::move(admin));
  }
  auto routes = router(std::move(*state));
  auto metrics_server = bind_side_listener(
      threads, "metrics_bind_addr", shared_listener ? std::nullopt : config->metrics_bind_addr);
  if (!metrics_server) return std::unexpected(metrics_server.error());
  HttpServerOptions admin_options;
  admin_options.body_limit = kAdminBodyLimit;
  auto admin_server =
      bind_side_listener(threads, "admin_bind_addr", config->admin_bind_addr, admin_options);
  if (!admin_server) return std::unexpected(admin_server.error());
  HttpServerOptions options;
  if (registry) options.open_connections = &registry->open_connections();
  auto server = args.inherited_sockets.empty()
                    ? HttpServer::bind(threads.context(0), config->bind_addr, options)
                    : HttpServer::adopt(threads.context(0), args.inherited_sockets[0], options);
  if (!server) return std::unexpected(server.error());
  log::info(kLogTarget, "Listening on " + config->bind_addr);
  if (!args.inherited_sockets.empty() && !same_address(config->bind_addr, *server)) {
    log::warn(kLogTarget, "The socket from the service manager listens on " +
                              server->local_address() + ", not on bind_addr (" + config->bind_addr +
                              "): tiles are served there");
  }
  server->serve(std::move(routes), threads.executors());
  if (*metrics_server) {
    log::info(kLogTarget, "Metrics on " + *config->metrics_bind_addr);
    (*metrics_server)->serve(metrics_router(registry), threads.executors());
  }
  if (*admin_server) {
    if (shared_listener) log::info(kLogTarget, "Metrics on " + *config->metrics_bind_addr);
    log::info(kLogTarget, "Admin on " + *config->admin_bind_addr);
    if (!(*admin_server)->loopback_only() && !config->admin_token) {
      log::warn(kLogTarget, "The admin listener on " + *config->admin_bind_addr +
                                " accepts connections from other machines and has no "
                                "authentication: keep it on loopback or behind an "
                                "authenticating proxy");
    } else if (!(*admin_server)->loopback_only()) {
      log::warn(kLogTarget, "The admin listener on " + *config->admin_bind_addr +
                                " accepts connections from other machines, and admin_token "
                                "crosses the network unencrypted: keep it on a trusted network "
                                "or behind a TLS proxy");
    }
    (*admin_server)->serve(admin_routes, threads.executors());
  }
  std::vector<HttpServer*> servers{&*server};
  if (*metrics_server) servers.push_back(&**metrics_server);
  if (*admin_server) servers.push_back(&**admin_server);
  GracefulStop stop(threads, std::move(servers), std::chrono::seconds(config->shutdown_grace_secs),
                    notify_service_manager);
  notify_service_manager(fmt::format("READY=1\nSTATUS=Serving {} layer{} on {}", layers->size(),
                                     layers->size() == 1 ? "" : "s", server->local_address()));
  if (registry) count_totals_in_background(*layers, threads);
  {
    Sweeper sweeper(layers, started);
    threads.run();
  }
  if (stop.requested()) {
    // A second signal now ends the process at once, also while a stalled file
    // system holds a pool job.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    blocking.join();  // the stores under way finish their files and queue their rows
    close_databases(*layers);
  }
  return ok();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed log pipe must not end the service; writes then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  Args args;
  args.inherited_sockets = inherited_sockets();
  log::init_from_env();
  // A log reader that stops reading must not stop the service.
  log::write_from_own_thread();

  CLI::App app{"Quorix HTTP tile proxy with LRU cache"};
  app.failure_message(CLI::FailureMessage::help);
  app.add_option("-c,--config", args.config)->type_name("CONFIG")->default_str("config.toml");
  app.set_version_flag("--version", "quillmap " QUILLMAP_VERSION);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  Result<void> outcome = run_service(args);
  log::flush(std::chrono::seconds(1));
  if (!outcome) {
    std::fputs(format_report(outcome.error()).c_str(), stderr);
    return 1;
  }
  return 0;
}
