// Faults around the service. Upstream faults under concurrent load: cached tiles
// keep being served (stale copies when the row is stale), uncached ones fail
// cleanly, /health keeps answering, and descriptors return to their baseline.
// Disk faults: a full or read-only cache directory still lets fetched tiles be
// answered and loses nothing already cached.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "storage/tile_rows.hpp"
#include "support/cache_audit.hpp"
#include "support/eventually.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

struct Scenario {
  const char* name;
  Answer answer;       // what the upstream does to every request
  bool upstream_down;  // no upstream listening at all
};

class UpstreamFaultTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpstreamFaultTest, CachedTilesStillServedAndHealthAnswers) {
  const Scenario& scenario = GetParam();
  TempDir dir;
  FakeUpstream upstream;
  upstream.script("/5/1/1.png", {Answer::ok("cached-tile"), scenario.answer});
  upstream.set_default(scenario.answer);
  {
    InProcessService primer(
        test_config(dir.path() / "cache", {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}, 1));
    ASSERT_EQ(primer.get("/tiles/base/5/1/1.png").body, "cached-tile");
    primer.layer("base").db->locked([](sqlite::Connection& c) {
      return c.execute_batch("UPDATE tiles SET fetched_at = fetched_at - 200000");  // make it stale
    });
  }
  const std::string url = scenario.upstream_down ? "http://127.0.0.1:1/{z}/{x}/{y}.png"
                                                 : upstream.url("/{z}/{x}/{y}.png");
  InProcessService service(test_config(dir.path() / "cache", {{"base", url, {}}}, 1),
                           HttpClientOptions{std::chrono::milliseconds(500)});

  ASSERT_EQ(service.get("/health").status, 200u);
  // The fake upstream lives in this process too; its own sockets are not counted.
  auto service_descriptors = [&] { return open_descriptors() - upstream.open_connections(); };
  const int descriptors_before = service_descriptors();

  constexpr int kClients = 32, kRequestsEach = 8;
  std::atomic<int> stale_ok = 0, uncached_failed = 0, wrong = 0, expected_stale = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < kRequestsEach; ++i) {
        bool cached = (i % 3) == 0;
        if (cached) ++expected_stale;
        auto r = service.get(cached ? "/tiles/base/5/1/1.png"
                                    : "/tiles/base/5/2/" + std::to_string(c) + ".png");
        if (cached && r.status == 200 && r.body == "cached-tile")
          ++stale_ok;
        else if (!cached && r.status != 200)
          ++uncached_failed;
        else
          ++wrong;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(service.get("/health").status, 200u) << scenario.name;
  std::printf(
      "%s: /health answered in %.1f ms under load\n", scenario.name,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  for (auto& t : clients) t.join();

  EXPECT_EQ(stale_ok, expected_stale) << scenario.name;
  EXPECT_EQ(uncached_failed, kClients * kRequestsEach - expected_stale) << scenario.name;
  EXPECT_EQ(wrong, 0) << scenario.name;

  // Every client connection is closed by now; the server's ends close as it reads
  // the end of each. Upstream connections may stay pooled, at most one per client.
  const int allowed = descriptors_before + kClients + 2;
  eventually([&] { return service_descriptors() <= allowed; });
  EXPECT_LE(service_descriptors(), allowed) << scenario.name;
  EXPECT_EQ(service.get("/tiles/base/5/1/1.png").body, "cached-tile") << scenario.name;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, UpstreamFaultTest,
    ::testing::Values(Scenario{"black hole", Answer::of(Answer::Kind::Hang), false},
                      Scenario{"reset mid-body", Answer::of(Answer::Kind::CutMidBody), false},
                      Scenario{"slow drip", Answer::of(Answer::Kind::Drip), false},
                      Scenario{"rate limited", Answer::status_only(429), false},
                      Scenario{"server error", Answer::status_only(503), false},
                      Scenario{"down", Answer::status_only(503), true}),
    [](const auto& info) {
      std::string name = info.param.name;
      std::ranges::replace(name, ' ', '_');
      std::ranges::replace(name, '-', '_');
      return name;
    });

// A client connection to the service on loopback, as a plain descriptor.
int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot connect to the service");
  }
  timeval receive_limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_limit, sizeof receive_limit);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("cannot send to the service");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A client that goes away while its request waits on the upstream (for an answer
// that never comes, in the back-off pause after a 429, or for an answer that
// comes late) frees the request's descriptors at once, and nothing is stored.
TEST(AbandonedRequest, FreesItsDescriptorsAndStoresNothing) {
  TempDir dir;
  FakeUpstream upstream;
  Answer late = Answer::ok("late-tile");
  late.delay = std::chrono::seconds(2);
  const std::vector<Answer> answers = {Answer::of(Answer::Kind::Hang), Answer::status_only(429),
                                       late};
  constexpr int kClientsEach = 4;
  InProcessService service(
      test_config(dir.path() / "cache", {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}),
      HttpClientOptions{}, std::chrono::seconds(60));
  ASSERT_EQ(service.get("/health").status, 200u);
  auto service_descriptors = [&] { return open_descriptors() - upstream.open_connections(); };
  const int baseline = service_descriptors();

  std::vector<int> clients;
  for (std::size_t a = 0; a < answers.size(); ++a) {
    for (int c = 0; c < kClientsEach; ++c) {
      std::string target = fmt::format("/7/{}/{}.png", a, c);
      upstream.script(target, {answers[a]});
      clients.push_back(connect_to(service.port()));
      send_all(clients.back(), "GET /tiles/base" + target + " HTTP/1.1\r\nhost: x\r\n\r\n");
    }
  }
  ASSERT_TRUE(eventually([&] { return upstream.requests().size() == clients.size(); }));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (i % 2 == 0) {  // a reset instead of an orderly close
      linger reset{1, 0};
      ::setsockopt(clients[i], SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(clients[i]);
  }

  EXPECT_TRUE(eventually([&] { return service_descriptors() <= baseline; }))
      << service_descriptors() << " descriptors, " << baseline << " before";
  // The late answers have been sent (or refused) once the upstream closes them.
  EXPECT_TRUE(eventually([&] { return upstream.open_connections() <= kClientsEach; }));
  for (int c = 0; c < kClientsEach; ++c) {
    auto row = service.layer("base").db->read(
        [&](sqlite::Connection& db) { return get_tile_meta(db, 7, 2, c); });
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->has_value()) << "tile 7/2/" << c << " stored";
  }
}

// A client that sends its next request while the first waits has not gone.
TEST(AbandonedRequest, PipelinedNextRequestDoesNotCancelTheFirst) {
  TempDir dir;
  FakeUpstream upstream;
  Answer late = Answer::ok("late-tile");
  late.delay = std::chrono::milliseconds(500);
  upstream.script("/7/0/0.png", {late});
  InProcessService service(
      test_config(dir.path() / "cache", {{"base", upstream.url("/{z}/{x}/{y}.png"), {}}}));
  int client = connect_to(service.port());
  send_all(client, "GET /tiles/base/7/0/0.png HTTP/1.1\r\nhost: x\r\n\r\n");
  ASSERT_TRUE(eventually([&] { return upstream.count("/7/0/0.png") == 1; }));
  send_all(client, "GET /health HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) {
    received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(client);
  auto tile = received.find("late-tile");
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n")) << received;
  ASSERT_NE(tile, std::string::npos) << received;
  EXPECT_NE(received.find("HTTP/1.1 200 OK\r\n", tile), std::string::npos) << received;
}

// The upstream's bytes for tile 9/x/1 of the disk tests.
std::string disk_tile(std::uint32_t x) {
  return std::string(3000 + x, static_cast<char>('a' + x % 26));
}

class DiskFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk_.mounted()) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    for (std::uint32_t x = 0; x < 64; ++x)
      upstream_.script("/9/" + std::to_string(x) + "/1.png", {Answer::ok(disk_tile(x))});
  }

  Config config() {
    return test_config(disk_.path() / "cache", {{"base", upstream_.url("/{z}/{x}/{y}.png"), {}}});
  }

  // Requests tiles 9/x/1 for x in [first, last) from eight clients at once; every
  // answer must be 200 with the upstream's bytes.
  static void fetch_all(const InProcessService& service, std::uint32_t first, std::uint32_t last) {
    std::atomic<std::uint32_t> next = first;
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        for (std::uint32_t x = next++; x < last; x = next++) {
          auto r = service.get("/tiles/base/9/" + std::to_string(x) + "/1.png");
          EXPECT_EQ(r.status, 200u) << "tile " << x;
          EXPECT_TRUE(r.body == disk_tile(x)) << "tile " << x;
        }
      });
    }
    for (auto& t : clients) t.join();
  }

  CacheAudit audit() {
    return audit_layer(disk_.path() / "cache" / "base",
                       [](std::uint8_t, std::uint32_t x, std::uint32_t) { return disk_tile(x); });
  }

  TmpfsMount disk_{8 * 1024 * 1024};  // room for the WAL, which grows to 4 MiB
  FakeUpstream upstream_;
};

TEST_F(DiskFaultTest, FullDiskStillAnswersFetchedTilesAndKeepsCachedOnes) {
  {
    InProcessService service(config());
    fetch_all(service, 0, 16);
    disk_.fill();
    fetch_all(service, 16, 48);  // fetched, but nothing can be stored
    fetch_all(service, 0, 16);   // still answered from the cache
    EXPECT_EQ(upstream_.count("/9/0/1.png"), 1u);

    std::filesystem::remove(disk_.path() / "filler");
    fetch_all(service, 16, 48);  // space again: these are fetched again and stored
  }
  CacheAudit audit = this->audit();
  EXPECT_EQ(audit.problems, std::vector<std::string>{});
  EXPECT_EQ(audit.rows, 48u);
  EXPECT_EQ(audit.temporary_files, 0u);
}

TEST_F(DiskFaultTest, ReadOnlyCacheStillAnswersAndLosesNothing) {
  {
    InProcessService service(config());
    fetch_all(service, 0, 16);
    disk_.make_read_only();
    fetch_all(service, 16, 48);
    fetch_all(service, 0, 16);
    EXPECT_EQ(upstream_.count("/9/0/1.png"), 1u);
  }
  disk_.make_writable();
  CacheAudit audit = this->audit();
  EXPECT_EQ(audit.problems, std::vector<std::string>{});
  EXPECT_EQ(audit.rows, 16u);
  EXPECT_EQ(audit.temporary_files, 0u);
}

TEST_F(DiskFaultTest, StartupOnAReadOnlyCacheFailsWithTheSystemError) {
  disk_.make_read_only();
  TempDir dir;
  write_file(dir.path() / "config.toml",
             make_config("127.0.0.1:0", disk_.path() / "cache", {{"base", "u", {}}}));
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Read-only file system (os error 30)\n");
}

}  // namespace
}  // namespace quillmap::test

namespace quillmap::test {
namespace {

// One request on its own connection: its status, or 0 when no answer came in time.
unsigned status_within(std::uint16_t port, const std::string& target,
                       std::chrono::milliseconds timeout) {
  std::string reply;
  try {
    reply = raw_exchange(
        port, "GET " + target + " HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n", timeout);
  } catch (const std::exception&) {
    return 0;  // not listening yet
  }
  if (!reply.starts_with("HTTP/1.1 ")) return 0;
  return static_cast<unsigned>(std::stoul(reply.substr(9, 3)));
}

// Standard output into a pipe that nobody reads, a request logging a line each
// (debug) and an upstream outage logging more: the service keeps answering,
// drops lines rather than waiting, counts them, and says so once it can write.
TEST(BlockedLog, HealthAndHitsAnswerWhileStandardOutputIsNotRead) {
  TempDir dir;
  FakeUpstream upstream;
  upstream.script("/1/0/0.png", {Answer::ok("cached-tile")});
  upstream.set_default(Answer::status_only(503));
  const std::uint16_t port = free_port();
  const std::uint16_t metrics_port = free_port();
  write_file(dir.path() / "config.toml",
             fmt::format("metrics_bind_addr = \"127.0.0.1:{}\"\n", metrics_port) +
                 make_config(fmt::format("127.0.0.1:{}", port), dir.path() / "cache",
                             {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}));
  const std::filesystem::path fifo = dir.path() / "out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Open for reading first, without waiting, so that the service's open does not wait.
  int out = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(out, 0);
  ServiceProcess service({"-c", "exec \"$0\" -c config.toml > out.fifo", quillmap_binary()},
                         dir.path(), {{"QUILLMAP_LOG", "quillmap=debug"}}, "/bin/sh");
  using namespace std::chrono_literals;
  for (int i = 0; i < 200 && status_within(port, "/health", 1s) != 200; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status_within(port, "/tiles/base/1/0/0.png", 5s), 200u);

  // Far more lines than the pipe and the service's buffer hold together.
  for (int i = 0; i < 4000; ++i) {
    std::string target =
        i % 100 == 0 ? fmt::format("/tiles/base/12/{}/1.png", i) : "/tiles/base/1/0/0.png";
    unsigned status = status_within(port, target, 5s);
    ASSERT_EQ(status, i % 100 == 0 ? 503u : 200u) << "request " << i;
  }
  EXPECT_EQ(status_within(port, "/health", 5s), 200u);
  HttpResult metrics = http_request(metrics_port, "GET", "/metrics");
  std::size_t at = metrics.body.find("\nquillmap_log_lines_dropped_total ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stoull(metrics.body.substr(at + 35)), 0u) << metrics.body.substr(at, 60);

  // Read again: the lines come in their order, then the one saying what was dropped.
  std::string lines;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  const std::string dropped =
      "WARN quillmap: Dropped log lines: standard output did not take "
      "them in time dropped=";
  while (lines.find(dropped) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    char buf[65536];
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n > 0) {
      lines.append(buf, static_cast<std::size_t>(n));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::close(out);
  EXPECT_NE(lines.find(dropped), std::string::npos) << lines.substr(lines.size() - 500);
  EXPECT_NE(lines.find("INFO quillmap: Starting quillmap on"), std::string::npos);
  EXPECT_LT(lines.find("Starting quillmap on"), lines.find("Listening on"));
}

}  // namespace
}  // namespace quillmap::test
