/*
 * Works out which code page a collation's text is stored in, decodes such text to UTF-8, and
 * converts between UTF-16LE and UTF-8. The page number from code_page_of is what decode_code_page
 * expects; that function goes through an ICU converter to UTF-16 and then through the UTF-16LE
 * decoder here. When no converter can be had or the conversion fails, the bytes are read as lossy
 * UTF-8, so the caller gets text rather than an error. The converter cache is the one piece of
 * state shared between calls, and a mutex guards it.
 */
#include "wire/tds/collation.h"

#include <unicode/ucnv.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "text/utf8.h"

namespace vn::tds {

namespace {

// Both bounds are inclusive. The ranges do not overlap, so their order is free; an id in a gap,
// such as 35, matches none.
struct SortRange {
  std::uint8_t first;
  std::uint8_t last;
  std::uint16_t code_page;
};

// Sort orders of the server's own (pre-Windows) collations, grouped by code page.
constexpr std::array<SortRange, 17> kSortOrders{{
    {30, 34, 437},
    {40, 49, 850},
    {50, 54, 1252},
    {55, 61, 850},
    {71, 75, 1252},
    {80, 96, 1250},
    {104, 108, 1251},
    {112, 124, 1253},
    {128, 130, 1254},
    {136, 138, 1255},
    {144, 146, 1256},
    {152, 160, 1257},
    {183, 186, 1252},
    {192, 193, 932},
    {194, 195, 949},
    {196, 197, 950},
    {198, 200, 936},
}};

struct LcidPage {
  std::uint16_t lcid;  // primary language in the low 10 bits, or a full LCID for the Chinese ones
  // 0 marks a language with no code page of its own; code_page_of turns it into 65001, UTF-8.
  std::uint16_t code_page;
};

// Full LCIDs first (Chinese variants), then primary languages.
constexpr std::array<LcidPage, 6> kFullLcids{{
    {0x0404, 950},
    {0x0C04, 950},
    {0x1404, 950},
    {0x0804, 936},
    {0x1004, 936},
    {0x0004, 936},
}};

// The entry for 0x04 is reached only by Chinese LCIDs that the full list above does not hold.
constexpr std::array<LcidPage, 38> kLanguages{{
    {0x05, 1250}, {0x0E, 1250}, {0x15, 1250}, {0x18, 1250}, {0x1A, 1250}, {0x1B, 1250}, {0x1C, 1250},
    {0x24, 1250}, {0x19, 1251}, {0x22, 1251}, {0x23, 1251}, {0x02, 1251}, {0x2F, 1251}, {0x3F, 1251},
    {0x40, 1251}, {0x44, 1251}, {0x50, 1251}, {0x08, 1253}, {0x1F, 1254}, {0x2C, 1254}, {0x0D, 1255},
    {0x01, 1256}, {0x20, 1256}, {0x29, 1256}, {0x8C, 1256}, {0x25, 1257}, {0x26, 1257}, {0x27, 1257},
    {0x2A, 1258}, {0x1E, 874},  {0x11, 932},  {0x12, 949},  {0x04, 936},  {0x39, 0},    {0x4E, 0},
    {0x57, 0},    {0x5A, 0},    {0x65, 0},
}};

// The ICU converter name of a code page.
std::string converter_name(std::uint16_t code_page) {
  switch (code_page) {
    case 437:
      return "ibm-437";
    case 850:
      return "ibm-850";
    case 874:
      return "windows-874";
    case 932:
      return "windows-31j";
    case 936:
      return "windows-936";
    case 949:
      return "windows-949";
    case 950:
      return "windows-950";
    default:
      return "windows-" + std::to_string(code_page);
  }
}

// Closes opened and cloned converters alike, on early returns too.
struct ConverterDeleter {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

// One opened converter per code page, cloned per use (a UConverter is not thread-safe).
class ConverterCache {
 public:
  // The clone is also made under the lock, since the cached converter must not be used by two
  // threads at once. The caller owns the clone and can use it without the lock; null means there
  // is no converter for the page.
  std::unique_ptr<UConverter, ConverterDeleter> get(std::uint16_t code_page) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(code_page);
    if (it == cache_.end()) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<UConverter, ConverterDeleter> c(ucnv_open(converter_name(code_page).c_str(), &status));
      if (U_FAILURE(status)) c.reset();
      // A failed open is stored as null, so later calls for that page return at once instead of
      // trying to open it again.
      it = cache_.emplace(code_page, std::move(c)).first;
    }
    if (!it->second) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterDeleter> clone(ucnv_clone(it->second.get(), &status));
    if (U_FAILURE(status)) return nullptr;
    return clone;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::uint16_t, std::unique_ptr<UConverter, ConverterDeleter>> cache_;
};

// Built on first use, which the language makes thread-safe, and shared by the whole process.
ConverterCache& converters() {
  static ConverterCache cache;
  return cache;
}

bool is_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

}  // namespace

std::uint16_t code_page_of(const Collation& collation) {
  // The order is the precedence: the UTF-8 flag beats a sort id, and a nonzero sort id beats the
  // LCID.
  if (collation.utf8()) return 65001;
  if (collation.sort_id != 0) {
    for (const auto& r : kSortOrders)
      if (collation.sort_id >= r.first && collation.sort_id <= r.last) return r.code_page;
    return 1252;
  }
  const std::uint32_t lcid = collation.lcid();
  // Full LCIDs have to be tried before the language bits: 0x0404 is page 950 here, but its low 10
  // bits are 0x04, which would give 936. Others fall through, so 0x0419 becomes 0x19 and gives
  // 1251, while 0x0409 becomes 0x09, is not listed and ends at 1252.
  for (const auto& l : kFullLcids)
    if ((lcid & 0xFFFF) == l.lcid) return l.code_page;
  const std::uint32_t language = lcid & 0x3FF;
  for (const auto& l : kLanguages)
    if (language == l.lcid) return l.code_page == 0 ? 65001 : l.code_page;  // Unicode-only locales
  return 1252;
}

std::string decode_code_page(std::string_view bytes, std::uint16_t code_page) {
  // Plain ASCII is taken as it is under every page, which spares the lock and the clone.
  if (code_page == 65001 || is_ascii(bytes)) return text::to_utf8_lossy(bytes);
  auto conv = converters().get(code_page);
  if (!conv) return text::to_utf8_lossy(bytes);
  // Room for two UTF-16 units per input byte plus two: 10 bytes get 22 units. Running out would
  // count as a failure and lead to the lossy fallback.
  std::u16string units(bytes.size() * 2 + 2, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()), bytes.data(),
                                  static_cast<int32_t>(bytes.size()), &status);
  if (U_FAILURE(status)) return text::to_utf8_lossy(bytes);
  // Reads the units' memory as UTF-16LE bytes, which relies on a little-endian host. n counts
  // units, hence the doubling.
  std::string utf16(reinterpret_cast<const char*>(units.data()), static_cast<std::size_t>(n) * 2);
  return utf16le_to_utf8(utf16);
}

std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    // The casts to unsigned char stop a byte of 0x80 or more from being sign-extended into the
    // other half.
    return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                 (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra ++i then steps over the low half.
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      text::append_utf8(out, c);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      // A lone surrogate costs one U+FFFD, and the unit after it is still decoded by itself.
      text::append_utf8(out, text::kReplacementChar);
    } else {
      text::append_utf8(out, u);
    }
  }
  // An odd last byte is half a unit and shows as U+FFFD.
  if (bytes.size() % 2) text::append_utf8(out, text::kReplacementChar);
  return out;
}

std::string utf8_to_utf16le(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  auto put = [&](char16_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      put(c);
      ++pos;
      continue;
    }
    // Moves pos past the character, so this branch needs no step of its own.
    const char32_t cp = text::next_char(text, pos);
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      // The reverse split: 0x1F600 leaves v = 0xF600, whose upper bits give D83D and low 10 bits
      // DE00, stored as 3D D8 00 DE.
      put(static_cast<char16_t>(0xD800 + (v >> 10)));
      put(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

}  // namespace vn::tds
