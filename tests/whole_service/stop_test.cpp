// Stopping the built program with SIGTERM: the requests in flight get their
// answers, what they stored is whole, and meta.db is left alone on disk; a
// request that outlasts the grace period is cut off. And what it tells systemd
// and takes from it: readiness, the stop, a listening socket.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/cache_audit.hpp"
#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

using namespace std::chrono_literals;

std::string tile_bytes(std::uint32_t x) {
  return fmt::format("tile {} ", x) + std::string(1000 + x * 37, static_cast<char>('a' + x % 26));
}

struct Stopping {
  TempDir dir;
  FakeUpstream upstream;
  std::uint16_t port = free_port();

  void write_config(const std::string& extra = "") {
    write_file(dir.path() / "config.toml",
               extra + make_config(fmt::format("127.0.0.1:{}", port), dir.path() / "cache",
                                   {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}));
  }
  std::filesystem::path layer_dir() const { return dir.path() / "cache" / "base"; }
};

TEST(GracefulStop, RequestsInFlightGetTheirAnswersAndMetaDbIsLeftAlone) {
  Stopping s;
  constexpr std::uint32_t kRequests = 8;
  for (std::uint32_t x = 0; x < kRequests; ++x) {
    s.upstream.script(fmt::format("/12/{}/7.png", x), {Answer::ok(tile_bytes(x))});
  }
  s.upstream.script("/12/100/7.png", {Answer::ok(tile_bytes(100))});
  s.write_config();
  ServiceProcess service({"-c", "config.toml"}, s.dir.path());
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  // A hit and an access time pending when the stop comes.
  ASSERT_EQ(http_request(s.port, "GET", "/tiles/base/12/100/7.png").status, 200u);
  ASSERT_EQ(http_request(s.port, "GET", "/tiles/base/12/100/7.png").status, 200u);

  // The upstream holds the misses' answers until the stop has begun.
  s.upstream.hold();
  std::vector<HttpResult> answers(kRequests);
  std::vector<std::jthread> clients;
  for (std::uint32_t x = 0; x < kRequests; ++x) {
    clients.emplace_back([&, x] {
      try {
        answers[x] = http_request(s.port, "GET", fmt::format("/tiles/base/12/{}/7.png", x));
      } catch (const std::exception&) {
        // no answer: status stays 0
      }
    });
  }
  ASSERT_TRUE(s.upstream.wait_for_requests(kRequests + 1));
  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait_for_output("Stopping: finishing the requests in flight in_flight=8"))
      << service.out();
  EXPECT_THROW(http_request(s.port, "GET", "/health"), std::exception);  // no longer accepting
  s.upstream.release();
  clients.clear();
  ProcessResult result = service.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (std::uint32_t x = 0; x < kRequests; ++x) {
    EXPECT_EQ(answers[x].status, 200u) << x;
    EXPECT_EQ(answers[x].body, tile_bytes(x)) << x;
    EXPECT_EQ(answers[x].headers["connection"], "close") << x;
  }
  EXPECT_NE(result.out.find("INFO quillmap: Stopped\n"), std::string::npos) << result.out;

  // Nothing is left beside meta.db (before the audit opens it), every store is
  // whole, and the rows are there.
  EXPECT_TRUE(std::filesystem::exists(s.layer_dir() / "meta.db"));
  EXPECT_FALSE(std::filesystem::exists(s.layer_dir() / "meta.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(s.layer_dir() / "meta.db-shm"));
  CacheAudit audit = audit_layer(
      s.layer_dir(), [](std::uint8_t, std::uint32_t x, std::uint32_t) { return tile_bytes(x); });
  EXPECT_EQ(audit.problems, std::vector<std::string>{});
  EXPECT_EQ(audit.temporary_files, 0u);
  EXPECT_EQ(audit.rows, kRequests + 1);
}

// The rows and bytes of meta.db, counted with SQLite directly.
std::pair<std::int64_t, std::int64_t> recount(const std::filesystem::path& layer_dir) {
  sqlite3* db = nullptr;
  std::pair<std::int64_t, std::int64_t> counted{-1, -1};
  if (sqlite3_open_v2((layer_dir / "meta.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM tiles", -1, &stmt,
                       nullptr);
    if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
      counted = {sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return counted;
}

// A stop in the middle of background work (an eviction pass every second over a
// layer far above its limit) and of an expire: nothing is left half done, and
// the totals the restarted service reports are a recount's.
TEST(GracefulStop, EvictionAndAnExpireUnderWayStopWhole) {
  Stopping s;
  s.upstream.set_default(Answer::ok(std::string(4000, 'p')));
  const std::uint16_t admin_port = free_port();
  write_file(
      s.dir.path() / "config.toml",
      fmt::format("admin_bind_addr = \"127.0.0.1:{}\"\n", admin_port) +
          make_config(fmt::format("127.0.0.1:{}", s.port), s.dir.path() / "cache",
                      {{"base", s.upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}, 0.0005, 7, 1));
  {
    ServiceProcess service({"-c", "config.toml"}, s.dir.path());
    ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
    for (std::uint32_t x = 0; x < 400; ++x) {
      ASSERT_EQ(http_request(s.port, "GET", fmt::format("/tiles/base/12/{}/9.png", x)).status,
                200u);
    }
    std::jthread expire([&] {
      try {
        http_request_with_body(admin_port, "POST", "/layers/base/expire?all=1", "",
                               {{"X-Quillmap-Admin", "1"}});
      } catch (const std::exception&) {
      }
    });
    ASSERT_TRUE(service.wait_for_output("Evicted")) << service.out();
    service.send_signal(SIGTERM);
    ProcessResult stopped = service.wait();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("INFO quillmap: Stopped\n"), std::string::npos) << stopped.out;
  }
  EXPECT_FALSE(std::filesystem::exists(s.layer_dir() / "meta.db-wal"));
  CacheAudit audit = audit_layer(s.layer_dir(), [](std::uint8_t, std::uint32_t, std::uint32_t) {
    return std::string(4000, 'p');
  });
  EXPECT_EQ(audit.problems, std::vector<std::string>{});
  EXPECT_EQ(audit.temporary_files, 0u);

  auto [rows, bytes] = recount(s.layer_dir());
  // No eviction after the restart: the figures must be those of the stop.
  write_file(s.dir.path() / "config.toml",
             fmt::format("admin_bind_addr = \"127.0.0.1:{}\"\n", admin_port) +
                 make_config(fmt::format("127.0.0.1:{}", s.port), s.dir.path() / "cache",
                             {{"base", s.upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}));
  ServiceProcess again({"-c", "config.toml"}, s.dir.path());
  ASSERT_TRUE(again.wait_for_output("Listening on")) << again.err();
  HttpResult layers = http_request(admin_port, "GET", "/layers");
  EXPECT_NE(layers.body.find(fmt::format("\"tiles\":{},\"bytes\":{},", rows, bytes)),
            std::string::npos)
      << layers.body << " against a recount of " << rows << " rows, " << bytes << " bytes";
}

TEST(GracefulStop, ARequestThatOutlastsTheGracePeriodIsCutOff) {
  Stopping s;
  s.upstream.set_default(Answer::of(Answer::Kind::Hang));
  s.write_config("shutdown_grace_secs = 1\n");
  ServiceProcess service({"-c", "config.toml"}, s.dir.path());
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  std::jthread client([&] {
    try {
      http_request(s.port, "GET", "/tiles/base/3/1/1.png");
    } catch (const std::exception&) {
      // cut off
    }
  });
  ASSERT_TRUE(s.upstream.wait_for_requests(1));
  const auto signalled = std::chrono::steady_clock::now();
  service.send_signal(SIGTERM);
  ProcessResult result = service.wait();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 10s);
  EXPECT_NE(result.out.find("WARN quillmap: Grace period over: cut off the requests still in "
                            "flight cut_off=1 grace_secs=1"),
            std::string::npos)
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(s.layer_dir() / "meta.db-wal"));
}

}  // namespace
}  // namespace quillmap::test

namespace quillmap::test {
namespace {

// The next datagram on the socket, or "" after the timeout.
std::string next_datagram(int socket, std::chrono::milliseconds timeout) {
  pollfd ready{socket, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return "";
  char buf[4096];
  ssize_t n = ::recv(socket, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST(ServiceManager, HearsReadyOnceListeningAndStoppingAtTheStop) {
  Stopping s;
  s.write_config();
  const std::filesystem::path path = s.dir.path() / "notify.sock";
  int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(notify, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ServiceProcess service({"-c", "config.toml"}, s.dir.path(), {{"NOTIFY_SOCKET", path.string()}});
  std::string ready = next_datagram(notify, 20s);
  EXPECT_EQ(ready, fmt::format("READY=1\nSTATUS=Serving 1 layer on 127.0.0.1:{}", s.port));
  EXPECT_EQ(http_request(s.port, "GET", "/health").status, 200u);  // ready means listening
  service.send_signal(SIGTERM);
  EXPECT_EQ(next_datagram(notify, 20s),
            "STOPPING=1\nSTATUS=Stopping: finishing 0 requests in flight");
  EXPECT_EQ(service.wait().exit_code, 0);
  ::close(notify);
}

// systemd-socket-activate listens first and starts the service at the first
// connection, handing it the socket: that connection waits in the backlog and is
// answered by the service, which binds nothing of its own.
TEST(ServiceManager, ServesOnTheSocketItIsGiven) {
  const char* activate = "/usr/bin/systemd-socket-activate";
  if (!std::filesystem::exists(activate)) GTEST_SKIP() << activate << " is not installed";
  Stopping s;
  s.upstream.set_default(Answer::ok("tile"));
  s.write_config();
  const std::string address = fmt::format("127.0.0.1:{}", s.port);
  ServiceProcess service({"-l", address, quillmap_binary(), "-c", "config.toml"}, s.dir.path(), {},
                         activate);
  HttpResult answer;
  for (int i = 0; i < 200; ++i) {  // until systemd-socket-activate listens
    try {
      answer = http_request(s.port, "GET", "/tiles/base/1/0/0.png");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "tile");
  ASSERT_TRUE(service.wait_for_output("Listening on " + address)) << service.out();
  EXPECT_EQ(service.out().find("WARN"), std::string::npos) << service.out();
  service.send_signal(SIGTERM);
  EXPECT_EQ(service.wait().exit_code, 0);
}

}  // namespace
}  // namespace quillmap::test
