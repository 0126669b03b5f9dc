// The pieces of conditional_requests below the route: when a row's date may be
// sent, and how a 200 becomes a 304.
#include "tiles/answer_validators.hpp"

#include <gtest/gtest.h>

#include "tiles/stores_in_flight.hpp"

namespace quillmap {
namespace {

TEST(AnswerValidators, DateOnlyOnceItsSecondHasEndedAndTheTileIsSettled) {
  TileMeta row;
  row.fetched_at = 1000;
  struct Case {
    std::int64_t fetched_at;
    DateWitness witness;
    std::optional<std::int64_t> date;
  };
  for (const Case& c : {
           Case{1000, {1001, true}, 1000},
           Case{1000, {5000, true}, 1000},
           Case{1000, {1000, true}, std::nullopt},   // stored in the current second
           Case{1000, {999, true}, std::nullopt},    // the clock went back
           Case{1000, {5000, false}, std::nullopt},  // a store under way, or unsettled
           Case{0, {5000, true}, std::nullopt},      // expired
           Case{-5, {5000, true}, std::nullopt},
       }) {
    row.fetched_at = c.fetched_at;
    EXPECT_EQ(identifying_date(row, c.witness), c.date) << c.fetched_at << " " << c.witness.now;
  }
}

TEST(AnswerValidators, StoresInFlightAreNotSettled) {
  StoresInFlight stores;
  EXPECT_TRUE(stores.settled(1, 0, 0));
  {
    auto first = stores.enter(1, 0, 0);
    auto second = stores.enter(1, 0, 0);
    second.row_written();
    EXPECT_FALSE(stores.settled(1, 0, 0));
    { auto moved = std::move(second); }
    EXPECT_FALSE(stores.settled(1, 0, 0));  // the first is still under way
    first.file_without_row();
  }
  EXPECT_FALSE(stores.settled(1, 0, 0));
  EXPECT_TRUE(stores.settled(1, 0, 1));
  stores.enter(1, 0, 0).row_written();
  EXPECT_TRUE(stores.settled(1, 0, 0));
}

TEST(AnswerValidators, EtagNamesTheBytes) {
  EXPECT_EQ(tile_etag(""), "\"2d06800538d394c2-0\"");  // XXH3-64 of nothing
  EXPECT_NE(tile_etag("tile a"), tile_etag("tile b"));
  EXPECT_EQ(tile_etag(std::string(20000, 'x')).substr(17), "-4e20\"");
}

TEST(AnswerValidators, NotModifiedKeepsTheHeadersButContentType) {
  Response ok;
  ok.headers = {{"content-type", "image/png"}, {"cache-control", "public, max-age=86400"}};
  ok.body = make_bytes("bytes");
  bool not_modified = false;
  Response answer = conditional_tile_answer(ok, "bytes", 784111777, {"*", {}}, not_modified);
  EXPECT_TRUE(not_modified);
  EXPECT_EQ(answer.status, 304u);
  EXPECT_EQ(answer.body, nullptr);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(answer.headers, (Headers{{"cache-control", "public, max-age=86400"},
                                     {"etag", tile_etag("bytes")},
                                     {"last-modified", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  Response plain = conditional_tile_answer(ok, "bytes", std::nullopt,
                                           {{}, "Sun, 06 Nov 1994 08:49:37 GMT"}, not_modified);
  EXPECT_FALSE(not_modified);  // no date of its own to compare with
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(*plain.body, "bytes");
  EXPECT_EQ(plain.headers.size(), 3u);
}

}  // namespace
}  // namespace quillmap
