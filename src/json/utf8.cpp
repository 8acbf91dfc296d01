/*
 * Walks bytes sequence by sequence, either to check them as UTF-8 or to repair them. The first
 * byte picks a branch, which then tests the bytes after it. Both scans step over bytes below 0x80
 * themselves, since the length function would report those as ill-formed.
 */
#include "json/utf8.h"

namespace vn::json {

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, std::size_t& invalid_len) noexcept {
  // An index past the end reads as 0, which fails every test on a following byte, so a sequence
  // cut short needs no bounds check of its own.
  const auto at = [&](std::size_t k) -> unsigned {
    return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0u;
  };
  const auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  const unsigned first = at(i);
  invalid_len = 1;
  if (first >= 0xC2 && first <= 0xDF) {
    if (!cont(at(i + 1))) return 0;
    return 2;
  }
  if (first >= 0xE0 && first <= 0xEF) {
    const unsigned second = at(i + 1);
    // The narrowed second byte shuts out overlong forms after E0 and surrogates after ED. For ED
    // A0 80 the result is 0 and invalid_len stays 1.
    const bool ok = (first == 0xE0)   ? (second >= 0xA0 && second <= 0xBF)
                    : (first == 0xED) ? (second >= 0x80 && second <= 0x9F)
                                      : cont(second);
    if (!ok) return 0;
    invalid_len = 2;
    if (!cont(at(i + 2))) return 0;
    return 3;
  }
  if (first >= 0xF0 && first <= 0xF4) {
    const unsigned second = at(i + 1);
    const bool ok = (first == 0xF0)   ? (second >= 0x90 && second <= 0xBF)
                    : (first == 0xF4) ? (second >= 0x80 && second <= 0x8F)
                                      : cont(second);
    if (!ok) return 0;
    invalid_len = 2;
    if (!cont(at(i + 2))) return 0;
    invalid_len = 3;
    if (!cont(at(i + 3))) return 0;
    return 4;
  }
  return 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t run = 0;  // start of the pending valid run
  const std::size_t n = bytes.size();
  while (i < n) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence_length(bytes, i, bad);
    if (len != 0) {
      i += len;
      continue;
    }
    // For 61 E2 82 62 the failure at index 1 has bad = 2: "a" is copied, one replacement follows,
    // and the next run starts at "b".
    out.append(bytes.substr(run, i - run));
    out.append("\xEF\xBF\xBD");
    i += bad;
    run = i;
  }
  out.append(bytes.substr(run));
  return out;
}

}  // namespace vn::json
