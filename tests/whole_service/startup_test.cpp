// The command line and the start-up sequence, by running the built binary.
#include <netdb.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/fake_upstream.hpp"
#include "support/loopback_http.hpp"
#include "support/service_process.hpp"
#include "support/temp_files.hpp"

namespace quillmap::test {
namespace {

// Text after the last newline is dropped, so a line still being written is not returned: "a\nb\nc"
// gives "a" and "b".
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The message part of a log line: what follows "{target}: ".
std::string message_of(const std::string& line) {
  // The first colon followed by a space ends the target. The colons inside "quillmap::cache" do
  // not match, and later ones stay in the message, as in "Cache dir : /x".
  auto at = line.find(": ");
  return at == std::string::npos ? line : line.substr(at + 2);
}

TEST(CommandLine, HelpPrintsDescriptionAndExitsZero) {
  TempDir dir;
  ProcessResult r = run_quillmap({"--help"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("Quorix HTTP tile proxy with LRU cache"), std::string::npos);
  EXPECT_NE(r.out.find("-c,--config CONFIG"), std::string::npos);
  EXPECT_NE(r.out.find("config.toml"), std::string::npos);
  EXPECT_NE(r.out.find("--version"), std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, VersionPrintsThePackageVersionAndExitsZero) {
  TempDir dir;
  ProcessResult r = run_quillmap({"--version"}, dir.path());
  EXPECT_EQ(r.exit_code, 0);
  // The version macro has to be a string literal, because it is joined to its neighbours at
  // compile time.
  EXPECT_EQ(r.out, "quillmap " QUILLMAP_VERSION "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, UsageErrorsExitTwoWithNothingOnStdout) {
  TempDir dir;
  // An unknown option, an unexpected positional argument, and an option without its value. The
  // first element spells out its type so that the list's type can be deduced; the plain braces
  // after it are then read as vectors too.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--verbose"}, {"positional"}, {"--config"}}) {
    ProcessResult r = run_quillmap(args, dir.path());
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }
}

TEST(Startup, MissingDefaultConfigIsReportedWithExitOne) {
  TempDir dir;
  // No arguments at all, so the name in the error is the built-in default path, looked up in the
  // empty working directory.
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(
      r.err,
      "Error: Failed to read config \"config.toml\": No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
}

TEST(Startup, ConfigOptionFormsAreAccepted) {
  TempDir dir;
  // The file does not exist on purpose: the error repeats the path, which shows that each form was
  // parsed to the same name without having to start a service.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-c", "x.toml"}, {"-cx.toml"}, {"--config=x.toml"}}) {
    ProcessResult r = run_quillmap(args, dir.path());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Error: Failed to read config \"x.toml\": No such file or directory (os error 2)\n");
  }
}

TEST(Startup, LogsStartupLinesInOrderThenServes) {
  TempDir dir;
  write_file(dir.path() / "c.toml",
             make_config("127.0.0.1:0", dir.path() / "cache",
                         {{"one", "http://127.0.0.1:1/{z}/{x}/{y}.png", "http://127.0.0.1:2/{z}"},
                          {"two", "http://127.0.0.1:1/b/{z}/{x}/{y}.png", std::nullopt}},
                         0.5, 3));
  ServiceProcess service({"-c", "c.toml"}, dir.path());
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  std::vector<std::string> lines = lines_of(service.out());
  // Four lines of settings, one for each of the two layers, and the final "Listening on".
  ASSERT_EQ(lines.size(), 7u) << service.out();
  EXPECT_EQ(message_of(lines[0]), "Starting quillmap on 127.0.0.1:0");
  EXPECT_EQ(message_of(lines[1]), "Cache dir : " + (dir.path() / "cache").string());
  EXPECT_EQ(message_of(lines[2]), "Max cache : 0.5 GB (per layer)");
  EXPECT_EQ(message_of(lines[3]), "TTL       : 3 days");
  // The two layer lines may come in either order, so they are sorted before they are compared.
  // Their place between the settings and the last line is still checked.
  std::vector<std::string> layer_lines = {message_of(lines[4]), message_of(lines[5])};
  std::ranges::sort(layer_lines);
  EXPECT_EQ(layer_lines[0], "Layer 'one': upstream=http://127.0.0.1:1/{z}/{x}/{y}.png");
  EXPECT_EQ(layer_lines[1], "Layer 'two': upstream=http://127.0.0.1:1/b/{z}/{x}/{y}.png");
  EXPECT_NE(lines[4].find(" INFO quillmap::cache: "), std::string::npos);
  // The log repeats the configured address: port 0 is printed as written, not as the port the
  // system picked.
  EXPECT_EQ(message_of(lines[6]), "Listening on 127.0.0.1:0");
  EXPECT_NE(lines[0].find(" INFO quillmap: "), std::string::npos);
  // Both databases exist although no tile was requested, so they are created during start-up.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / "one" / "meta.db"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / "two" / "meta.db"));
  EXPECT_TRUE(service.running());
}

// A low inherited soft limit on descriptors would cap the number of clients.
TEST(Startup, RaisesTheSoftDescriptorLimitToTheHardLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // With a hard limit of 256 or less, lowering the soft limit to 256 would leave no raise to
  // observe.
  if (original.rlim_max <= 256) GTEST_SKIP() << "no room above a soft limit of 256";
  TempDir dir;
  write_file(dir.path() / "config.toml", make_config("127.0.0.1:0", dir.path() / "cache",
                                                     {{"base", "http://127.0.0.1:1/", {}}}));
  // Only the soft limit of the copy changes. An unprivileged process cannot raise its hard limit
  // again, so lowering that one could not be undone below.
  rlimit low = original;
  low.rlim_cur = 256;
  // This changes the test process itself, because a child inherits its limits. The original is put
  // back as soon as the service has been started, so that later tests keep their descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  ServiceProcess service({}, dir.path());  // inherits the low soft limit
  ::setrlimit(RLIMIT_NOFILE, &original);
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  rlimit seen{};
  // A null new limit makes prlimit only read the limits of the other process. It is called after
  // "Listening on", when start-up has finished.
  ASSERT_EQ(::prlimit(service.pid(), RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, original.rlim_max);
}

// Kept tile descriptors take only half of what the databases leave, and an open
// that finds none left closes some: with a low limit and many layers (each
// database holds several), every hit still answers.
TEST(Startup, ManyLayersUnderALowDescriptorLimitAnswerEveryHit) {
  TempDir dir;
  FakeUpstream upstream;
  upstream.set_default(Answer::ok("tile"));
  std::vector<TestLayer> layers;
  // 12 layers with 24 tiles each make 288 tiles, more than the 256 descriptors allowed, so the
  // service cannot keep a descriptor open for every tile.
  for (int i = 0; i < 12; ++i) {
    layers.push_back({fmt::format("layer{}", i), upstream.url("/{z}/{x}/{y}.png"), {}});
  }
  const std::uint16_t port = free_port();
  write_file(dir.path() / "config.toml",
             make_config(fmt::format("127.0.0.1:{}", port), dir.path() / "cache", layers));
  // util-linux's prlimit sets both limits and runs the service in its place.
  ServiceProcess service({"--nofile=256:256", "--", quillmap_binary()}, dir.path(),
                         {{"QUILLMAP_THREADS", "2"}}, "/usr/bin/prlimit");
  ASSERT_TRUE(service.wait_for_output("Listening on")) << service.err();
  int failed = 0;
  // The first round fetches the tiles from the upstream; the second and third ask for the same 288
  // again. Zoom 5 has x values up to 31, so 0 to 23 are valid.
  for (int round = 0; round < 3; ++round) {  // misses, then hits
    for (int i = 0; i < 12; ++i) {
      for (std::uint32_t x = 0; x < 24; ++x) {
        auto answer = http_request(port, "GET", fmt::format("/tiles/layer{}/5/{}/0.png", i, x));
        // Failures are added up instead of checked one by one, so a broken build gives one number
        // and not up to 864 messages.
        if (answer.status != 200 || answer.body != "tile") ++failed;
      }
    }
  }
  EXPECT_EQ(failed, 0);
}

TEST(Startup, PortInUseEndsWithTheSystemError) {
  TempDir dir;
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port, and this constructor opens, binds and listens. The
  // holder has to stay alive until the service has ended, or the port would be free again.
  boost::asio::ip::tcp::acceptor holder(
      ioc, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  std::string addr = "127.0.0.1:" + std::to_string(holder.local_endpoint().port());
  write_file(dir.path() / "config.toml",
             make_config(addr, dir.path() / "cache", {{"base", "http://x/{z}", {}}}));
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Address already in use (os error 98)\n");
  // The layer line is there and "Listening on" is not: the layers are opened before the address is
  // bound.
  EXPECT_NE(r.out.find("Layer 'base'"), std::string::npos);
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST(Startup, UnusableBindAddressesAreReported) {
  TempDir dir;
  struct Case {
    const char* bind_addr;
    const char* error;
  };
  // A missing port, a port above 65535, a port given as a service name, and a name under .invalid,
  // a domain reserved so that it never resolves.
  for (const Case& c :
       {Case{"localhost", "invalid socket address"}, Case{"localhost:99999", "invalid port value"},
        Case{"localhost:http", "invalid port value"},
        Case{"no-such-host.invalid:80", "failed to lookup address information: "}}) {
    write_file(dir.path() / "config.toml",
               make_config(c.bind_addr, dir.path() / "cache", {{"base", "u", {}}}));
    ProcessResult r = run_quillmap({}, dir.path());
    EXPECT_EQ(r.exit_code, 1) << c.bind_addr;
    // Compares the beginning only, because the resolver's own text follows the lookup message and
    // can differ between systems.
    EXPECT_TRUE(r.err.starts_with(std::string("Error: ") + c.error)) << r.err;
  }
}

TEST(Startup, HostNameBindAddressBindsOneListener) {
  addrinfo* found = nullptr;
  // Asks only whether the name resolves on this machine. The result list is freed at once, and
  // after a failure there is none to free.
  if (::getaddrinfo("localhost", nullptr, nullptr, &found) != 0)
    GTEST_SKIP() << "localhost does not resolve here";
  ::freeaddrinfo(found);
  TempDir dir;
  write_file(dir.path() / "config.toml",
             make_config("localhost:0", dir.path() / "cache", {{"base", "u", {}}}));
  ServiceProcess service({}, dir.path());
  // The configured host name is printed, not the address it resolved to.
  EXPECT_TRUE(service.wait_for_output("Listening on localhost:0")) << service.err();
}

TEST(Startup, UnusableCacheDirFailsWithTheSystemError) {
  TempDir dir;
  // A regular file stands where the cache directory should be, so creating a layer directory below
  // it fails with ENOTDIR, number 20 on Linux.
  write_file(dir.path() / "file", "not a directory");
  write_file(dir.path() / "config.toml",
             make_config("127.0.0.1:0", dir.path() / "file", {{"base", "u", {}}}));
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Not a directory (os error 20)\n");
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST(Startup, TwoLayerNamesForOneDirectoryAreRejected) {
  TempDir dir;
  // The names differ as strings but lead to the same path, cache/osm, where both layers would use
  // one meta.db. The message gives that path without the "./".
  write_file(dir.path() / "config.toml", make_config("127.0.0.1:0", dir.path() / "cache",
                                                     {{"osm", "u", {}}, {"./osm", "u", {}}}));
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: layers './osm' and 'osm' share the directory " +
                       (dir.path() / "cache" / "osm").string() + "\n");
  EXPECT_EQ(r.out.find("Listening on"), std::string::npos);
}

TEST(Startup, CorruptDatabaseFailsWithSqliteMessage) {
  TempDir dir;
  // 8192 bytes of 'x' lack the header that SQLite expects at the start of a database. SQLite reads
  // the file lazily, so the error can come from the first statement and not from the open.
  write_file(dir.path() / "cache" / "base" / "meta.db", std::string(8192, 'x'));
  write_file(dir.path() / "config.toml",
             make_config("127.0.0.1:0", dir.path() / "cache", {{"base", "u", {}}}));
  ProcessResult r = run_quillmap({}, dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: file is not a database\n");
}

TEST(Startup, LogFilterFromEnvironment) {
  TempDir dir;
  write_file(dir.path() / "config.toml",
             make_config("127.0.0.1:0", dir.path() / "cache", {{"base", "u", {}}}));
  {
    // Each block ends the life of its service object before the next one starts on the same
    // configuration and cache directory.
    ServiceProcess quiet({}, dir.path(), {{"QUILLMAP_LOG", "quillmap=warn"}});
    // That a line is missing can only be shown by waiting, so this check takes the full 1.5 s when
    // it passes. The start-up lines are INFO, below the "warn" level set here.
    EXPECT_FALSE(quiet.wait_for_output("Listening on", std::chrono::milliseconds(1500)));
    EXPECT_EQ(quiet.out(), "");
  }
  {
    // An unknown level does not stop the start, and the INFO lines still appear.
    ServiceProcess fallback({}, dir.path(), {{"QUILLMAP_LOG", "quillmap=nonsense"}});
    EXPECT_TRUE(fallback.wait_for_output("Listening on"));
  }
  {
    ServiceProcess colored({}, dir.path(), {{"NO_COLOR", ""}});
    ASSERT_TRUE(colored.wait_for_output("Listening on"));
    // ESC followed by "[" opens an ANSI sequence, so finding it shows that the log is coloured in
    // this environment.
    EXPECT_NE(colored.out().find("\x1b["), std::string::npos);
  }
}

}  // namespace
}  // namespace quillmap::test
