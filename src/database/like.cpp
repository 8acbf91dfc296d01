#include "database/like.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstring>

namespace vn::database {
namespace {

using Byte = unsigned char;

enum class Outcome {
  match,
  no_match,
  // No later start of the run after a "%" can match either: the caller gives up at once, which
  // keeps a pattern of many "%" from trying every split of the text.
  no_match_anywhere,
};

struct Cursor {
  const Byte* at;
  const Byte* end;
  bool done() const { return at == end; }
};

// The payload bits of a lead byte from 0xC0 up.
constexpr Byte kLeadBits[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x00, 0x01, 0x02, 0x03, 0x00, 0x01, 0x00, 0x00,
};

// One character, as SQLite reads one: a lead byte takes every continuation byte after it; an
// overlong form, a surrogate or U+FFFE/U+FFFF reads as U+FFFD; a stray continuation byte is a
// character of its own. Not at the end.
inline std::uint32_t read_char(Cursor& c) {
  std::uint32_t ch = *c.at++;
  if (ch >= 0xC0) [[unlikely]] {
    ch = kLeadBits[ch - 0xC0];
    while (!c.done() && (*c.at & 0xC0) == 0x80) ch = (ch << 6) + (0x3F & *c.at++);
    if (ch < 0x80 || (ch & 0xFFFFF800) == 0xD800 || (ch & 0xFFFFFFFE) == 0xFFFE) ch = 0xFFFD;
  }
  return ch;
}

std::uint32_t ascii_lower(std::uint32_t ch) {
  return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch;
}
std::uint32_t ascii_upper(std::uint32_t ch) {
  return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch;
}

// The first byte from the cursor on that is `a` or `b`, or the end.
const Byte* next_of(Cursor s, Byte a, Byte b) {
  const auto left = static_cast<std::size_t>(s.end - s.at);
  const void* first = std::memchr(s.at, a, left);
  const Byte* found = first != nullptr ? static_cast<const Byte*>(first) : s.end;
  if (a != b) {
    const void* other = std::memchr(s.at, b, static_cast<std::size_t>(found - s.at));
    if (other != nullptr) found = static_cast<const Byte*>(other);
  }
  return found;
}

Outcome compare(Cursor p, Cursor s) {
  while (!p.done()) {
    std::uint32_t c = read_char(p);
    if (c == '%') {
      // A run of "%" and "_": each "_" takes one character.
      for (;;) {
        if (p.done()) return Outcome::match;
        c = read_char(p);
        if (c == '%') continue;
        if (c != '_') break;
        if (s.done()) return Outcome::no_match_anywhere;
        read_char(s);
      }
      // c is the first character after the run: try every place of the text where it stands.
      if (c < 0x80) {
        const Byte lower = static_cast<Byte>(ascii_lower(c)), upper = static_cast<Byte>(ascii_upper(c));
        for (;;) {
          s.at = next_of(s, lower, upper);
          if (s.done()) break;
          ++s.at;
          const Outcome o = compare(p, s);
          if (o != Outcome::no_match) return o;
        }
      } else {
        while (!s.done()) {
          if (read_char(s) != c) continue;
          const Outcome o = compare(p, s);
          if (o != Outcome::no_match) return o;
        }
      }
      return Outcome::no_match_anywhere;
    }
    if (s.done()) return Outcome::no_match;
    const std::uint32_t c2 = read_char(s);
    if (c == c2) continue;
    if (c < 0x80 && c2 < 0x80 && ascii_lower(c) == ascii_lower(c2)) continue;
    if (c == '_') continue;
    return Outcome::no_match;
  }
  return s.done() ? Outcome::match : Outcome::no_match;
}

Cursor cursor(const void* data, std::size_t size) {
  const auto* at = static_cast<const Byte*>(data);
  return {at, at + size};
}

void like_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // X LIKE Y calls like(Y, X): the pattern comes first.
  const Byte* pattern = sqlite3_value_text(argv[0]);
  const int pattern_size = sqlite3_value_bytes(argv[0]);
  if (pattern_size > sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  const Byte* text = sqlite3_value_text(argv[1]);
  const int text_size = sqlite3_value_bytes(argv[1]);
  if (pattern == nullptr || text == nullptr) return;  // NULL on either side: the result is NULL
  const bool matched = compare(cursor(pattern, static_cast<std::size_t>(pattern_size)),
                               cursor(text, static_cast<std::size_t>(text_size))) == Outcome::match;
  sqlite3_result_int(ctx, matched ? 1 : 0);
}

}  // namespace

bool like_match(std::string_view pattern, std::string_view text) {
  return compare(cursor(pattern.data(), pattern.size()), cursor(text.data(), text.size())) == Outcome::match;
}

int install_like(sqlite3* db) {
  return sqlite3_create_function_v2(db, "like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                    nullptr, &like_function, nullptr, nullptr, nullptr);
}

}  // namespace vn::database
