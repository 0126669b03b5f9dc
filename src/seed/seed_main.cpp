// quillmap-seed: warms a running quillmap service's cache with every tile of the
// configuration's [seed] box, by asking the service for each tile (HEAD).
//
// Exit status: 0 when every tile was answered 200 or 404; 1 for a configuration
// error ("Error: ..." on standard error), any other answer, a request without an
// answer, or an interrupted run; 2 for a usage error. SIGINT or SIGTERM lets the
// requests in flight finish and prints the summary; a second one ends at once.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/error.hpp"
#include "http/http_client.hpp"
#include "seed/seed.hpp"
#include "service/config.hpp"

namespace {

using namespace quillmap;

constexpr int kUsageError = 2;
constexpr std::string_view kUserAgent = "quillmap-seed";
// The service may try a slow primary and a slow fallback, with back-off, before it
// answers; the seeder waits for that.
constexpr auto kRequestTimeout = std::chrono::minutes(5);

struct Args {
  std::filesystem::path config = "config.toml";
  std::vector<std::string> layers;
  std::string url;
  bool dry_run = false;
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

std::expected<int, Failure> seed(const Args& args) {
  auto config = load_config(args.config);
  if (!config) return std::unexpected(Failure{config.error()});
  if (auto checked = check_seed_config(config->seed); !checked) {
    return std::unexpected(Failure{checked.error()});
  }
  auto layers = chosen_layers(*config, args.layers);
  if (!layers) return std::unexpected(layers.error());
  if (args.dry_run) {
    print_out(format_tile_counts(TileWalk(config->seed, layers->size()), *layers));
    return 0;
  }
  auto base = base_url(*config, args.url);
  if (!base) return std::unexpected(base.error());

  boost::asio::io_context ioc(1);
  auto client = HttpClient::create({kRequestTimeout});
  if (!client) return std::unexpected(Failure{client.error()});
  SeedSettings settings{*base, std::move(*layers), config->seed,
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
  app.add_option("-c,--config", args.config, "Configuration file of the service")
      ->type_name("CONFIG")
      ->default_str("config.toml");
  app.add_option("--layer", args.layers, "Seed this layer (repeatable); default: every layer")
      ->type_name("NAME")
      ->allow_extra_args(false);
  app.add_option("--url", args.url, "Base URL of the service; default: http:// + bind_addr")
      ->type_name("BASE");
  app.add_flag("--dry-run", args.dry_run,
               "Print the number of tiles per zoom and layer, send nothing");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : kUsageError;
  }

  auto outcome = seed(args);
  if (!outcome) {
    std::fputs(format_report(outcome.error().error).c_str(), stderr);
    return outcome.error().status;
  }
  return *outcome;
}
