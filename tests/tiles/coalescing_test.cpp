// coalesce_misses: requests for a tile whose fetch is in flight wait for it and
// share its outcome; max_upstream_requests: a layer's requests upstream queue
// for a place. The fake upstream holds its answers until the test releases
// them, so every request is known to be waiting before any answer comes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_files.hpp"
#include "tiles/refreshes_in_flight.hpp"

namespace quillmap::test {
namespace {

using namespace std::chrono_literals;
using metrics::Outcome;

// A client that sends one request and can leave before its answer.
class RawClient {
 public:
  RawClient(std::uint16_t port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", target);
    EXPECT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
  }
  ~RawClient() { leave(); }

  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Everything the server sends until it closes.
  std::string answer() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fd_ = -1;
};

class CoalescingTest : public ::testing::Test {
 protected:
  void start(bool coalesce, std::optional<std::uint32_t> cap = std::nullopt,
             bool refresh_in_background = false) {
    service_.reset();
    Config config = test_config(dir_.path() / fmt::format("cache{}", ++runs_),
                                {{"base", upstream_.url("/{z}/{x}/{y}.png"), std::nullopt}}, 1);
    config.coalesce_misses = coalesce;
    config.refresh_stale_in_background = refresh_in_background;
    config.layers.at("base").max_upstream_requests = cap;
    config.metrics_bind_addr = "counted";
    service_.emplace(std::move(config));
  }

  LayerState& layer() { return service_->layer("base"); }
  metrics::LayerSeries& series() { return *layer().metrics; }

  // Caches the tile with these bytes, then makes its row two days old.
  void cache_stale(const std::string& zxy, const std::string& bytes) {
    upstream_.script("/" + zxy + ".png", {Answer::ok(bytes)});
    ASSERT_EQ(service_->get("/tiles/base/" + zxy + ".png").body, bytes);
    layer().db->locked([](sqlite::Connection& c) {
      return c.execute_batch("UPDATE tiles SET fetched_at = fetched_at - 172800");
    });
  }

  std::vector<std::future<HttpResult>> send_all(const std::vector<std::string>& targets) {
    std::vector<std::future<HttpResult>> answers;
    for (const std::string& target : targets) {
      answers.push_back(
          std::async(std::launch::async, [this, target] { return service_->get(target); }));
    }
    return answers;
  }

  TempDir dir_;
  FakeUpstream upstream_;
  LogCapture logs_;
  int runs_ = 0;
  std::optional<InProcessService> service_;
};

// 50 requests for one tile while its fetch is held: one upstream request, and
// the same answer for all, whatever the upstream said.
TEST_F(CoalescingTest, FiftyRequestsShareOneFetchAndItsOutcome) {
  struct Case {
    std::string name;
    Answer upstream;
    std::optional<std::string> cached;  // a stale copy on disk
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"fetched", Answer::ok("new-tile"), std::nullopt, 200, "new-tile"},
      {"failing, nothing cached", Answer::status_only(500), std::nullopt, 503, ""},
      {"failing, stale copy", Answer::status_only(500), "old-tile", 200, "old-tile"},
      {"404, nothing cached", Answer::status_only(404), std::nullopt, 404, ""},
      {"404, stale copy", Answer::status_only(404), "old-tile", 200, "old-tile"},
  };
  start(true);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string zxy = fmt::format("5/{}/3", i);
    if (c.cached) cache_stale(zxy, *c.cached);
    upstream_.script("/" + zxy + ".png", {c.upstream});
    upstream_.clear_requests();
    const std::uint64_t coalesced = series().coalesced();
    upstream_.hold();
    auto answers = send_all(std::vector<std::string>(50, "/tiles/base/" + zxy + ".png"));
    ASSERT_TRUE(upstream_.wait_for_requests(1));
    ASSERT_TRUE(eventually([&] { return series().coalesced() == coalesced + 49; }));
    EXPECT_EQ(upstream_.requests().size(), 1u);
    upstream_.release();
    for (auto& answer : answers) {
      HttpResult got = answer.get();
      EXPECT_EQ(got.status, c.status);
      EXPECT_EQ(got.body, c.body);
    }
    EXPECT_EQ(upstream_.count("/" + zxy + ".png"), 1u);
    EXPECT_EQ(layer().refreshes_in_flight->size(), 0u);
  }
  EXPECT_EQ(series().requests(Outcome::Fetched), 50u + 2u);  // and the two stale copies cached
  EXPECT_EQ(series().requests(Outcome::Stale), 100u);
  EXPECT_EQ(series().requests(Outcome::Unavailable), 50u);
  EXPECT_EQ(series().requests(Outcome::NotFound), 50u);
  EXPECT_EQ(series().store_failures(), 0u);
  // The fetched tile was stored: the next request is a hit.
  EXPECT_EQ(service_->get("/tiles/base/5/0/3.png").body, "new-tile");
  EXPECT_EQ(upstream_.count("/5/0/3.png"), 1u);
}

TEST_F(CoalescingTest, ClientsThatLeaveFreeOnlyTheirOwnPlace) {
  start(true);
  upstream_.script("/7/1/1.png", {Answer::ok("tile")});
  upstream_.hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<RawClient>(service_->port(), "/tiles/base/7/1/1.png"));
  }
  ASSERT_TRUE(upstream_.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return series().coalesced() == 9; }));
  // The first client, which started the fetch, leaves too.
  for (int i = 0; i < 6; ++i) clients[i]->leave();
  ASSERT_TRUE(eventually([&] { return series().requests(Outcome::Abandoned) == 6; }));
  EXPECT_EQ(upstream_.in_flight(), 1u);
  EXPECT_EQ(upstream_.left_while_held(), 0u);
  upstream_.release();
  for (int i = 6; i < 10; ++i) {
    std::string answer = clients[i]->answer();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\ntile")) << answer;
  }
  EXPECT_EQ(upstream_.count("/7/1/1.png"), 1u);
  EXPECT_EQ(series().requests(Outcome::Fetched), 4u);
}

TEST_F(CoalescingTest, TheFetchIsCancelledOnceEveryWaitingClientHasLeft) {
  start(true);
  upstream_.script("/7/2/2.png", {Answer::ok("tile")});
  upstream_.hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(std::make_unique<RawClient>(service_->port(), "/tiles/base/7/2/2.png"));
  }
  ASSERT_TRUE(upstream_.wait_for_requests(1));
  ASSERT_TRUE(eventually([&] { return series().coalesced() == 4; }));
  for (auto& client : clients) client->leave();
  // The upstream request's connection closes: its client, the service, gave up.
  ASSERT_TRUE(eventually([&] { return upstream_.left_while_held() == 1; }));
  ASSERT_TRUE(eventually([&] { return series().requests(Outcome::Abandoned) == 5; }));
  EXPECT_EQ(layer().refreshes_in_flight->size(), 0u);
  auto row = layer().db->lookup(7, 2, 2);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
  // A later request fetches afresh.
  upstream_.release();
  EXPECT_EQ(service_->get("/tiles/base/7/2/2.png").body, "tile");
  EXPECT_EQ(upstream_.count("/7/2/2.png"), 2u);
}

// A miss for a tile whose background refresh is in flight waits for that
// refresh rather than fetching again.
TEST_F(CoalescingTest, AMissJoinsTheBackgroundRefreshOfItsTile) {
  start(true, std::nullopt, true);
  cache_stale("6/3/3", "old");
  upstream_.script("/6/3/3.png", {Answer::ok("new")});
  upstream_.clear_requests();
  upstream_.hold();
  EXPECT_EQ(service_->get("/tiles/base/6/3/3.png").body, "old");
  ASSERT_TRUE(upstream_.wait_for_requests(1));
  // The copy goes; the next request finds no usable copy and must wait for the tile.
  std::filesystem::remove(layer().layout.tile_file(6, 3, 3));
  layer().open_files->drop(6, 3, 3);
  auto answer = send_all({"/tiles/base/6/3/3.png"});
  ASSERT_TRUE(eventually([&] { return series().coalesced() == 1; }));
  upstream_.release();
  EXPECT_EQ(answer[0].get().body, "new");
  EXPECT_EQ(upstream_.count("/6/3/3.png"), 1u);
  // The background refresh counts its outcome once it resumes, maybe after the answer.
  EXPECT_TRUE(eventually([&] { return series().refreshes(metrics::Refresh::Succeeded) == 1; }));
}

// The service stopping while requests wait for a shared fetch, and others for
// an upstream place: every coroutine goes with it (the sanitizer builds see
// nothing leak).
TEST_F(CoalescingTest, StoppingWhileRequestsWaitLeavesNothingBehind) {
  start(true, 1);
  upstream_.set_default(Answer::ok("tile"));
  upstream_.hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* target :
       {"/tiles/base/7/4/4.png", "/tiles/base/7/4/4.png", "/tiles/base/7/5/5.png"}) {
    clients.push_back(std::make_unique<RawClient>(service_->port(), target));
  }
  ASSERT_TRUE(upstream_.wait_for_requests(1));
  ASSERT_TRUE(eventually(
      [&] { return series().coalesced() == 1 && layer().upstream_places->waiting() == 1; }));
  service_.reset();
  for (auto& client : clients) EXPECT_EQ(client->answer(), "");
}

TEST_F(CoalescingTest, WithoutTheKeyEachRequestFetchesOnItsOwn) {
  start(false);
  upstream_.script("/7/3/3.png", {Answer::ok("tile")});
  upstream_.hold();
  auto answers = send_all(std::vector<std::string>(5, "/tiles/base/7/3/3.png"));
  ASSERT_TRUE(upstream_.wait_for_requests(5));
  upstream_.release();
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, "tile");
  EXPECT_EQ(upstream_.count("/7/3/3.png"), 5u);
  EXPECT_EQ(series().coalesced(), 0u);
}

class UpstreamCapTest : public CoalescingTest {};

TEST_F(UpstreamCapTest, AHundredMissesNeverHaveMoreThanFourRequestsAtTheUpstream) {
  start(false, 4);
  upstream_.set_default(Answer::ok("tile"));
  upstream_.hold();
  std::vector<std::string> targets;
  for (int i = 0; i < 100; ++i) targets.push_back(fmt::format("/tiles/base/8/{}/0.png", i));
  auto answers = send_all(targets);
  ASSERT_TRUE(upstream_.wait_for_requests(4));
  ASSERT_TRUE(eventually([&] { return layer().upstream_places->waiting() == 96; }));
  EXPECT_EQ(upstream_.requests().size(), 4u);
  EXPECT_EQ(layer().upstream_places->in_use(), 4u);
  upstream_.release();
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, "tile");
  EXPECT_EQ(upstream_.requests().size(), 100u);
  EXPECT_EQ(upstream_.max_in_flight(), 4u);
  EXPECT_EQ(series().upstream_queue_waits(), 96u);
  EXPECT_EQ(layer().upstream_places->in_use(), 0u);
}

// Queued requests go upstream in order of arrival; one whose client leaves
// while queued leaves the queue, and the places all come back.
TEST_F(UpstreamCapTest, QueuedRequestsGoInOrderAndALeavingClientLeavesTheQueue) {
  start(false, 1);
  upstream_.set_default(Answer::ok("tile"));
  upstream_.hold();
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(
        std::make_unique<RawClient>(service_->port(), fmt::format("/tiles/base/9/{}/0.png", i)));
    // Each in the queue before the next is sent, so that the order of arrival is known.
    ASSERT_TRUE(upstream_.wait_for_requests(1));
    ASSERT_TRUE(eventually(
        [&] { return layer().upstream_places->waiting() == static_cast<std::size_t>(i); }));
  }
  clients[2]->leave();
  ASSERT_TRUE(eventually([&] { return layer().upstream_places->waiting() == 3; }));
  ASSERT_TRUE(eventually([&] { return series().requests(Outcome::Abandoned) == 1; }));
  upstream_.release();
  for (int i : {0, 1, 3, 4}) {
    EXPECT_TRUE(clients[i]->answer().ends_with("\r\n\r\ntile")) << i;
  }
  std::vector<std::string> order;
  for (const RecordedRequest& request : upstream_.requests()) order.push_back(request.target);
  EXPECT_EQ(order,
            (std::vector<std::string>{"/9/0/0.png", "/9/1/0.png", "/9/3/0.png", "/9/4/0.png"}));
  EXPECT_EQ(upstream_.max_in_flight(), 1u);
  EXPECT_EQ(layer().upstream_places->in_use(), 0u);
  EXPECT_EQ(layer().upstream_places->waiting(), 0u);
}

// The figure for the closing note: a herd of 50 clients, each asking for the
// same 20 tiles not yet cached, all while the upstream has not answered yet
// (the worst case: every request arrives during the fetches).
class CoalescingFigure : public CoalescingTest {};

TEST_F(CoalescingFigure, HerdOfFiftyClientsOnTwentyNewTiles) {
  std::size_t upstream_requests[2] = {};
  for (bool coalesce : {false, true}) {
    start(coalesce);
    upstream_.set_default(Answer::ok("tile"));
    upstream_.clear_requests();
    upstream_.hold();
    std::vector<std::string> targets;
    for (int client = 0; client < 50; ++client) {
      for (int tile = 0; tile < 20; ++tile)
        targets.push_back(fmt::format("/tiles/base/10/{}/7.png", tile));
    }
    auto answers = send_all(targets);
    if (coalesce) {
      ASSERT_TRUE(upstream_.wait_for_requests(20));
      ASSERT_TRUE(eventually([&] { return series().coalesced() == 980; }));
    } else {
      ASSERT_TRUE(upstream_.wait_for_requests(1000));
    }
    upstream_.release();
    for (auto& answer : answers) EXPECT_EQ(answer.get().body, "tile");
    upstream_requests[coalesce] = upstream_.requests().size();
  }
  std::cout << "herd of 50 clients on 20 new tiles: upstream requests without coalescing "
            << upstream_requests[0] << ", with coalescing " << upstream_requests[1] << "\n";
  EXPECT_EQ(upstream_requests[0], 1000u);
  EXPECT_EQ(upstream_requests[1], 20u);
}

}  // namespace
}  // namespace quillmap::test
