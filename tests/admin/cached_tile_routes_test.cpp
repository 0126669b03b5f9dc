// The admin listener's routes over cached tiles as they are: the paged
// listing, a cached tile's bytes without the upstream, and stores of tiles
// brought from elsewhere.
#include "admin/cached_tile_routes.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "storage/tile_rows.hpp"
#include "support/fake_upstream.hpp"
#include "support/in_process_service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

// The "error" of a JSON answer, or the body when it has none.
std::string error_of(const std::string& body) {
  // Parse errors go to ec instead of being thrown, and each step gives nullptr when the one before
  // found nothing. An unexpected body is thus returned whole and shows up in the failed
  // comparison.
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  const boost::json::object* object = ec ? nullptr : parsed.if_object();
  const boost::json::value* error = object ? object->if_contains("error") : nullptr;
  return error && error->is_string() ? std::string(error->as_string()) : body;
}

// Not a real image: the signature with text behind it is enough for the stores below to be
// accepted. Tests append their own words to tell one version of a tile from another.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

class CachedTileRoutesTest : public ::testing::Test {
 protected:
  CachedTileRoutesTest() {
    upstream_.set_default(Answer::ok(kPng + " from upstream"));
    Config config =
        test_config(dir_.path() / "cache", {{"a", upstream_.url("/{z}/{x}/{y}"), std::nullopt}});
    // Port 0 lets the system pick a free port, which admin_get then asks the service for.
    config.admin_bind_addr = "127.0.0.1:0";
    service_.emplace(std::move(config));
  }

  HttpResult admin_get(const std::string& target) {
    return http_request(service_->admin_port(), "GET", target);
  }
  // Empty when the tile has no row, which is how the tests show that a refused store left nothing
  // behind.
  std::optional<TileMeta> row(std::uint8_t z, std::uint32_t x, std::uint32_t y) {
    return committed_row(service_->layer("a"), z, x, y);
  }

  TempDir dir_;
  FakeUpstream upstream_;
  LogCapture logs_;
  // Optional because it can start only once the constructor has built the config. Declared last so
  // that it is destroyed first, while the cache directory, the upstream and the log capture still
  // exist.
  std::optional<InProcessService> service_;
};

TEST_F(CachedTileRoutesTest, ListingPagesThroughTheCachedTilesOfABoxInKeyOrder) {
  // Fetched out of key order, so a listing in order of arrival would fail. 6/0/0 lies above
  // max_zoom=5 and must be absent from the box listings.
  for (const char* tile : {"5/17/10", "5/16/11", "5/16/10", "3/4/2", "6/0/0"}) {
    ASSERT_EQ(service_->get(std::string("/tiles/a/") + tile).status, 200u);
  }
  // At zoom 5 a column spans 360 / 32 = 11.25 degrees, so longitude 5.5 falls in column 16 (185.5
  // / 11.25 = 16.5) and 15.5 in column 17 (195.5 / 11.25 = 17.4).
  const std::string box = "/layers/a/tiles?bbox=5.5,47,15.5,55&min_zoom=0&max_zoom=5";
  HttpResult whole = admin_get(box);
  EXPECT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(whole.body, "3/4/2\n5/16/10\n5/16/11\n5/17/10\n");
  EXPECT_EQ(admin_get(box + "&limit=2").body, "3/4/2\n5/16/10\n");
  // after is exclusive: the last line of one page is the after of the next, until a page comes
  // back empty.
  EXPECT_EQ(admin_get(box + "&limit=2&after=5/16/10").body, "5/16/11\n5/17/10\n");
  EXPECT_EQ(admin_get(box + "&limit=2&after=5/17/10").body, "");
  // The zoom is compared first, so 6/0/0 follows 5/17/10 in spite of its smaller column.
  EXPECT_EQ(admin_get("/layers/a/tiles?all=1&after=5/17/10").body, "6/0/0\n");

  struct Case {
    std::string target;
    unsigned status;
    std::string error;
  };
  for (const Case& c : {
           Case{box + "&limit=0", 400, "limit must be from 1 to 10000, not \"0\""},
           Case{box + "&limit=10001", 400, "limit must be from 1 to 10000, not \"10001\""},
           Case{box + "&after=5/32/0", 400, "after must be the z/x/y of a tile, not \"5/32/0\""},
           Case{"/layers/a/tiles", 400, ""},
           Case{"/layers/a/tiles?bbox=1,2,3", 400, ""},
           Case{"/layers/b/tiles?all=1", 404, "no layer \"b\""},
       }) {
    HttpResult r = admin_get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // An empty error in a case means that only the status is compared.
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(r.body), c.error) << c.target;
    }
  }
}

TEST_F(CachedTileRoutesTest, CachedBytesComeAsTheyAreEvenStaleAndNeverFromUpstream) {
  ASSERT_EQ(service_->get("/tiles/a/3/4/2.png").status, 200u);
  ASSERT_EQ(service_->admin_post("/layers/a/expire", "3/4/2\n").status, 200u);
  // Forgets the fetch that filled the cache, so the count of 0 below covers the admin reads alone.
  upstream_.clear_requests();
  HttpResult stale = admin_get("/layers/a/tiles/3/4/2");
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.headers["content-type"], "image/png");
  EXPECT_EQ(stale.body, kPng + " from upstream");
  // 3/4/3 is a valid address that is not cached, hence 404; zoom 3 has columns 0 to 7 only, so
  // 3/8/0 is no tile at all and gets 400.
  EXPECT_EQ(admin_get("/layers/a/tiles/3/4/3").status, 404u);
  EXPECT_EQ(admin_get("/layers/a/tiles/3/8/0").status, 400u);
  EXPECT_EQ(admin_get("/layers/b/tiles/3/4/2").status, 404u);
  EXPECT_EQ(upstream_.requests().size(), 0u);
  EXPECT_EQ(row(3, 4, 2)->fetched_at, 0);  // still stale: nothing was fetched
}

TEST_F(CachedTileRoutesTest, StoresAPngAsAFetchWouldAndKeepsCachedTilesUnlessReplacing) {
  HttpResult stored = service_->admin_post("/layers/a/tiles/4/8/5", kPng + " one");
  EXPECT_EQ(stored.status, 200u) << stored.body;
  EXPECT_EQ(stored.body, "{\"stored\":true}\n");
  ASSERT_TRUE(row(4, 8, 5));
  EXPECT_EQ(row(4, 8, 5)->file_size, static_cast<std::int64_t>(kPng.size() + 4));
  // The upstream would have answered with " from upstream", so this body can only come from the
  // store.
  EXPECT_EQ(service_->get("/tiles/a/4/8/5.png").body, kPng + " one");

  // Without replace=1 the cached tile wins. That is no error: the answer says stored is false and
  // the old bytes stay.
  EXPECT_EQ(service_->admin_post("/layers/a/tiles/4/8/5", kPng + " two").body,
            "{\"stored\":false}\n");
  EXPECT_EQ(service_->get("/tiles/a/4/8/5.png").body, kPng + " one");
  EXPECT_EQ(service_->admin_post("/layers/a/tiles/4/8/5?replace=1", kPng + " two").body,
            "{\"stored\":true}\n");
  EXPECT_EQ(service_->get("/tiles/a/4/8/5.png").body, kPng + " two");

  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string error;
  };
  for (const Case& c : {
           Case{"/layers/a/tiles/4/8/6", "GIF89a...", 400, "the body is not a PNG"},
           Case{"/layers/a/tiles/4/8/6", "", 400, "the body is not a PNG"},
           Case{"/layers/a/tiles/20/0/0", kPng, 400, "zoom 20 is above 19"},
           Case{"/layers/a/tiles/2/4/0", kPng, 400, "column 4 is out of range for zoom 2 (0-3)"},
           Case{"/layers/a/tiles/2/0/x", kPng, 400, "\"2/0/x\" is not z/x/y"},
           Case{"/layers/a/tiles/4/8/6?replace=yes", kPng, 400,
                "replace must be 1 or 0, not \"yes\""},
           Case{"/layers/a/tiles/4/8/6?force=1", kPng, 400,
                "the only parameter is replace, not \"force\""},
           Case{"/layers/b/tiles/4/8/6", kPng, 404, "no layer \"b\""},
       }) {
    HttpResult r = service_->admin_post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(error_of(r.body), c.error) << c.target;
  }
  // Several of the refused stores above aimed at this tile, so one look shows that none of them
  // wrote a row.
  EXPECT_FALSE(row(4, 8, 6));
  EXPECT_EQ(upstream_.requests().size(), 0u);
  // A browser's cross-site POST is refused before it reaches the route.
  HttpResult refused =
      http_request_with_body(service_->admin_port(), "POST", "/layers/a/tiles/4/8/6", kPng);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_FALSE(row(4, 8, 6));
}

}  // namespace
}  // namespace quillmap::test
