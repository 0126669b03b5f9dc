// quillmap-seed: warms a running quillmap service's cache with every tile of the
// configuration's [seed] box, by asking the service for each tile (HEAD). With
// --expire or --purge it instead asks the admin listeners of one or more nodes
// to expire or purge the tiles of a selection (invalidation_client.hpp).
//
// Exit status: 0 when every tile was answered 200 or 404 (every node and layer
// answered 200); 1 for a configuration error ("Error: ..." on standard error),
// any other answer, a request without an answer, or an interrupted run; 2 for a
// usage error, a malformed --bbox or --zooms among them. SIGINT or SIGTERM lets
// the requests in flight finish and prints the summary; a second one ends at once.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "http/http_client.hpp"
#include "seed/invalidation_client.hpp"
#include "seed/seed.hpp"
#include "service/config.hpp"

namespace {

using namespace quillmap;

constexpr int kUsageError = 2;
constexpr std::string_view kUserAgent = "quillmap-seed";
// The service may try a slow primary and a slow fallback, with back-off, before it
// answers; the seeder waits for that.
constexpr auto kRequestTimeout = std::chrono::minutes(5);
// An expire or purge is answered once every change is committed: on a layer of
// tens of millions of rows, many minutes.
constexpr auto kInvalidationTimeout = std::chrono::hours(24);

struct Args {
  std::filesystem::path config = "config.toml";
  std::vector<std::string> layers;
  std::string url;
  bool dry_run = false;
  bool expire = false;
  bool purge = false;
  std::vector<std::string> admin;
  std::optional<std::string> bbox;
  std::optional<std::string> zooms;
  std::optional<std::string> tiles_file;
  bool all = false;
};

// A failure that ends the program with its own exit status.
struct Failure {
  Error error;
  int status = 1;
};

void print_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::expected<std::vector<std::string>, Failure> chosen_layers(
    const Config& config, const std::vector<std::string>& named) {
  std::vector<std::string> layers;
  if (named.empty()) {
    for (const auto& [name, layer] : config.layers) layers.push_back(name);
    return layers;
  }
  for (const std::string& name : named) {
    if (!config.layers.contains(name)) {
      return std::unexpected(
          Failure{Error{"no layer '" + name + "' in the configuration"}, kUsageError});
    }
    if (std::ranges::find(layers, name) == layers.end()) layers.push_back(name);
  }
  return layers;
}

std::expected<std::string, Failure> base_url(const Config& config, const std::string& url) {
  std::string base = url.empty() ? "http://" + config.bind_addr : url;
  if (!base.starts_with("http://") && !base.starts_with("https://")) {
    return std::unexpected(
        Failure{Error{"--url must start with http:// or https://, not " + base}, kUsageError});
  }
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

boost::asio::awaitable<void> run_into(Seeder& seeder, SeedReport& report) {
  report = co_await seeder.run();
}

void print_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// The expiry list of --tiles: a file, or standard input for "-".
std::expected<std::string, Failure> read_tile_list(const std::string& file) {
  if (file == "-") {
    std::string text;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, stdin)) text.append(chunk, n);
    if (std::ferror(stdin)) return std::unexpected(Failure{Error{"cannot read standard input"}});
    return text;
  }
  auto text = read_whole_file(file);
  if (!text) {
    return std::unexpected(Failure{Error{"cannot read " + file + ": " + text.error().message()}});
  }
  return std::move(*text);
}

// What both commands start from: the configuration with a checked [seed] table,
// and the layers to work on.
struct Setting {
  Config config;
  std::vector<std::string> layers;
};

std::expected<Setting, Failure> load_setting(const Args& args) {
  auto config = load_config(args.config);
  if (!config) return std::unexpected(Failure{config.error()});
  if (auto checked = check_seed_config(config->seed); !checked) {
    return std::unexpected(Failure{checked.error()});
  }
  auto layers = chosen_layers(*config, args.layers);
  if (!layers) return std::unexpected(layers.error());
  return Setting{std::move(*config), std::move(*layers)};
}

std::expected<int, Failure> invalidate(const Args& args) {
  auto setting = load_setting(args);
  if (!setting) return std::unexpected(setting.error());
  const Config& config = setting->config;
  SelectionArgs selection{args.bbox, args.zooms, std::nullopt, args.all};
  // The list is read once the choice is known good: standard input is read only once.
  if (args.tiles_file) selection.tiles.emplace();
  if (auto one = check_one_selection(selection); !one) {
    return std::unexpected(Failure{one.error(), kUsageError});
  }
  if (args.tiles_file) {
    auto text = read_tile_list(*args.tiles_file);
    if (!text) return std::unexpected(text.error());
    selection.tiles = std::move(*text);
  }
  InvalidationKind kind = args.expire ? InvalidationKind::Expire : InvalidationKind::Purge;
  auto plan = plan_invalidation(kind, selection, config.seed);
  if (!plan) {
    return std::unexpected(Failure{plan.error(), selection.tiles ? 1 : kUsageError});
  }
  std::vector<std::string> nodes = args.admin;
  if (nodes.empty() && config.admin_bind_addr) nodes.push_back(*config.admin_bind_addr);
  if (nodes.empty()) {
    return std::unexpected(Failure{
        Error{"no admin listener: set admin_bind_addr in the configuration or give --admin"},
        kUsageError});
  }
  for (const std::string& node : nodes) plan->admin_urls.push_back(admin_url(node));
  plan->admin_token = config.admin_token;
  plan->layers = std::move(setting->layers);

  boost::asio::io_context ioc(1);
  auto client = HttpClient::create({kInvalidationTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  int status = 1;
  std::string crash;
  auto run = [&]() -> boost::asio::awaitable<void> {
    status = co_await send_invalidation(**client, *plan, print_out, print_err);
  };
  boost::asio::co_spawn(ioc, run, [&crash](std::exception_ptr error) {
    if (error) crash = exception_text(error);
  });
  ioc.run();
  (*client)->shutdown();
  if (!crash.empty()) return std::unexpected(Failure{Error{"invalidation failed: " + crash}});
  return status;
}

std::expected<int, Failure> seed(const Args& args) {
  auto setting = load_setting(args);
  if (!setting) return std::unexpected(setting.error());
  const Config& config = setting->config;
  std::vector<std::string>& layers = setting->layers;
  if (args.dry_run) {
    print_out(format_tile_counts(TileWalk(config.seed, layers.size()), layers));
    return 0;
  }
  auto base = base_url(config, args.url);
  if (!base) return std::unexpected(base.error());

  boost::asio::io_context ioc(1);
  auto client = HttpClient::create({kRequestTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  SeedSettings settings{*base, std::move(layers), config.seed,
                        isatty(STDOUT_FILENO) ? ProgressStyle::Live : ProgressStyle::Plain};
  SeedSeams seams{[client = *client](std::string url) {
                    return client->head(std::move(url), std::string(kUserAgent));
                  },
                  print_out};
  Seeder seeder(std::move(settings), std::move(seams));

  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    seeder.request_stop();
    signals.clear();  // back to the default action: a second signal ends the process
  });
  SeedReport report;
  std::string crash;
  auto on_end = [&signals, &crash](std::exception_ptr error) {
    signals.cancel();
    if (error) crash = exception_text(error);
  };
  boost::asio::co_spawn(ioc, run_into(seeder, report), on_end);
  ioc.run();
  (*client)->shutdown();
  if (!crash.empty()) return std::unexpected(Failure{Error{"seeding failed: " + crash}});
  if (!report.gave_up.empty()) return std::unexpected(Failure{Error{report.gave_up}});
  return seed_exit_status(report);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  Args args;
  CLI::App app{
      "Warms the tile cache of a running quillmap service with the tiles of the "
      "configuration's [seed] box"};
  app.failure_message(CLI::FailureMessage::help);
  app.set_version_flag("--version", "quillmap-seed " QUILLMAP_VERSION);
  app.add_option("-c,--config", args.config, "Configuration file of the service")
      ->type_name("CONFIG")
      ->default_str("config.toml");
  app.add_option("--layer", args.layers, "Seed this layer (repeatable); default: every layer")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--url", args.url, "Base URL of the service; default: http:// + bind_addr")
      ->type_name("BASE");
  auto* dry_run = app.add_flag("--dry-run", args.dry_run,
                               "Print the number of tiles per zoom and layer, send nothing");
  auto* expire = app.add_flag(
      "--expire", args.expire,
      "Instead of seeding, mark the selected cached tiles stale on every node (admin listener)");
  auto* purge =
      app.add_flag("--purge", args.purge,
                   "Instead of seeding, remove the selected tiles' files and rows on every node");
  expire->excludes(purge)->excludes(dry_run);
  purge->excludes(dry_run);
  auto* admin = app.add_option("--admin", args.admin,
                               "Admin listener of a node (repeatable); default: admin_bind_addr")
                    ->type_name("ADDR")
                    ->allow_extra_args(false);
  auto* bbox = app.add_option("--bbox", args.bbox, "Box to select; default: the [seed] box")
                   ->type_name("W,S,E,N");
  auto* zooms = app.add_option("--zooms", args.zooms, "Zooms to select; default: the [seed] zooms")
                    ->type_name("MIN-MAX");
  auto* tiles = app.add_option("--tiles", args.tiles_file,
                               "Select the tiles of an expiry list, one z/x/y per line (- for "
                               "standard input)")
                    ->type_name("FILE");
  auto* all = app.add_flag("--all", args.all, "Select every cached tile of the layers");
  for (auto* option : {admin, bbox, zooms, tiles, all}) {
    option->group("Expire and purge (with --expire or --purge)");
  }
  expire->group("Expire and purge (with --expire or --purge)");
  purge->group("Expire and purge (with --expire or --purge)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  const bool invalidating = args.expire || args.purge;
  for (auto* option : {admin, bbox, zooms, tiles, all}) {
    if (!invalidating && option->count() > 0) {
      std::fprintf(stderr, "%s goes with --expire or --purge\n", option->get_name().c_str());
      return kUsageError;
    }
  }

  auto outcome = invalidating ? invalidate(args) : seed(args);
  if (!outcome) {
    std::fputs(format_report(outcome.error().error).c_str(), stderr);
    return outcome.error().status;
  }
  return *outcome;
}
