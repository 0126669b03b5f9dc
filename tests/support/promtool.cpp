/*
 * Runs promtool through the shell and looks up single samples in exposition text.
 */
#include "support/promtool.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "support/temp_files.hpp"

namespace quillmap::test {

bool promtool_installed() {
  return std::system("command -v promtool >/dev/null 2>&1") == 0;
}

std::pair<int, std::string> promtool_check(const std::string& exposition) {
  TempDir dir;
  write_file(dir.path() / "metrics.txt", exposition);
  // Standard error joins standard output, so promtool's complaints reach the returned text.
  std::string command =
      "promtool check metrics < " + (dir.path() / "metrics.txt").string() + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = ::pclose(pipe);
  // Death by a signal has no exit status and gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::optional<std::string> sample(const std::string& exposition, const std::string& series) {
  std::string prefix = series + " ";
  // The series must start a line, so looking for up does not find the end of backup.
  std::size_t at = exposition.starts_with(prefix) ? 0 : exposition.find("\n" + prefix);
  if (at == std::string::npos) return std::nullopt;
  if (at != 0) ++at;
  std::size_t start = at + prefix.size();
  // Without a final newline the count is huge and substr stops at the end of the text.
  return exposition.substr(start, exposition.find('\n', start) - start);
}

}  // namespace quillmap::test
