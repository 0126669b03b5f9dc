/*
 * Supplies what tests run the service against: scratch directories and mounts, a check of a cache
 * layer against its database, captured log lines, a scripted upstream, HTTP clients, and the
 * service as a child process or inside the test process. The upstream and the child process each
 * fill buffers from background threads under a mutex, and tests read copies of them. Configuration
 * text is generated in one place, whether it is written out for a child or parsed for a service in
 * this process. Teardown order matters throughout: whatever feeds a thread is stopped first, then
 * the thread is joined, and only then does the state it uses go away.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "db.hpp"
#include "eviction.hpp"
#include "log.hpp"
#include "routes.hpp"

// Declared outside the namespaces so that it names the C library's variable; ServiceProcess copies
// the child's environment from it.
extern char** environ;

namespace quillmap::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes header and environment names comparable without regard to case, so lookups in the recorded
// header maps must use lower-case keys.
std::string lower(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

TempDir::TempDir() {
  std::random_device rd;
  // Two 32-bit draws form one 64-bit suffix, so that test processes running side by side get
  // separate directories. Halves of 1 and 2 give 0000000100000002.
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("quillmap-test-{:016x}", (std::uint64_t{rd()} << 32) | rd());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken permissions away from the directory, and without write and search
  // permission its entries could not be removed. Only the top directory is restored. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file, so callers
// that care must check for existence themselves.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The count includes the descriptor that the iteration itself holds on the directory, so compare
// two results of this function rather than one result with a fixed number.
int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

void write_file(const std::filesystem::path& path, std::string_view data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Mounting needs privileges, so a refusal is only remembered in mounted_ and does not throw. A
// size of 1048576 becomes the option "size=1048576".
TmpfsMount::TmpfsMount(std::size_t size_bytes) {
  std::string options = "size=" + std::to_string(size_bytes);
  mounted_ = ::mount("tmpfs", path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

// The read-only bind mount lies on top of the tmpfs at the same path, so each call takes off the
// uppermost one. MNT_DETACH works even while files there are still open.
TmpfsMount::~TmpfsMount() {
  if (read_only_) ::umount2(path().c_str(), MNT_DETACH);
  if (mounted_) ::umount2(path().c_str(), MNT_DETACH);
}

void TmpfsMount::fill() {
  int fd = ::open((path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create the filler file");
  const std::string chunk(4096, 'f');
  // A short write still counts as progress; the loop ends only when a write of a whole chunk
  // stores nothing.
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // Single bytes use up any room too small for a chunk, so that afterwards not even a one-byte
  // append fits.
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

void TmpfsMount::make_read_only() {
  // Linux ignores MS_RDONLY when a bind mount is created, hence the second call, which remounts
  // it. Only the new upper mount becomes read-only: the tmpfs below keeps its state, and files
  // already opened through it can still be written.
  if (::mount(path().c_str(), path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    throw std::runtime_error("cannot make the mount read-only");
  }
  read_only_ = true;
}

void TmpfsMount::make_writable() {
  // A plain unmount is refused while something is open through the upper mount. The flag then
  // stays set, so the destructor still removes both layers.
  if (read_only_ && ::umount2(path().c_str(), 0) == 0) read_only_ = false;
}

namespace {

// Returns "ok" for a sound database, otherwise the first problem found or SQLite's error message.
// Opening read-only keeps a missing database from being created by the check.
std::string integrity_check(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  // Failures to open or prepare need no branch of their own: they leave stmt null, and stepping a
  // null statement gives an error code instead of a row. The text is copied here because
  // finalizing the statement frees it.
  std::string result = sqlite3_step(stmt) == SQLITE_ROW
                           ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))
                           : std::string("no answer: ") + sqlite3_errmsg(db);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return result;
}

}  // namespace

// Walks from rows to files and gathers every mismatch instead of stopping at the first. A file
// that no row names is not reported. Only a database that cannot be opened or listed ends the
// audit early.
CacheAudit audit_layer(
    const std::filesystem::path& layer_dir,
    const std::function<std::string(std::uint8_t z, std::uint32_t x, std::uint32_t y)>& expected) {
  CacheAudit audit;
  std::string integrity = integrity_check(layer_dir / "meta.db");
  if (integrity != "ok") audit.problems.push_back("integrity_check: " + integrity);
  auto db = open_db((layer_dir / "meta.db").string());
  if (!db) {
    audit.problems.push_back("open: " + db.error().message);
    return audit;
  }
  auto rows = list_lru_candidates(*db, 100'000'000);
  if (!rows) {
    audit.problems.push_back("listing: " + rows.error().message);
    return audit;
  }
  audit.rows = rows->size();
  for (const TileMeta& row : *rows) {
    // The row (3, 4, 5) belongs to the file 3/4/5.png below the layer directory.
    auto path = layer_dir / std::to_string(row.z) / std::to_string(row.x) /
                (std::to_string(row.y) + ".png");
    std::string name = path.lexically_relative(layer_dir).string();
    std::error_code ec;
    // With ec, a missing directory counts as a missing file instead of throwing. The row is then
    // skipped, since read_file would return an empty string and add a misleading size problem.
    if (!std::filesystem::is_regular_file(path, ec)) {
      audit.problems.push_back("row without file: " + name);
      continue;
    }
    std::string content = read_file(path);
    // Sizes are compared first, so a truncated file is reported with both numbers. The expected
    // bytes are asked for only when the size agrees, and a row adds at most one problem.
    if (static_cast<std::int64_t>(content.size()) != row.file_size) {
      audit.problems.push_back(
          fmt::format("{}: {} bytes, row says {}", name, content.size(), row.file_size));
    } else if (content != expected(row.z, row.x, row.y)) {
      audit.problems.push_back(name + ": bytes differ from the upstream's");
    }
  }
  // Leftover temporary files are counted apart from the problems, so the caller decides whether
  // they are acceptable.
  for (auto& entry : std::filesystem::recursive_directory_iterator(layer_dir)) {
    if (entry.path().extension() == ".tmp") ++audit.temporary_files;
  }
  return audit;
}

// The filter must parse, as the result is used without a check. Level filter and sink belong to
// the whole process, so captures must not overlap in time.
LogCapture::LogCapture(std::string_view filter) {
  log::init(*log::Filter::parse(filter), false);
  log::set_sink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() {
  // The installed sink points at this object, so it has to be replaced before lines_ and mutex_
  // are destroyed.
  log::set_sink({});
  log::init(log::default_filter(), false);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// A line matches when it contains all fragments, in whatever order; an empty list matches every
// line. The search runs on a copy, so logging is not held up by it.
std::vector<std::string> LogCapture::matching(
    std::initializer_list<std::string_view> fragments) const {
  std::vector<std::string> out;
  for (const std::string& line : lines()) {
    if (std::ranges::all_of(
            fragments, [&](std::string_view f) { return line.find(f) != std::string::npos; })) {
      out.push_back(line);
    }
  }
  return out;
}

// One thread runs the accept loop and all connections. The mutex guards the scripts, counters,
// fallback and recorded requests, which the test thread reads and changes while that thread is
// serving.
struct FakeUpstream::Impl {
  asio::io_context ioc;
  // Built from ioc, so it must stay declared after it.
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  mutable std::mutex mutex;
  std::map<std::string, std::vector<Answer>> scripts;
  std::map<std::string, std::size_t> served;
  Answer fallback = Answer::status_only(404);
  std::vector<RecordedRequest> recorded;
  std::atomic<int> open_connections = 0;

  // Records the request before choosing, so requests answered by the fallback are recorded too.
  Answer next_answer(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    recorded.push_back(request);
    auto it = scripts.find(request.target);
    if (it == scripts.end() || it->second.empty()) return fallback;
    std::size_t n = served[request.target]++;
    // The last answer repeats once the script is used up: with two answers, four requests get
    // indexes 0, 1, 1 and 1.
    return it->second[std::min(n, it->second.size() - 1)];
  }

  // Serves one connection, request after request while keep-alive lasts. Returning destroys the
  // stream and closes the socket, which is how Drop, Drip and CutMidBody end the exchange.
  asio::awaitable<void> serve(tcp::socket socket) {
    ++open_connections;
    // Lowers the count on every way out of the coroutine, the early returns included.
    struct Closed {
      std::atomic<int>& count;
      ~Closed() { --count; }
    } closed{open_connections};
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests because a read may take in bytes of the next request along with the
    // current one.
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] =
          co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
      // Also the normal end, when the client closes an idle connection.
      if (ec) co_return;
      RecordedRequest record{std::string(req.method_string()), std::string(req.target()), {}};
      for (const auto& field : req)
        record.headers[lower(field.name_string())] = std::string(field.value());
      Answer answer = next_answer(record);
      // The delay comes before any kind of answer. Hang ignores the configured delay and waits an
      // hour; destroying the upstream ends that wait early.
      if (answer.delay.count() > 0 || answer.kind == Answer::Kind::Hang) {
        asio::steady_timer timer(stream.get_executor());
        timer.expires_after(answer.kind == Answer::Kind::Hang ? std::chrono::hours(1)
                                                              : answer.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (answer.kind == Answer::Kind::Drop) co_return;
      if (answer.kind == Answer::Kind::Drip) {
        // The complete head goes out at once and the body follows one byte every 50 ms, so a body
        // of 20 bytes takes about a second.
        std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\ncontent-length: {}\r\n\r\n", answer.status,
            std::string_view(http::obsolete_reason(static_cast<http::status>(answer.status))),
            answer.body.size());
        auto [hec, hn] = co_await asio::async_write(stream.socket(), asio::buffer(head),
                                                    asio::as_tuple(asio::use_awaitable));
        asio::steady_timer timer(stream.get_executor());
        for (std::size_t i = 0; i < answer.body.size() && !hec; ++i) {
          timer.expires_after(std::chrono::milliseconds(50));
          co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
          auto [bec, bn] =
              co_await asio::async_write(stream.socket(), asio::buffer(&answer.body[i], 1),
                                         asio::as_tuple(asio::use_awaitable));
          if (bec) co_return;
        }
        co_return;
      }
      if (answer.kind == Answer::Kind::CutMidBody) {
        // Announces twice the length that is sent: a 10-byte body is declared as 20, and the
        // client sees the connection end halfway. An empty body would declare 0 and cut nothing,
        // so this kind needs a body.
        std::string head =
            fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n", answer.body.size() * 2);
        // A local variable, so the buffer stays alive in the coroutine frame until the write
        // completes.
        std::string bytes = head + answer.body;
        co_await asio::async_write(stream.socket(), asio::buffer(bytes),
                                   asio::as_tuple(asio::use_awaitable));
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.body() = answer.body;
      // Derives content-length from the body, so it must follow the body's assignment; it replaces
      // a content-length set by the script.
      res.prepare_payload();
      res.keep_alive(req.keep_alive());
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so one that hangs or drips does not block the
      // others on the single thread.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

// Port 0 lets the system choose, so the port can be read only after bind. Listening starts before
// the constructor returns, so a client may connect at once.
FakeUpstream::FakeUpstream() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts; with no work pending, run() would return immediately.
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeUpstream::~FakeUpstream() {
  // stop() makes run() return even while coroutines are suspended in a hang or a read, so the join
  // does not wait for clients.
  impl_->ioc.stop();
  impl_->thread.join();
}

std::string FakeUpstream::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

// The target must equal the one on the request line, query string included. Resetting the counter
// makes a replaced script start from its first answer.
void FakeUpstream::script(const std::string& target, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[target] = std::move(answers);
  impl_->served[target] = 0;
}

void FakeUpstream::set_default(Answer answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->fallback = std::move(answer);
}

std::vector<RecordedRequest> FakeUpstream::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->recorded;
}

int FakeUpstream::open_connections() const {
  return impl_->open_connections;
}

std::size_t FakeUpstream::count(const std::string& target) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      impl_->recorded, [&](const RecordedRequest& r) { return r.target == target; }));
}

// Scripts keep their position: after clearing, the next request gets the following answer, not the
// first one.
void FakeUpstream::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->recorded.clear();
}

// Makes one blocking request on a new connection. Connection and parse errors throw, while HTTP
// error statuses come back as ordinary results.
HttpResult http_request(std::uint16_t port, std::string_view method, std::string_view target,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::string_to_verb(method), target, 11};
  // A method Beast does not know, such as BREW, maps to verb::unknown, which carries no text, so
  // the name itself has to be stored.
  if (req.method() == http::verb::unknown) req.method_string(method);
  req.set(http::field::host, "127.0.0.1");
  // insert, unlike set, keeps earlier fields of the same name, so a test can send repeated
  // headers.
  for (const auto& [name, value] : headers) req.insert(name, value);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a content-length without sending a body; without skip the read
  // would wait for bytes that never come.
  if (req.method() == http::verb::head) parser.skip(true);
  http::read(stream, buffer, parser);
  HttpResult result;
  const auto& res = parser.get();
  result.status = res.result_int();
  for (const auto& field : res)
    result.headers[lower(field.name_string())] = std::string(field.value());
  result.body = res.body();
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return result;
}

// Sends the bytes exactly as given, malformed or incomplete ones included, and returns whatever
// arrives until the server closes or the time-out passes. The time-out starts after sending, and a
// connection kept open by the server uses it up in full.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout, std::chrono::milliseconds byte_gap) {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  beast::error_code write_error;  // the server may close before reading everything
  if (byte_gap.count() == 0) {
    asio::write(stream.socket(), asio::buffer(bytes), write_error);
  } else {
    // Without this the kernel could merge single bytes into one segment. The gap follows every
    // byte, so 10 bytes at 20 ms take at least 200 ms to send.
    stream.socket().set_option(tcp::no_delay(true), write_error);
    for (std::size_t i = 0; i < bytes.size() && !write_error; ++i) {
      asio::write(stream.socket(), asio::buffer(&bytes[i], 1), write_error);
      std::this_thread::sleep_for(byte_gap);
    }
  }
  std::string received;
  char buf[4096];
  stream.socket().non_blocking(false);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = stream.socket().native_handle();
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline may pass between the loop's check and this call. A negative time-out would make
    // poll wait forever, so it is raised to 0.
    if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
  }
  return received;
}

// The probe closes on return, so the port is not reserved for the caller.
std::uint16_t free_port() {
  asio::io_context ioc;
  tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return probe.local_endpoint().port();
}

std::string quillmap_binary() {
  return QUILLMAP_BINARY;
}

std::string quillmap_seed_binary() {
  return QUILLMAP_SEED_BINARY;
}

// The mutex covers only out and err, which the reader threads append to. The exit state is
// unguarded, so the methods that call reap belong on one thread.
struct ServiceProcess::Impl {
  pid_t pid = -1;
  int status = -1;
  bool exited = false;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;

  // Runs on a reader thread and owns fd. The member pointer selects out or err. It ends when the
  // last write end of the pipe is closed, which is why the constructor closes its own copies after
  // the spawn.
  void read_into(int fd, std::string Impl::*target) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mutex);
      (this->*target).append(buf, static_cast<std::size_t>(n));
      changed.notify_all();
    }
    ::close(fd);
  }

  // A child can be collected only once and its pid may then be reused, so the result is kept and
  // waitpid is not called again. An exit code of 3 gives status 3; death by SIGKILL, signal 9,
  // gives 128 + 9 = 137.
  bool reap(bool block) {
    if (exited) return true;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
    if (r == pid) {
      exited = true;
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return exited;
  }
};

ServiceProcess::ServiceProcess(std::vector<std::string> args, const std::filesystem::path& dir,
                               std::map<std::string, std::string> env, std::string binary)
    : impl_(std::make_unique<Impl>()) {
  int out_pipe[2];
  int err_pipe[2];
  // The child keeps only the copies made by dup2, which do not carry O_CLOEXEC. A write end
  // inherited by another child would keep the readers from seeing the end of output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe");

  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    // These inherited settings could change the child's logging or send its requests through a
    // proxy. Lower-casing catches both HTTP_PROXY and http_proxy. A test can still set them
    // through env, which is applied last.
    if (name == "QUILLMAP_LOG" || name == "NO_COLOR" || lower(name).ends_with("_proxy")) continue;
    environment[name] = std::string(entry.substr(eq + 1));
  }
  environment["NO_COLOR"] = "1";
  for (auto& [k, v] : env) environment[k] = v;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : environment) env_strings.push_back(k + "=" + v);
  // Holds pointers into env_strings, which must not change again before the spawn; argv below
  // depends on argv_strings in the same way.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings{binary};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // The directory changes before the program is executed, so a relative binary path would be
  // looked up from dir.
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  int rc = posix_spawn(&impl_->pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  // Each pipe has its own thread because a child blocks once a pipe is full; reading them in turn
  // could stall both sides. They start after the spawn check, so a failed spawn leaves no thread
  // to join.
  impl_->out_reader = std::thread([this, fd = out_pipe[0]] { impl_->read_into(fd, &Impl::out); });
  impl_->err_reader = std::thread([this, fd = err_pipe[0]] { impl_->read_into(fd, &Impl::err); });
}

ServiceProcess::~ServiceProcess() {
  // Must come before the joins, as the readers finish only once the child's ends of the pipes are
  // closed.
  kill_now();
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
}

int ServiceProcess::pid() const {
  return impl_->pid;
}

bool ServiceProcess::running() {
  return !impl_->reap(false);
}

// Searches everything written to standard output so far, so text printed before the call counts.
// Returns false early when the process exits without printing it.
bool ServiceProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mutex);
  while (impl_->out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    lock.unlock();
    bool gone = impl_->reap(false);
    lock.lock();
    // The process may have ended with output still in the pipe, so the reader gets up to 50 ms
    // more before the final answer.
    if (gone && impl_->out.find(text) == std::string::npos) {
      impl_->changed.wait_for(lock, std::chrono::milliseconds(50));
      return impl_->out.find(text) != std::string::npos;
    }
    // The exit of the process does not signal the condition variable, so the short wait bounds how
    // long it goes unnoticed.
    impl_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

ProcessResult ServiceProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->reap(false) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A process that outlasts the time-out is killed and reports status 137.
  if (!impl_->exited) kill_now();
  // The readers must finish before out() and err() are copied, or the last output could be
  // missing. The joinable checks allow a second call and the destructor afterwards.
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();
  return ProcessResult{impl_->status, out(), err()};
}

void ServiceProcess::kill_now() {
  // Checking first means that a pid already collected, and perhaps reused, is never signalled. The
  // blocking reap then leaves no zombie.
  if (!impl_->reap(false)) {
    ::kill(impl_->pid, SIGKILL);
    impl_->reap(true);
  }
}

void ServiceProcess::send_signal(int signal) {
  if (!impl_->reap(false)) ::kill(impl_->pid, signal);
}

std::string ServiceProcess::out() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->out;
}

std::string ServiceProcess::err() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->err;
}

ProcessResult run_quillmap(std::vector<std::string> args, const std::filesystem::path& dir,
                           std::map<std::string, std::string> env) {
  ServiceProcess process(std::move(args), dir, std::move(env));
  return process.wait();
}

// Values are inserted without escaping, so names, paths and URLs must not contain quotes or
// backslashes. The global keys have to come first, because in TOML a key after a table header
// belongs to that table.
std::string make_config(const std::string& bind_addr, const std::filesystem::path& cache_dir,
                        const std::vector<TestLayer>& layers, double max_cache_size_gb,
                        std::uint32_t tile_ttl_days, std::uint64_t eviction_interval_secs) {
  std::string text = fmt::format(
      "bind_addr = \"{}\"\ncache_dir = \"{}\"\nmax_cache_size_gb = {}\ntile_ttl_days = {}\n"
      "user_agent = \"quillmap-test/1.0\"\neviction_interval_secs = {}\n",
      bind_addr, cache_dir.string(), max_cache_size_gb, tile_ttl_days, eviction_interval_secs);
  for (const TestLayer& layer : layers) {
    // The quotes keep a layer name containing a dot as one key instead of nested tables.
    text += fmt::format("[layers.\"{}\"]\nupstream_url = \"{}\"\n", layer.name, layer.upstream_url);
    if (layer.fallback_upstream_url) {
      text += fmt::format("fallback_upstream_url = \"{}\"\n", *layer.fallback_upstream_url);
    }
  }
  text +=
      "[seed]\nmin_zoom = 0\nmax_zoom = 5\nmin_lat = 47.0\nmax_lat = 55.0\nmin_lon = 5.5\n"
      "max_lon = 15.5\nparallelism = 4\ndelay_ms = 100\n";
  return text;
}

// Goes through the real parser, so its checks apply to test settings too; a rejected configuration
// throws with the parser's message.
Config test_config(const std::filesystem::path& cache_dir, const std::vector<TestLayer>& layers,
                   std::uint32_t tile_ttl_days) {
  auto config = parse_config(make_config("127.0.0.1:0", cache_dir, layers, 1, tile_ttl_days));
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

InProcessService::InProcessService(Config config, HttpClientOptions client_options,
                                   std::chrono::milliseconds upstream_backoff) {
  auto client = HttpClient::create(client_options);
  auto state = AppState::create(std::make_shared<const Config>(std::move(config)), *client,
                                blocking_.get_executor());
  if (!state) throw std::runtime_error(state.error().message);
  // Must be set before the copy into state_, which is what the router and the eviction task are
  // given.
  state->upstream_backoff = upstream_backoff;
  state_ = *state;
  auto server = HttpServer::bind(ioc_, "127.0.0.1:0");
  if (!server) throw std::runtime_error(server.error().message);
  port_ = server->port();
  // Serving is set up before the threads start, so run() finds work and does not return at once.
  server->serve(router(*state_));
  server_ = std::move(*server);
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

void InProcessService::start_eviction(std::uint64_t interval_secs) {
  // Runs on the service's own io_context, so it ends with the service and needs no stop call.
  spawn_eviction_task(ioc_.get_executor(), *state_, interval_secs);
}

InProcessService::~InProcessService() {
  // Request handlers stop first, so none runs during the rest. Joining the pool then waits for
  // blocking work already handed to it, and only after that are the client, server and state taken
  // down.
  ioc_.stop();
  for (auto& t : threads_) t.join();
  blocking_.join();
  state_->client->shutdown();
  server_.reset();
  state_.reset();
}

}  // namespace quillmap::test
