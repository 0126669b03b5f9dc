/*
 * Checks, escapes, parses and converts text a byte at a time, with fixed ASCII ranges instead of
 * the locale. The UTF-8 functions walk the text by the length utf8_sequence_length() reports,
 * where 0 means an invalid byte. needs_escapes() and debug_quote() share that walk and the control
 * character test, and escape_controls() is built from the two, so a change to what counts as a
 * control character must suit all three. The functions keep no state between calls, and the
 * parsers report bad input as an empty optional.
 */
#include "base/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quillmap {
namespace {

// Length of the valid UTF-8 sequence starting at text[i], or 0 if invalid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // fail the range tests below.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  // C0 and C1 could only begin overlong two-byte forms, and F5 and up would pass U+10FFFF, so they
  // get 0, as do stray continuation bytes 80 to BF.
  std::size_t len = lead < 0x80                    ? 1
                    : lead >= 0xC2 && lead <= 0xDF ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
  // Must come before the loop, which reads up to text[i + len - 1]; a sequence cut off by the end
  // of the text is invalid.
  if (len == 0 || i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  if (len == 3) {
    unsigned char second = byte(i + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
  }
  if (len == 4) {
    unsigned char second = byte(i + 1);
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // beyond U+10FFFF
  }
  return len;
}

// C0 controls, DEL, and the C1 controls U+0080-U+009F (encoded as C2 80 to C2 9F).
bool is_control_sequence(std::string_view text, std::size_t i, std::size_t len) {
  // Expects i and len from utf8_sequence_length() with len above 0; with len 2 the byte at i + 1
  // is then known to exist.
  auto lead = static_cast<unsigned char>(text[i]);
  if (len == 1) return lead < 0x20 || lead == 0x7F;
  return len == 2 && lead == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // Just one byte is escaped and skipped, so decoding resumes at the next: C3 41 gives \xC3
      // followed by a plain A.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (len == 2 && is_control_sequence(text, i, len)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      i += len;
      continue;
    }
    if (len > 1) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // From here the character is a single ASCII byte; longer sequences were handled above and
    // copied whole.
    char c = text[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool needs_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = utf8_sequence_length(text, i);
    if (len == 0 || is_control_sequence(text, i, len)) return true;
    i += len;
  }
  return false;
}

std::string escape_controls(std::string_view text) {
  if (!needs_escapes(text)) return std::string(text);
  std::string quoted = debug_quote(text);
  // debug_quote also escapes quotes and backslashes; undo that for plain characters.
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    if (quoted[i] == '\\' && (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) ++i;
    out += quoted[i];
  }
  return out;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so that value cannot wrap around. With max 65535 and value 6553,
    // the digit 5 passes (65530 / 10 = 6553) and gives 65535, while 6 fails (65529 / 10 = 6552).
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Takes the shortest scientific form apart into sign, digits and exponent, then puts the decimal
// point back by hand. Zero comes out as "0", and negative zero keeps its sign as "-0".
std::string format_plain_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision argument to_chars writes the fewest digits that read back as the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));  // e.g. "-1.25e+02"
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars accepts a leading minus but no plus, so the plus has to go first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  // The decimal point goes after digit number exponent + 1.
  int point = exponent + 1;
  // Three places for the point: before the digits (1e-07 has point -6, giving "0." then six zeros
  // and 1), after them (1e+03 has point 4, giving 1 and three zeros), or among them (1.25e+01 has
  // point 2, giving 12.5).
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
           digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text; a % with fewer than two characters after it is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits, and the loop skips the %. Decoded bytes are not looked at again,
        // so %2541 becomes %41 and not A.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  const bool only_dots = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(kBlanks);
  // Blank or empty text ends here, so find_last_not_of() below is sure to find a character.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int held = 0;
  // Leaves out the one or two trailing = signs; one found earlier matches no branch and makes the
  // text invalid.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    char c = text[i];
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Each character adds 6 bits at the low end, and a byte is taken out once 8 are held. For
    // "QQ==", 16 and 16 make 1040 with 12 bits held; 1040 >> 4 is 65, the letter A, and the 4 bits
    // left over are not written. Older bits shift out at the top, and the mask hides those still
    // there.
    bits = (bits << 6) | value;
    held += 6;
    if (held >= 8) {
      held -= 8;
      out += static_cast<char>((bits >> held) & 0xff);
    }
  }
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace quillmap
