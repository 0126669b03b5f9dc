// Stopping the built program with SIGTERM: the requests in flight get their
// answers, what they stored is whole, and meta.db is left alone on disk; a
// request that outlasts the grace period is cut off.
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    Answer slow = Answer::ok(tile_bytes(x));
    slow.delay = 1500ms;
    s.upstream.script(fmt::format("/12/{}/7.png", x), {slow});
  }
  s.upstream.script("/12/100/7.png", {Answer::ok(tile_bytes(100))});
  s.write_config();
  ServiceProcess service({"-c", "config.toml"}, s.dir.path());
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  // A hit and an access time pending when the stop comes.
  ASSERT_EQ(http_request(s.port, "GET", "/tiles/base/12/100/7.png").status, 200u);
  ASSERT_EQ(http_request(s.port, "GET", "/tiles/base/12/100/7.png").status, 200u);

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
  for (int i = 0; i < 200 && s.upstream.requests().size() < kRequests + 1; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  service.send_signal(SIGTERM);
  ASSERT_TRUE(service.wait_for_output("Stopping: finishing the requests in flight in_flight=8"))
      << service.out();
  EXPECT_THROW(http_request(s.port, "GET", "/health"), std::exception);  // no longer accepting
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
  for (int i = 0; i < 200 && s.upstream.requests().empty(); ++i) std::this_thread::sleep_for(10ms);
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
