// A real nginx serving a directory of tile files on 127.0.0.1 and a free port,
// as the benchmarks' origin does: it sends ETag and Last-Modified and answers
// conditional requests with 304 by itself. Each request is logged with the
// status it got and the conditions it carried.
//
//   auto nginx = NginxOrigin::start(root, work_dir);
//   if (!nginx) GTEST_SKIP() << nginx.error();
//   nginx->url("/{z}/{x}/{y}.png");
//
// scripts/bootstrap.sh nginx-light installs it (scripts/test.sh does).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_process.hpp"

namespace quillmap::test {

struct OriginRequest {
  std::string uri;
  unsigned status = 0;
  std::string if_none_match;      // empty when the request carried none
  std::string if_modified_since;  // likewise
};

class NginxOrigin {
 public:
  // Starts nginx with its configuration, logs and pid file in work_dir; the
  // error names what is missing (nginx not installed) or what failed.
  static std::expected<std::unique_ptr<NginxOrigin>, std::string> start(
      const std::filesystem::path& root, const std::filesystem::path& work_dir);
  ~NginxOrigin();  // stops it (SIGTERM to its master process, by PID)

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}" followed by path.
  std::string url(std::string_view path) const;
  // Every request logged so far, in order, once at least `at_least` are: nginx
  // writes a request's line after it has sent the answer, so a client can read
  // the answer before the line is there. Gives up waiting after 5 s and
  // returns what is logged then.
  std::vector<OriginRequest> requests(std::size_t at_least) const;

 private:
  NginxOrigin() = default;
  std::vector<OriginRequest> logged_requests() const;
  std::filesystem::path work_dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> process_;
};

}  // namespace quillmap::test
