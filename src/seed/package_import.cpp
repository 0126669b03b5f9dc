/*
 * Sends the tiles of a checked MBTiles file to the admin listener, one POST per tile, and counts
 * how each one ended. Importer::run() hands State::step to a TransferRun; each step reads the next
 * tile from the shared file, posts it and passes the answer through read_answer. The counters in
 * the report and the count of failures in a row are shared by all steps without a lock, so
 * everything has to stay on one single-threaded executor. When the run is over, run() compares the
 * counters with the total to tell a finished import from an interrupted one.
 */
#include "seed/package_import.hpp"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "base/text.hpp"
#include "seed/invalidation_client.hpp"
#include "seed/transfer_run.hpp"

namespace quillmap {

namespace asio = boost::asio;
namespace json = boost::json;
using std::chrono::steady_clock;

namespace {

enum class Stored { Yes, Skipped };

// What went wrong with one tile's store, and whether every other tile would
// meet it too: a refused request (token, header) or a layer the service lacks.
struct StoreFailure {
  std::string message;
  bool every_tile = false;
};

// What the store route answered: stored, skipped, or what went wrong.
std::expected<Stored, StoreFailure> read_answer(const ClientResult& got) {
  auto object = read_admin_object(got);
  if (!object) {
    // The store route answers 404 for an unknown layer only; a service
    // without the route answers 404 too.
    bool every_tile = got && (got->status == 401 || got->status == 403 || got->status == 404);
    // With no answer at all every_tile stays false, so a lost connection ends the run only through
    // the count of failures in a row.
    return std::unexpected(StoreFailure{std::move(object.error().message), every_tile});
  }
  const json::value* stored = object->if_contains("stored");
  if (stored == nullptr || !stored->is_bool()) {
    return std::unexpected(StoreFailure{unexpected_answer(*got).message});
  }
  return stored->as_bool() ? Stored::Yes : Stored::Skipped;
}

}  // namespace

// Failed tiles set no error by themselves, so the sum has to be compared too: with total 10,
// stored 7, skipped 2 and failed 1, it is 9 and the status is 1.
int import_exit_status(const ImportReport& report) {
  return report.error.empty() && !report.interrupted &&
                 report.stored + report.skipped == report.total
             ? 0
             : 1;
}

struct Importer::State {
  ImportSettings settings;
  ImportSeams seams;
  std::unique_ptr<MbtilesReader> file;
  ImportReport report;
  int failures_in_a_row = 0;
  // Declared last: its initializer calls transfer_settings(), which reads settings and seams, so
  // both must be built before it.
  TransferRun run;

  State(ImportSettings s, ImportSeams m, std::unique_ptr<MbtilesReader> f, std::uint64_t total)
      : settings(std::move(s)), seams(std::move(m)), file(std::move(f)), run(transfer_settings()) {
    report.total = total;
  }

  // The progress line holds a plain pointer: the run lives in this state, and
  // a shared one would keep both alive for good.
  TransferSettings transfer_settings() {
    auto line = [this](steady_clock::duration elapsed) { return progress_line(elapsed); };
    return {settings.parallelism, settings.delay, settings.style, seams.print, std::move(line)};
  }

  // The first error is kept; steps still waiting for answers when the run stops can't overwrite
  // it.
  void stop_with(std::string error) {
    if (report.error.empty()) report.error = std::move(error);
    run.request_stop();
  }

  std::string progress_line(steady_clock::duration elapsed) const {
    std::uint64_t done = report.stored + report.skipped + report.failed;
    return format_rate(done, report.total, elapsed) +
           fmt::format(" | stored {}  cached already {}  failed {}", report.stored, report.skipped,
                       report.failed);
  }

  // Taking the shared_ptr by value keeps the state alive in the coroutine frame while the request
  // is pending.
  static asio::awaitable<bool> step(std::shared_ptr<State> state) {
    auto next = state->file->next();
    if (!next) {
      state->stop_with("reading the file: " + next.error().message);
      co_return false;
    }
    if (!*next) co_return false;
    // Refers into next, which lives until the step ends. Only png is moved out below, so the
    // address is still there for the error line.
    MbtilesTile& tile = **next;
    std::string url =
        fmt::format("{}/layers/{}/tiles/{}/{}/{}", state->settings.admin_url,
                    percent_encode(state->settings.layer), tile.tile.z, tile.tile.x, tile.tile.y);
    if (state->settings.replace) url += "?replace=1";
    ClientResult got = co_await state->seams.post(std::move(url), std::move(tile.png),
                                                  state->settings.admin_headers);
    std::expected<Stored, StoreFailure> outcome = read_answer(got);
    if (outcome) {
      // A skipped tile breaks a row of failures just as a stored one does.
      state->failures_in_a_row = 0;
      ++(*outcome == Stored::Yes ? state->report.stored : state->report.skipped);
      co_return true;
    }
    // Counted before the branch, so the tile that ends the run is in the summary as well; its
    // message goes into the report's error instead of a line of its own.
    ++state->report.failed;
    if (outcome.error().every_tile) {
      state->stop_with(fmt::format("cannot load into layer {}: {}",
                                   debug_quote(state->settings.layer), outcome.error().message));
      co_return false;
    }
    state->seams.print_error(fmt::format("{}/{}/{}: {}\n", tile.tile.z, tile.tile.x, tile.tile.y,
                                         outcome.error().message));
    // Failures that keep coming, whatever they are, would meet every tile left.
    if (++state->failures_in_a_row == kGiveUpAfterFailures) {
      state->stop_with(fmt::format("{} requests in a row failed, the last: {}",
                                   kGiveUpAfterFailures, outcome.error().message));
    }
    co_return true;
  }
};

Importer::Importer(ImportSettings settings, ImportSeams seams, std::unique_ptr<MbtilesReader> file,
                   std::uint64_t total)
    : state_(
          std::make_shared<State>(std::move(settings), std::move(seams), std::move(file), total)) {}

Importer::~Importer() = default;

// Sets no error, which lets run() report such a stop as an interruption.
void Importer::request_stop() {
  state_->run.request_stop();
}

asio::awaitable<ImportReport> Importer::run() {
  std::shared_ptr<State> state = state_;
  steady_clock::duration elapsed{};
  // A stop before the run leaves the file unread.
  if (!state->run.stopping()) {
    TransferStep step = [state] { return State::step(state); };
    elapsed = co_await state->run.run(std::move(step));
  }
  ImportReport& report = state->report;
  report.elapsed = elapsed;
  std::uint64_t done = report.stored + report.skipped + report.failed;
  // A stop that comes after the last tile was answered is no interruption: 100 done of 100 counts
  // as imported, 40 of 100 with no error as interrupted.
  report.interrupted = report.error.empty() && done < report.total;
  std::string how = report.interrupted      ? "Interrupted after"
                    : !report.error.empty() ? "Stopped after"
                                            : "Imported";
  state->seams.print(fmt::format(
      "{} {} of {} tiles in {} ({:.0f} tiles/s)\n  stored: {}  cached already: {}  failed: {}\n",
      how, done, report.total, format_duration(std::chrono::duration<double>(elapsed).count()),
      tiles_per_second(done, elapsed), report.stored, report.skipped, report.failed));
  co_return report;
}

}  // namespace quillmap
