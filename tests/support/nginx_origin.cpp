/*
 * Runs a real nginx over a directory as an upstream and reads its access log to learn which
 * conditional headers it received. Starting writes a configuration into the work directory,
 * launches the process and waits until its port accepts a connection, trying again on a new port
 * if that fails. Requests are not held in memory: each query parses the log file again from its
 * beginning.
 */
#include "support/nginx_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

// Temporary paths inside work_dir: the compiled-in ones need root.
constexpr const char* kConfig = R"(worker_processes 1;
{user}
error_log {work}/error.log warn;
pid {work}/nginx.pid;
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  log_format conditions '$uri $status "$http_if_none_match" "$http_if_modified_since"';
  access_log {work}/access.log conditions;
  server {{
    listen 127.0.0.1:{port};
    root {root};
  }}
}}
)";

std::string find_nginx() {
  for (const char* path : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

bool listening(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The text between the quotes that open at `from`, and where it ended; nginx
// writes a quote or a backslash in a value as \x22 or \x5C.
std::string quoted(const std::string& line, std::size_t& from) {
  std::size_t open = line.find('"', from);
  std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
  // An unfinished value, as in a line still being written, gives an empty text and leaves from
  // where it was.
  if (close == std::string::npos) return {};
  from = close + 1;
  std::string text;
  for (std::size_t i = open + 1; i < close; ++i) {
    // An entity tag "abc" is logged as \x22abc\x22. Each escape is four characters: the two hex
    // digits give the byte, 0x22 being the quote, and i moves on by 3 plus the loop's own step.
    if (line.compare(i, 2, "\\x") == 0 && i + 3 < close) {
      text += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      text += line[i];
    }
  }
  // nginx logs a header the request did not have as a dash.
  return text == "-" ? std::string() : text;
}

}  // namespace

std::expected<std::unique_ptr<NginxOrigin>, std::string> NginxOrigin::start(
    const std::filesystem::path& root, const std::filesystem::path& work_dir) {
  const std::string binary = find_nginx();
  if (binary.empty()) {
    return std::unexpected(
        "nginx is not installed (scripts/bootstrap.sh nginx-light installs it, as "
        "scripts/test.sh does)");
  }
  std::filesystem::create_directories(work_dir);
  std::unique_ptr<NginxOrigin> origin(new NginxOrigin());
  origin->work_dir_ = work_dir;
  // A port free a moment ago may be taken by the time nginx binds it: a few tries.
  for (int attempt = 0; attempt < 5; ++attempt) {
    origin->port_ = free_port();
    const std::filesystem::path conf = work_dir / "nginx.conf";
    // Started as root, nginx would run its workers as another user, who may be unable to read
    // root; without root the directive is left out.
    write_file(conf, fmt::format(kConfig, fmt::arg("user", ::geteuid() == 0 ? "user root;" : ""),
                                 fmt::arg("work", work_dir.string()),
                                 fmt::arg("root", root.string()), fmt::arg("port", origin->port_)));
    // With daemon off nginx stays in the foreground, so the process started here is the one that
    // running() watches and the destructor signals.
    origin->process_ = std::make_unique<ServiceProcess>(
        std::vector<std::string>{"-p", work_dir.string(), "-c", conf.string(), "-g", "daemon off;"},
        work_dir, std::map<std::string, std::string>{}, binary);
    // Ends early when nginx exits, for instance because the port was taken, and otherwise after 10
    // seconds.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < deadline && origin->process_->running();
         std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
      if (listening(origin->port_)) return origin;
    }
    origin->process_.reset();
  }
  return std::unexpected("nginx did not start: " + read_file(work_dir / "error.log"));
}

NginxOrigin::~NginxOrigin() {
  // process_ is null when every attempt in start failed.
  if (process_ && process_->running()) {
    process_->send_signal(SIGTERM);
    process_->wait(std::chrono::seconds(10));
  }
}

std::string NginxOrigin::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<OriginRequest> NginxOrigin::requests(std::size_t at_least) const {
  std::vector<OriginRequest> requests;
  // nginx may log a request after the client has its response, so the log is polled. After 5
  // seconds the list is returned even if it is short, so the caller should check its size.
  eventually(
      [&] {
        requests = logged_requests();
        return requests.size() >= at_least;
      },
      std::chrono::seconds(5));
  return requests;
}

std::vector<OriginRequest> NginxOrigin::logged_requests() const {
  std::vector<OriginRequest> requests;
  std::ifstream log(work_dir_ / "access.log");
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    OriginRequest request;
    // nginx's $uri is the decoded path without the query string, so compare it with that and not
    // with the raw target.
    fields >> request.uri >> request.status;
    std::size_t from = line.find('"');
    if (from == std::string::npos) continue;
    request.if_none_match = quoted(line, from);
    request.if_modified_since = quoted(line, from);
    requests.push_back(std::move(request));
  }
  return requests;
}

}  // namespace quillmap::test
