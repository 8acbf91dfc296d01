/*
 * Decodes, checks, repairs, cuts and trims UTF-8 text. The work rests on step(), which decodes one
 * character or measures one ill-formed piece; validation, counting, lossy conversion and trimming
 * advance by the length it returns, so they agree on where characters begin. truncate_bytes
 * instead looks only at the bytes around the cut. The functions that return a string_view point
 * into the caller's text, which must outlive the result.
 */
#include "text/utf8.h"

namespace vn::text {
namespace {

// When ok is false, c is the replacement character and len is the size of the bad piece, at least
// 1, so a loop adding len moves forward.
struct Step {
  char32_t c;
  std::size_t len;
  bool ok;
};

// One decoding step at `i`: a well-formed character, or the maximal subpart of an ill-formed
// sequence (the longest prefix of a well-formed sequence, else one byte).
Step step(std::string_view s, std::size_t i) {
  // Requires i < s.size(). E2 82 AC decodes as 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 =
  // 8364, which is U+20AC.
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t c = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0)
      lo = 0xA0;  // overlong below U+0800
    else if (b0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0)
      lo = 0x90;  // overlong below U+10000
    else if (b0 == 0xF4)
      hi = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0 and C1 (which could only begin overlong forms) and anything
    // above F4 are each a bad piece of one byte.
    return {kReplacementChar, 1, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // A text ending mid-character reports the bytes seen so far: E2 82 at the end is one piece of
    // length 2.
    if (i + len >= s.size()) return {kReplacementChar, len, false};
    const auto b = static_cast<std::uint8_t>(s[i + len]);
    if (b < lo || b > hi) return {kReplacementChar, len, false};
    // The narrowed range applies only to the second byte; later ones may be anything from 80 to
    // BF.
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
    ++len;
  }
  return {c, len, true};
}

std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  const Step st = step(s, i);
  return st.ok && is_whitespace(st.c) ? st.len : 0;
}

std::size_t whitespace_len_before(std::string_view s, std::size_t end) {
  // Tries starts 1 to 4 bytes back and accepts one only if its character ends exactly at end. For
  // E3 80 80 the first two tries hit continuation bytes and the third matches. Ill-formed bytes at
  // the end give 0, which stops the trimming.
  for (std::size_t k = 1; k <= 4 && k <= end; ++k) {
    const Step st = step(s, end - k);
    if (st.ok && st.len == k) return is_whitespace(st.c) ? k : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
}

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(bytes, i);
    if (!st.ok) break;
    i += st.len;
  }
  return i;
}

char32_t next_char(std::string_view bytes, std::size_t& pos) {
  const Step st = step(bytes, pos);
  pos += st.len;
  return st.c;
}

void append_utf8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::size_t i = valid_utf8_prefix(bytes);
  if (i == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, i));
  // A bad byte can grow into the three bytes of U+FFFD, so the reserve is only a first estimate;
  // the string grows further if needed.
  out.reserve(bytes.size() + 8);
  while (i < bytes.size()) {
    const Step st = step(bytes, i);
    if (st.ok) {
      out.append(bytes.substr(i, st.len));
    } else {
      append_utf8(out, kReplacementChar);
    }
    i += st.len;
  }
  return out;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) i += step(text, i).len;
  return n;
}

std::string_view truncate_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) i += step(text, i).len;
  return text.substr(0, i);
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (max_bytes >= text.size()) return text;
  // text[n] is the first byte cut off, and n < text.size() holds here. Cutting 61 E2 82 AC at 3
  // backs off from AC and 82 to E2, leaving just the 61.
  std::size_t n = max_bytes;
  // Back off over continuation bytes; at most three belong to one character.
  for (int k = 0; k < 3 && n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80; ++k) --n;
  return text.substr(0, n);
}

bool is_whitespace(char32_t c) {
  // These are code points, not bytes: U+00A0 arrives as C2 A0. The zero-width space U+200B lies
  // just outside the range in the default case and is not trimmed.
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = whitespace_len_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t n = whitespace_len_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  return trim_end(trim_start(text));
}

}  // namespace vn::text
