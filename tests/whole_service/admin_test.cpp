// The admin listener of the built program: where it listens, what it shares
// with the metrics listener, what start-up says about it, and what it refuses.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
  // The positional {0} puts the same address in both keys, which is what makes the two listeners
  // share a port. The keys go before the text from make_config because in TOML a key written after
  // a table header belongs to that table.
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
  // The script is looked for in a system directory, so its route is checked only on machines that
  // have it installed there.
  if (std::filesystem::exists("/usr/share/javascript/leaflet/leaflet.js")) {
    EXPECT_EQ(http_request(admin_port, "GET", "/leaflet/leaflet.js").status, 200u);
  }
}

// What a web page could send (cross-site, through a rebinding domain, without the
// header or the token) against what the operator's tools send. Refused POSTs ask
// for a purge of everything, so a refusal that let anything through loses the tile.
TEST(AdminGuard, RefusesWhatAPageCouldSendAndChangesNothing) {
  TempDir dir;
  FakeUpstream upstream;
  std::uint16_t admin_port = free_port();
  std::uint16_t tile_port = free_port();
  std::string admin = fmt::format("127.0.0.1:{}", admin_port);
  // Metrics share the admin address here too, so /metrics falls under the token as well: the cases
  // expect 401 without it and 200 with it.
  write_file(dir.path() / "config.toml",
             fmt::format("admin_bind_addr = \"{0}\"\nmetrics_bind_addr = \"{0}\"\n"
                         "admin_token = \"tok-3n\"\n",
                         admin) +
                 make_config(fmt::format("127.0.0.1:{}", tile_port), dir.path() / "cache",
                             {{"base", upstream.url("/{z}/{x}/{y}.png"), std::nullopt}}));
  upstream.set_default(Answer::ok("tile-bytes"));
  ServiceProcess service({"-c", "config.toml"}, dir.path());
  ASSERT_TRUE(service.wait_for_output("Admin on")) << service.out() << service.err();
  // One request on the tile port, which needs no token, puts a tile in the cache. The existence
  // check follows at once, so the file has to be in place by the time the answer arrives. That
  // file is what shows later whether a refused purge took effect.
  ASSERT_EQ(http_request(tile_port, "GET", "/tiles/base/0/0/0.png").status, 200u);
  const std::filesystem::path tile = dir.path() / "cache/base/0/0/0.png";
  ASSERT_TRUE(std::filesystem::exists(tile));

  using Headers = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> bearer{"Authorization", "Bearer tok-3n"};
  const std::pair<std::string, std::string> marked{"X-Quillmap-Admin", "1"};
  const std::string own_origin = "http://" + admin;
  const std::string purge = "/layers/base/purge?all=1";
  // Accepted POSTs use expire, not purge, because the loop checks that the tile file exists after
  // every case, accepted ones included. An accepted purge of everything would fail that check for
  // its own row and the rows after it.
  const std::string expire = "/layers/base/expire?all=1";
  struct Case {
    std::string method;
    std::string target;
    Headers headers;
    unsigned status;
  };
  // Each refused row is built so that one rule decides it. The cross-site rows carry a valid
  // token, so a 403 there cannot come from a missing one. The preflight and the last host row
  // carry no token yet expect 403 and 421, so those checks must come before the token check. A new
  // refused row also changes the counts by reason below, and it must not follow the GET / row with
  // the foreign host, because the log check waits for that row's line as the last refusal.
  const std::vector<Case> cases = {
      // The token: none, wrong, wrong as a browser's Basic password.
      {"POST", purge, {marked}, 401},
      {"POST", purge, {marked, {"Authorization", "Bearer tok-3N"}}, 401},
      {"POST", purge, {marked, {"Authorization", "Basic b3BzOnRvay0zTg=="}}, 401},
      {"POST", purge, {marked, {"Authorization", "tok-3n"}}, 401},
      {"GET", "/layers", {}, 401},
      {"GET", "/metrics", {}, 401},
      // The header a page cannot send cross-origin without a preflight.
      {"POST", purge, {bearer}, 403},
      // The probe's plain cross-site POST, and its kin.
      {"POST",
       purge,
       {bearer,
        marked,
        {"Origin", "https://evil.example"},
        {"Sec-Fetch-Site", "cross-site"},
        {"Content-Type", "text/plain"}},
       403},
      {"POST", purge, {bearer, marked, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", purge, {bearer, marked, {"Origin", "http://localhost:9999"}}, 403},
      {"POST", purge, {bearer, marked, {"Origin", "null"}}, 403},
      {"GET",
       "/layers",
       {bearer, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}},
       403},
      {"OPTIONS",
       purge,
       {{"Origin", "https://evil.example"},
        {"Access-Control-Request-Method", "POST"},
        {"Access-Control-Request-Headers", "x-quillmap-admin"}},
       403},
      // A domain rebound to 127.0.0.1: every route, token or not.
      {"POST",
       purge,
       {bearer, marked, {"Host", fmt::format("rebind.example:{}", admin_port)}},
       421},
      {"GET", "/layers", {bearer, {"Host", fmt::format("rebind.example:{}", admin_port)}}, 421},
      {"GET", "/", {{"Host", "rebind.example"}}, 421},
      // What the operator's tools and the status page send.
      {"GET", "/layers", {bearer}, 200},
      {"GET", "/metrics", {bearer}, 200},
      {"GET", "/", {{"Authorization", "Basic b3BzOnRvay0zbg=="}, {"Sec-Fetch-Site", "none"}}, 200},
      {"GET", "/", {bearer, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {"POST", expire, {bearer, marked}, 200},
      {"POST", expire, {bearer, marked, {"Host", fmt::format("localhost:{}", admin_port)}}, 200},
      {"POST",
       expire,
       {{"Authorization", "Basic b3BzOnRvay0zbg=="},
        marked,
        {"Host", admin},
        {"Origin", own_origin},
        {"Sec-Fetch-Site", "same-origin"}},
       200},
  };
  int refused = 0;
  for (const Case& c : cases) {
    // Many rows share a method and target, so the headers go into the name to tell a failing row
    // from its neighbours.
    std::string name = c.method + " " + c.target;
    for (const auto& [header, value] : c.headers) name += " | " + header + ": " + value;
    HttpResult answer = c.method == "POST"
                            ? http_request_with_body(admin_port, c.method, c.target, "", c.headers)
                            : http_request(admin_port, c.method, c.target, c.headers);
    // These are EXPECTs, so one failing row does not stop the rest. The totals after the loop
    // assume that every row was sent.
    EXPECT_EQ(answer.status, c.status) << name << "\n" << answer.body;
    EXPECT_TRUE(std::filesystem::exists(tile)) << name;
    // Browsers offer a password prompt only when a 401 names a scheme, so the challenge must be
    // there, and it must be Basic.
    if (c.status == 401) {
      EXPECT_EQ(answer.headers["www-authenticate"],
                "Basic realm=\"quillmap admin\", charset=\"UTF-8\"")
          << name;
    }
    // Without an access-control-allow-origin header a browser keeps the answer from a page on
    // another origin, so refusals must not carry one.
    if (c.status != 200) {
      ++refused;
      EXPECT_EQ(answer.headers.count("access-control-allow-origin"), 0u) << name;
      EXPECT_NE(answer.body.find("\"error\""), std::string::npos) << name;
    }
  }

  // Every refusal was logged and counted, by reason; the token never appears.
  HttpResult metrics = http_request(admin_port, "GET", "/metrics", {bearer});
  // The counts add up to 16, the number of rows whose status is not 200. The metrics request
  // carries the token and so adds no refusal of its own. The newline in the pattern ends the
  // number: without it, a count of 60 would also match 6.
  for (auto [reason, count] :
       {std::pair{"token", 6}, {"header", 1}, {"cross_site", 5}, {"preflight", 1}, {"host", 3}}) {
    EXPECT_NE(metrics.body.find(fmt::format("quillmap_admin_refusals_total{{reason=\"{}\"}} {}\n",
                                            reason, count)),
              std::string::npos)
        << reason;
  }
  // The service writes its log from a thread of its own, in order: once the
  // last refusal's line is out, every earlier one is.
  ASSERT_TRUE(service.wait_for_output("Refused an admin request method=GET path=/ reason=host"));
  std::string out = service.out();
  std::size_t logged = 0;
  // The search resumes one character past the last match; starting at the match itself would find
  // it again for ever.
  for (std::size_t at = out.find("Refused an admin request"); at != std::string::npos;
       at = out.find("Refused an admin request", at + 1)) {
    ++logged;
  }
  // Equality works both ways: it fails if a refusal went unlogged or was logged twice, and also if
  // an accepted request was logged as refused.
  EXPECT_EQ(logged, static_cast<std::size_t>(refused)) << out;
  // The request was for the purge target with ?all=1, but the expected line has reason= straight
  // after the path, so the query must be left out of the log.
  EXPECT_NE(out.find("WARN quillmap::admin: Refused an admin request method=POST "
                     "path=/layers/base/purge reason=cross_site"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("tok-3n"), std::string::npos);
  // This is the value the accepted Basic rows send, less its padding. A log of the raw header
  // would not match the search above, so it needs its own.
  EXPECT_EQ(out.find("b3BzOnRvay0zbg"), std::string::npos);
}

// The error text is compared whole, so it must name the key and be the only thing on standard
// error. The absence of "Listening on" shows that start-up stopped before the tile listener was
// announced.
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
