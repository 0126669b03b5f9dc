// Checking the metrics exposition: promtool's verdict on it, and one sample's value.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace quillmap::test {

// Whether promtool (Debian package prometheus) is on the PATH.
bool promtool_installed();

// promtool check metrics on the text: its exit status and what it printed.
std::pair<int, std::string> promtool_check(const std::string& exposition);

// The value of the series written exactly as given (name and labels), or nothing.
std::optional<std::string> sample(const std::string& exposition, const std::string& series);

}  // namespace quillmap::test
