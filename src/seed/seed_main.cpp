// quillmap-seed: warms a running quillmap service's cache with every tile of the
// configuration's [seed] box, by asking the service for each tile (HEAD). With
// --expire or --purge it instead asks the admin listeners of one or more nodes
// to expire or purge the tiles of a selection (invalidation_client.hpp). With
// --export it writes a selection of one layer to an MBTiles file
// (package_export.hpp), with --import it loads one into a layer
// (package_import.hpp).
//
// Exit status: 0 when every tile was answered 200 or 404 (every node and layer
// answered 200; every selected tile is in the exported file; every tile of the
// imported file was stored or found cached); 1 for a configuration error
// ("Error: ..." on standard error), any other answer, a request without an
// answer, an interrupted run, an existing --export file without --force, or an
// --import file refused; 2 for a usage error, a malformed --bbox or --zooms
// among them. SIGINT or SIGTERM lets the requests in flight finish and prints
// the summary (an export then writes no file); a second one ends at once.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"
#include "base/file_io.hpp"
#include "config/config.hpp"
#include "http/http_client.hpp"
#include "seed/invalidation_client.hpp"
#include "seed/mbtiles.hpp"
#include "seed/package_export.hpp"
#include "seed/package_import.hpp"
#include "seed/seed.hpp"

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
  std::optional<std::filesystem::path> export_file;
  std::optional<std::filesystem::path> import_file;
  bool cached_only = false;
  bool force = false;
  bool replace = false;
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

// The selection of --bbox, --zooms, --tiles and --all, with the --tiles list
// read in: a usage error when more than one way to select was given.
std::expected<SelectionArgs, Failure> read_selection_args(const Args& args) {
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
  return selection;
}

// A selection refused: a --tiles list's contents fail the run, anything else
// given is a usage error.
Failure selection_failure(Error error, const SelectionArgs& selection) {
  return Failure{std::move(error), selection.tiles ? 1 : kUsageError};
}

// Neither --admin nor admin_bind_addr names an admin listener.
Failure no_admin_listener() {
  return Failure{
      Error{"no admin listener: set admin_bind_addr in the configuration or give --admin"},
      kUsageError};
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
  auto selection = read_selection_args(args);
  if (!selection) return std::unexpected(selection.error());
  InvalidationKind kind = args.expire ? InvalidationKind::Expire : InvalidationKind::Purge;
  auto plan = plan_invalidation(kind, *selection, config.seed);
  if (!plan) return std::unexpected(selection_failure(plan.error(), *selection));
  std::vector<std::string> nodes = args.admin;
  if (nodes.empty() && config.admin_bind_addr) nodes.push_back(*config.admin_bind_addr);
  if (nodes.empty()) return std::unexpected(no_admin_listener());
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

// Runs a transfer on one thread; SIGINT or SIGTERM asks it to stop, a second
// one ends the process.
template <class Transfer, class Report>
std::optional<std::string> run_transfer(Transfer& transfer, Report& report) {
  boost::asio::io_context ioc(1);
  boost::asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    transfer.request_stop();
    signals.clear();  // back to the default action: a second signal ends the process
  });
  std::string crash;
  auto body = [&]() -> boost::asio::awaitable<void> { report = co_await transfer.run(); };
  boost::asio::co_spawn(ioc, body, [&](std::exception_ptr error) {
    signals.cancel();
    if (error) crash = exception_text(error);
  });
  ioc.run();
  if (!crash.empty()) return crash;
  return std::nullopt;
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

  auto client = HttpClient::create({kRequestTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  SeedSettings settings{*base, std::move(layers), config.seed,
                        isatty(STDOUT_FILENO) ? ProgressStyle::Live : ProgressStyle::Plain};
  SeedSeams seams{[client = *client](std::string url) {
                    return client->head(std::move(url), std::string(kUserAgent));
                  },
                  print_out};
  Seeder seeder(std::move(settings), std::move(seams));
  SeedReport report;
  auto crash = run_transfer(seeder, report);
  (*client)->shutdown();
  if (crash) return std::unexpected(Failure{Error{"seeding failed: " + *crash}});
  if (!report.gave_up.empty()) return std::unexpected(Failure{Error{report.gave_up}});
  return seed_exit_status(report);
}

// The one layer an export or import works on: --layer, or the only one configured.
std::expected<std::string, Failure> one_layer(const Setting& setting,
                                              const std::vector<std::string>& named) {
  if (named.size() > 1) {
    return std::unexpected(Failure{Error{"--export and --import take one --layer"}, kUsageError});
  }
  if (named.empty() && setting.config.layers.size() != 1) {
    return std::unexpected(
        Failure{Error{fmt::format("give --layer: the configuration has {} layers",
                                  setting.config.layers.size())},
                kUsageError});
  }
  return setting.layers.front();
}

// The admin listener of --admin or admin_bind_addr, and the headers it asks for.
std::expected<std::pair<std::string, ExtraHeaders>, Failure> admin_of(
    const Config& config, const std::vector<std::string>& named) {
  if (named.size() > 1) {
    return std::unexpected(Failure{Error{"--export and --import take one --admin"}, kUsageError});
  }
  std::optional<std::string> node = named.empty() ? config.admin_bind_addr : named.front();
  if (!node) return std::unexpected(no_admin_listener());
  return std::pair{admin_url(*node), admin_headers(config.admin_token)};
}

std::expected<int, Failure> export_package(const Args& args) {
  auto setting = load_setting(args);
  if (!setting) return std::unexpected(setting.error());
  const Config& config = setting->config;
  auto layer = one_layer(*setting, args.layers);
  if (!layer) return std::unexpected(layer.error());
  auto selection_args = read_selection_args(args);
  if (!selection_args) return std::unexpected(selection_args.error());
  auto selection = export_selection(*selection_args, config.seed, args.cached_only);
  if (!selection) return std::unexpected(selection_failure(selection.error(), *selection_args));
  auto base = base_url(config, args.url);
  if (!base) return std::unexpected(base.error());
  ExportSettings settings{*base,
                          "",
                          {},
                          *layer,
                          std::move(*selection),
                          args.cached_only,
                          config.seed.parallelism,
                          std::chrono::milliseconds(config.seed.delay_ms),
                          isatty(STDOUT_FILENO) ? ProgressStyle::Live : ProgressStyle::Plain};
  if (args.cached_only) {
    auto admin = admin_of(config, args.admin);
    if (!admin) return std::unexpected(admin.error());
    settings.admin_url = std::move(admin->first);
    settings.admin_headers = std::move(admin->second);
  }
  auto file = MbtilesWriter::create(*args.export_file, args.force);
  if (!file) return std::unexpected(Failure{file.error()});

  auto client = HttpClient::create({kRequestTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  ExportSeams seams{[client = *client](std::string url, ExtraHeaders headers) {
                      return client->get(std::move(url), std::string(kUserAgent),
                                         std::move(headers));
                    },
                    print_out, print_err};
  Exporter exporter(std::move(settings), std::move(seams), std::move(*file));
  ExportReport report;
  auto crash = run_transfer(exporter, report);
  (*client)->shutdown();
  if (crash) return std::unexpected(Failure{Error{"export failed: " + *crash}});
  if (!report.error.empty() && !report.interrupted) {
    return std::unexpected(Failure{Error{report.error}});
  }
  return export_exit_status(report);
}

std::expected<int, Failure> import_package(const Args& args) {
  auto setting = load_setting(args);
  if (!setting) return std::unexpected(setting.error());
  const Config& config = setting->config;
  auto layer = one_layer(*setting, args.layers);
  if (!layer) return std::unexpected(layer.error());
  auto admin = admin_of(config, args.admin);
  if (!admin) return std::unexpected(admin.error());
  const std::string path = args.import_file->string();
  auto file = MbtilesReader::open(*args.import_file);
  if (!file) return std::unexpected(Failure{file.error()});
  auto total = (*file)->check();
  if (!total) {
    return std::unexpected(
        Failure{Error{path + ": " + total.error().message + "; nothing was loaded"}});
  }
  ImportSettings settings{std::move(admin->first),
                          std::move(admin->second),
                          *layer,
                          args.replace,
                          config.seed.parallelism,
                          std::chrono::milliseconds(config.seed.delay_ms),
                          isatty(STDOUT_FILENO) ? ProgressStyle::Live : ProgressStyle::Plain};
  auto client = HttpClient::create({kRequestTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  ImportSeams seams{[client = *client](std::string url, std::string body, ExtraHeaders headers) {
                      return client->post(std::move(url), std::string(kUserAgent), std::move(body),
                                          std::move(headers));
                    },
                    print_out, print_err};
  Importer importer(std::move(settings), std::move(seams), std::move(*file), *total);
  ImportReport report;
  auto crash = run_transfer(importer, report);
  (*client)->shutdown();
  if (crash) return std::unexpected(Failure{Error{"import failed: " + *crash}});
  if (!report.error.empty()) return std::unexpected(Failure{Error{report.error}});
  return import_exit_status(report);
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
    option->group(
        "Selection and admin listener (with --expire, --purge or --export; --admin also with "
        "--import)");
  }
  expire->group("Expire and purge (with --expire or --purge)");
  purge->group("Expire and purge (with --expire or --purge)");
  const std::string packages = "Offline packages (MBTiles)";
  auto* export_file =
      app.add_option("--export", args.export_file,
                     "Instead of seeding, write the selected tiles of one layer to an MBTiles file")
          ->type_name("FILE.mbtiles")
          ->group(packages);
  auto* import_file =
      app.add_option("--import", args.import_file,
                     "Instead of seeding, load every tile of an MBTiles file into one layer "
                     "(admin listener)")
          ->type_name("FILE.mbtiles")
          ->group(packages);
  auto* cached_only = app.add_flag("--cached-only", args.cached_only,
                                   "--export: only the tiles already cached, never asking an "
                                   "upstream (admin listener)")
                          ->group(packages);
  auto* force =
      app.add_flag("--force", args.force, "--export: replace an existing file")->group(packages);
  auto* replace = app.add_flag("--replace", args.replace, "--import: replace tiles already cached")
                      ->group(packages);
  for (auto* mode : {export_file, import_file}) {
    mode->excludes(expire)->excludes(purge)->excludes(dry_run);
  }
  export_file->excludes(import_file);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageError;
  }
  const bool invalidating = args.expire || args.purge;
  const bool exporting = args.export_file.has_value();
  const bool importing = args.import_file.has_value();
  for (auto* option : {bbox, zooms, tiles, all}) {
    if (!invalidating && !exporting && option->count() > 0) {
      std::fprintf(stderr, "%s goes with --expire, --purge or --export\n",
                   option->get_name().c_str());
      return kUsageError;
    }
  }
  if (!invalidating && !exporting && !importing && admin->count() > 0) {
    std::fprintf(stderr, "--admin goes with --expire, --purge, --export or --import\n");
    return kUsageError;
  }
  for (auto [option, mode, wanted] : {std::tuple{cached_only, exporting, "--export"},
                                      {force, exporting, "--export"},
                                      {replace, importing, "--import"}}) {
    if (!mode && option->count() > 0) {
      std::fprintf(stderr, "%s goes with %s\n", option->get_name().c_str(), wanted);
      return kUsageError;
    }
  }

  auto outcome = invalidating ? invalidate(args)
                 : exporting  ? export_package(args)
                 : importing  ? import_package(args)
                              : seed(args);
  if (!outcome) {
    std::fputs(format_report(outcome.error().error).c_str(), stderr);
    return outcome.error().status;
  }
  return *outcome;
}
