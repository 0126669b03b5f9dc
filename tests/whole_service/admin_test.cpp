// The admin listener of the built program: where it listens, what it shares
// with the metrics listener, and what start-up says about it.
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

TEST(AdminStartup, SharedWithMetricsOnAnOpenAddressItServesBothAndWarns) {
  TempDir dir;
  FakeUpstream upstream;
  std::uint16_t admin_port = free_port();
  std::string admin = fmt::format("0.0.0.0:{}", admin_port);
  write_file(dir.path() / "config.toml",
             fmt::format("admin_bind_addr = \"{0}\"\nmetrics_bind_addr = \"{0}\"\n", admin) +
                 make_config(fmt::format("127.0.0.1:{}", free_port()), dir.path() / "cache",
                             {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}));
  ServiceProcess service({"-c", "config.toml"}, dir.path());
  // The warning is the last line of start-up.
  ASSERT_TRUE(service.wait_for_output("has no authentication")) << service.out() << service.err();
  EXPECT_NE(service.out().find("Admin on " + admin), std::string::npos) << service.out();
  EXPECT_NE(service.out().find("Metrics on " + admin), std::string::npos) << service.out();
  EXPECT_NE(service.out().find("The admin listener on " + admin +
                               " accepts connections from other machines and has no "
                               "authentication"),
            std::string::npos)
      << service.out();

  EXPECT_EQ(http_request(admin_port, "GET", "/metrics").status, 200u);
  HttpResult page = http_request(admin_port, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("<title>quillmap status</title>"), std::string::npos);
  EXPECT_EQ(http_request(admin_port, "GET", "/layers").status, 200u);
  if (std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js")) {
    EXPECT_EQ(http_request(admin_port, "GET", "/leaflet/leaflet.js").status, 200u);
  }
}

TEST(AdminStartup, AnUnusableAddressNamesTheKey) {
  TempDir dir;
  write_file(dir.path() / "config.toml",
             "admin_bind_addr = \"no-port-here\"\n" +
                 make_config(fmt::format("127.0.0.1:{}", free_port()), dir.path() / "cache",
                             {{"base", "http://127.0.0.1:1/{z}/{x}/{y}.png", std::nullopt}}));
  ProcessResult r = run_quillmap({"-c", "config.toml"}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: admin_bind_addr: invalid socket address\n");
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

}  // namespace
}  // namespace quillmap::test
