#include "text/case.h"

#include <cstdint>
#include <memory>

#include <unicode/ucasemap.h>

#include "text/utf8.h"

namespace vn::text {
namespace {

using MapFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// The root locale: no Turkish, Lithuanian or other tailoring, whatever the process locale is.
// Null only when ICU cannot allocate its data.
const UCaseMap* root_case_map() {
  static const std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &status);
    if (U_FAILURE(status)) {
      ucasemap_close(m);
      m = nullptr;
    }
    return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
  }();
  return map.get();
}

char ascii_lower_char(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
char ascii_upper_char(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// Returns false only when ICU fails (no memory); the caller then maps ASCII letters alone.
bool map_case(std::string_view text, MapFn fn, std::string& out) {
  const UCaseMap* map = root_case_map();
  if (map == nullptr) return false;
  const std::string src = is_valid_utf8(text) ? std::string(text) : to_utf8_lossy(text);
  // A first guess; ICU reports the exact size when it does not fit.
  out.assign(src.size() + src.size() / 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = fn(map, out.data(), static_cast<int32_t>(out.size()), src.data(),
                         static_cast<int32_t>(src.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

}  // namespace

namespace {

bool all_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

std::string to_lower(std::string_view text) {
  // Full lower-casing changes no ASCII character but A to Z; names are mostly ASCII.
  if (all_ascii(text)) return ascii_lower(text);
  std::string out;
  return map_case(text, &ucasemap_utf8ToLower, out) ? out : ascii_lower(to_utf8_lossy(text));
}

std::string to_upper(std::string_view text) {
  std::string out;
  return map_case(text, &ucasemap_utf8ToUpper, out) ? out : ascii_upper(to_utf8_lossy(text));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower_char(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper_char(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace vn::text
