// Small text helpers used in messages, configuration and URL handling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmap {

// The text between double quotes, with a backslash before '"' and '\', escapes
// for control characters (C0, DEL and C1: \n, \u{1b}, \u{85}) and \xNN for
// bytes that are not valid UTF-8.
std::string debug_quote(std::string_view text);

// The text with control characters and invalid bytes escaped as debug_quote()
// escapes them, and nothing else changed: for putting outside input into a log line.
std::string escape_controls(std::string_view text);

// True when the text holds a control character (C0, DEL or C1) or is not valid
// UTF-8: what escape_controls() would change.
bool needs_escapes(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The text without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view trim(std::string_view text);

// Parses an optional single '+' followed by one or more ASCII digits, and nothing
// else, into a value no greater than max. Leading zeros are fine.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

// A double in plain decimal notation, never with an exponent, with the fewest
// digits that read back as the same number: 10 gives "10", 0.5 gives "0.5".
std::string format_plain_double(double value);

// Decodes %XX escapes; malformed escapes are kept as written, '+' stays '+'.
std::string percent_decode(std::string_view text);

// Text as one URL path segment: every byte but ASCII letters, digits and "-._~"
// becomes %XX, and so do the dots of "." and "..", which clients would resolve.
std::string percent_encode(std::string_view text);

// Standard base64 (RFC 4648, with padding) decoded; nothing when the text is not
// such base64. For HTTP Basic credentials.
std::optional<std::string> base64_decode(std::string_view text);

// The text with ASCII letters in lower case.
std::string ascii_lower(std::string_view text);

}  // namespace quillmap
