// Which Host names the admin listener accepts, by how it is bound; the other
// checks are exercised through the built program (whole_service/admin_test.cpp).
#include "admin/admin_guard.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quillmap {
namespace {

TEST(AdminGuardHost, LoopbackNamesTheBoundHostAndOnAWildcardAnyAddressOrThisMachine) {
  AdminGuardSettings bound;
  bound.bound_host = "10.0.0.11";
  AdminGuardSettings wildcard;
  wildcard.bound_host = "0.0.0.0";
  wildcard.wildcard = true;
  wildcard.machine_names = {"tiles1.example.org", "tiles1"};
  struct Case {
    std::string host;
    bool on_bound;
    bool on_wildcard;
  };
  // Loopback addresses, localhost and names below it pass under either binding, whatever the port,
  // letter case or trailing dot. Other addresses and the machine's own names need the wildcard.
  // The last two rows begin like a loopback address and like localhost, so a check that compared
  // only the start of the name would let them in.
  const std::vector<Case> cases = {
      {"127.0.0.1:8081", true, true},
      {"127.8.9.1", true, true},
      {"[::1]:9000", true, true},
      {"LocalHost.:9000", true, true},
      {"admin.localhost", true, true},
      {"10.0.0.11:8081", true, true},
      {"10.0.0.12:8081", false, true},
      {"[2001:db8::1]:8081", false, true},
      {"tiles1:8081", false, true},
      {"TILES1.example.org", false, true},
      {"rebind.example:8081", false, false},
      {"127.0.0.1.nip.io", false, false},
      {"localhost.evil.example", false, false},
  };
  for (const Case& c : cases) {
    RouteRequest request;
    request.method = "GET";
    request.target = "/layers";
    request.host = c.host;
    // The check yields a value that tests true when it refuses, so the negation reads as
    // "accepted".
    EXPECT_EQ(!check_admin_request(bound, request), c.on_bound) << c.host;
    EXPECT_EQ(!check_admin_request(wildcard, request), c.on_wildcard) << c.host;
  }
}

}  // namespace
}  // namespace quillmap
