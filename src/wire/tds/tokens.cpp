/*
 * Decodes the server's reply from a buffer that may end at any byte. TokenParser::next reads one
 * token through a Cursor; running past the end throws NeedMore, which becomes a status and leaves
 * the caller's position alone, so the token is read again from its first byte once more has
 * arrived. Rows carry no types, so the parser remembers the last column descriptions; for each
 * value read_raw cuts out the bytes and decode turns them into a Value. Impossible input throws
 * Malformed, whose text is kept for the caller. Inside a part whose length is already known,
 * running short counts as malformed, not as incomplete.
 */
#include "wire/tds/tokens.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <utility>

#include "wire/tds/collation.h"

namespace vn::tds {

namespace {

// Wide enough for the 16 magnitude bytes of the longest decimal.
__extension__ typedef unsigned __int128 U128;

// Thrown inside the parser only; next() turns them into its status.
struct NeedMore {};
struct Malformed {
  std::string text;
};

// Being noreturn, it can end a branch of a function that must return a value, as in
// read_type_info.
[[noreturn]] void malformed(std::string text) {
  throw Malformed{std::move(text)};
}

// A forward reader over bytes it does not own. Copies move independently, which read_raw uses to
// look ahead.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t pos) : bytes_(bytes), pos_(pos) {}

  std::size_t pos() const { return pos_; }
  // Relies on pos_ never passing the end, since the unsigned difference would wrap; take() keeps
  // to that.
  std::size_t left() const { return bytes_.size() - pos_; }

  // Checks before moving, so a failed read leaves the cursor where it was. The result is a view
  // into the buffer and lasts only as long as those bytes stay in place.
  std::string_view take(std::size_t n) {
    if (n > left()) throw NeedMore{};
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { take(n); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)[0]); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(le(take(2))); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(le(take(4))); }
  std::uint64_t u64() { return le(take(8)); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }

  // Texts with a length in UTF-16 units: one byte (B_VARCHAR) or two (US_VARCHAR).
  std::string b_varchar() { return utf16le_to_utf8(take(std::size_t{u8()} * 2)); }
  std::string us_varchar() { return utf16le_to_utf8(take(std::size_t{u16()} * 2)); }
  std::string_view b_varbyte() { return take(u8()); }

  // Starts from the last byte, the most significant: 34 12 gives 0x1234. The cast to unsigned char
  // stops bytes from 0x80 up from spreading their sign. Eight bytes are the most that fit.
  static std::uint64_t le(std::string_view b) {
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(b[i]);
    return v;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

// Stands where a chunked value's total length would be.
constexpr std::uint64_t kPlpNull = ~std::uint64_t{0};

// Types whose values have no length prefix. `size` is set only when the answer is true.
bool is_fixed(WireType t, std::uint32_t& size) {
  switch (t) {
    case WireType::null_type:
      size = 0;
      return true;
    case WireType::int1:
    case WireType::bit:
      size = 1;
      return true;
    case WireType::int2:
      size = 2;
      return true;
    case WireType::int4:
    case WireType::datetim4:
    case WireType::flt4:
    case WireType::money4:
      size = 4;
      return true;
    case WireType::money:
    case WireType::datetime:
    case WireType::flt8:
    case WireType::int8:
      size = 8;
      return true;
    default:
      return false;
  }
}

// Types whose values begin with a one-byte length, where 0 means NULL.
bool is_byte_len(WireType t) {
  switch (t) {
    case WireType::guid:
    case WireType::intn:
    case WireType::bitn:
    case WireType::decimaln:
    case WireType::numericn:
    case WireType::fltn:
    case WireType::moneyn:
    case WireType::datetimn:
    case WireType::daten:
    case WireType::timen:
    case WireType::datetime2n:
    case WireType::datetimeoffsetn:
      return true;
    default:
      return false;
  }
}

// Types whose values begin with a two-byte length, where 0xFFFF means NULL and 0 is an empty
// value. The chunked (max) columns share these codes, so read_raw must test `plp` first.
bool is_short_len(WireType t) {
  switch (t) {
    case WireType::bigvarbin:
    case WireType::bigvarchr:
    case WireType::bigbinary:
    case WireType::bigchar:
    case WireType::nvarchar:
    case WireType::nchar:
      return true;
    default:
      return false;
  }
}

Collation read_collation(Cursor& c) {
  Collation col;
  col.info = c.u32();
  col.sort_id = c.u8();
  return col;
}

// Bytes needed to count a day's units. Scale 2 has 8,640,000 of them and fits in 3 bytes; scale 7
// has 864,000,000,000 and needs 5.
std::uint32_t time_length(std::uint8_t scale) {
  return scale <= 2 ? 3 : scale <= 4 ? 4 : 5;
}

// Columns and sql_variant values both pass this check. time_length and time_nanos rely on it: a
// scale of at most 7 keeps their results in range.
void read_scale(Cursor& c, TypeInfo& t) {
  t.scale = c.u8();
  if (t.scale > 7) malformed(fmt::format("time scale {} is out of range 0..7", t.scale));
}

// Reads exactly the bytes that belong to the type, since the next field starts right after them.
// An unknown type has to fail: nothing tells how long its description is.
TypeInfo read_type_info(Cursor& c) {
  TypeInfo t;
  const std::uint8_t code = c.u8();
  t.type = static_cast<WireType>(code);
  std::uint32_t fixed = 0;
  if (is_fixed(t.type, fixed)) {
    t.max_length = fixed;
    return t;
  }
  switch (t.type) {
    case WireType::guid:
    case WireType::intn:
    case WireType::bitn:
    case WireType::fltn:
    case WireType::moneyn:
    case WireType::datetimn:
      t.max_length = c.u8();
      return t;
    case WireType::decimaln:
    case WireType::numericn:
      t.max_length = c.u8();
      t.precision = c.u8();
      t.scale = c.u8();
      // 38 digits fit in the 128 bits that decode gathers them in.
      if (t.precision < 1 || t.precision > 38)
        malformed(fmt::format("decimal precision {} is out of range 1..38", t.precision));
      if (t.scale > t.precision)
        malformed(fmt::format("decimal scale {} exceeds its precision {}", t.scale, t.precision));
      return t;
    case WireType::daten:
      t.max_length = 3;
      return t;
    case WireType::timen:
    case WireType::datetime2n:
    case WireType::datetimeoffsetn:
      read_scale(c, t);
      // Not sent by the server but worked out from the scale: datetime2(7) takes 5 + 3 = 8 bytes,
      // datetimeoffset(7) takes 5 + 5 = 10. read_raw uses it as the upper bound for a value's
      // length.
      t.max_length = time_length(t.scale) + (t.type == WireType::timen        ? 0
                                             : t.type == WireType::datetime2n ? 3
                                                                              : 5);
      return t;
    case WireType::bigvarbin:
    case WireType::bigbinary:
      t.max_length = c.u16();
      // 0xFFFF marks a max column, whose values come in chunks and are not checked against
      // max_length.
      t.plp = t.max_length == 0xFFFF;
      return t;
    case WireType::bigvarchr:
    case WireType::bigchar:
    case WireType::nvarchar:
    case WireType::nchar:
      t.max_length = c.u16();
      t.plp = t.max_length == 0xFFFF;
      t.collation = read_collation(c);
      return t;
    case WireType::text:
    case WireType::ntext:
      t.max_length = c.u32();
      t.collation = read_collation(c);
      return t;
    case WireType::image:
    case WireType::ssvariant:
      t.max_length = c.u32();
      return t;
    case WireType::xml:
      t.plp = true;
      // The names are read only to move past them.
      if (c.u8() != 0) {  // schema present: database, owning schema, schema collection
        c.b_varchar();
        c.b_varchar();
        c.us_varchar();
      }
      return t;
    case WireType::udt:
      t.plp = true;
      t.max_length = c.u16();
      c.b_varchar();   // database
      c.b_varchar();   // schema
      c.b_varchar();   // type name
      c.us_varchar();  // assembly-qualified name
      return t;
    default:
      malformed(fmt::format("unknown data type 0x{:02X}", code));
  }
}

// The raw bytes of one value (nullopt for NULL): length prefixes removed, chunks joined.
// `scratch` holds joined chunks.
std::optional<std::string_view> read_raw(Cursor& c, const TypeInfo& t, std::string& scratch) {
  // The view returned points into the buffer or into `scratch`, so a value must be decoded before
  // the next one is read with the same scratch.
  std::uint32_t fixed = 0;
  if (is_fixed(t.type, fixed)) {
    if (t.type == WireType::null_type) return std::nullopt;
    return c.take(fixed);
  }
  if (t.plp) {
    // The total is tested for NULL only. The length comes from the chunks themselves, so a total
    // that the server leaves unknown works the same way.
    const std::uint64_t total = c.u64();
    if (total == kPlpNull) return std::nullopt;
    // The chunks are walked first: a value not all there yet costs no copy of what came so far.
    Cursor ahead = c;
    for (std::uint32_t chunk = ahead.u32(); chunk != 0; chunk = ahead.u32()) ahead.skip(chunk);
    scratch.clear();
    for (;;) {
      // This second pass cannot run short, as the walk above went over the same bytes. Chunks of
      // 3, 2 and 0 bytes join into a value of 5.
      const std::uint32_t chunk = c.u32();
      if (chunk == 0) break;
      auto part = c.take(chunk);
      scratch.append(part);
    }
    return std::string_view(scratch);
  }
  if (is_byte_len(t.type)) {
    const std::uint8_t n = c.u8();
    if (n == 0) return std::nullopt;
    // Tested before the bytes are taken, so a wrong length fails at once and does not wait for
    // data that may never come.
    if (n > t.max_length)
      malformed(fmt::format("value of {} bytes exceeds its column's {}", n, t.max_length));
    return c.take(n);
  }
  if (is_short_len(t.type)) {
    const std::uint16_t n = c.u16();
    // Length 0 goes on to the take below and gives an empty value, not NULL.
    if (n == 0xFFFF) return std::nullopt;
    if (n > t.max_length)
      malformed(fmt::format("value of {} bytes exceeds its column's {}", n, t.max_length));
    return c.take(n);
  }
  switch (t.type) {
    case WireType::text:
    case WireType::ntext:
    case WireType::image: {
      // The value is preceded by a text pointer, whose zero length means NULL. Pointer and
      // timestamp are only stepped over.
      const std::uint8_t ptr = c.u8();
      if (ptr == 0) return std::nullopt;
      c.skip(ptr);
      c.skip(8);  // timestamp
      const std::uint32_t n = c.u32();
      return c.take(n);
    }
    case WireType::ssvariant: {
      // The length covers the base type, its properties and the value; decode_variant takes them
      // apart.
      const std::uint32_t n = c.u32();
      if (n == 0) return std::nullopt;
      return c.take(n);
    }
    default:
      malformed(fmt::format("unknown data type 0x{:02X}", static_cast<unsigned>(t.type)));
  }
}

constexpr std::int64_t kEpoch1900 = -2208988800;   // 1900-01-01 in seconds since 1970
constexpr std::int64_t kEpoch0001 = -62135596800;  // 0001-01-01
// Day 0 is 0001-01-01, so the last valid number is one less than the count of days in the range.
constexpr std::int64_t kMaxDays0001 = 3652058;     // 9999-12-31
// Days from 1900 are signed, and both of these bounds are themselves valid.
constexpr std::int64_t kMinDays1900 = -53690;      // 1753-01-01
constexpr std::int64_t kMaxDays1900 = 2958463;     // 9999-12-31

text::CivilTime civil_of(std::int64_t seconds, std::uint32_t nanos) {
  auto c = text::utc_civil(text::EpochTime{seconds, nanos});
  c.utc_offset_seconds = 0;
  return c;
}

// Uses only the first three bytes, an unsigned day number: 0 is 0001-01-01 and 1 the day after.
// Only the upper end needs a test.
std::int64_t days_0001(std::string_view b) {
  const auto d = static_cast<std::int64_t>(Cursor::le(b.substr(0, 3)));
  if (d > kMaxDays0001) malformed("date past 9999-12-31");
  return d;
}

// Nanoseconds since midnight of a time of `scale`.
std::uint64_t time_nanos(std::string_view b, std::uint8_t scale) {
  // An exact length is needed, because the units are read from the whole view.
  if (b.size() != time_length(scale)) malformed("time value of a wrong length");
  std::uint64_t units = Cursor::le(b);
  std::uint64_t per_second = 1;
  for (int i = 0; i < scale; ++i) per_second *= 10;
  // Exactly 24:00:00 is refused too. With scale 3, 45,296,789 units are 12:34:56.789; the loop
  // below multiplies by ten six times to reach nanoseconds.
  if (units >= 86400 * per_second) malformed("time of day past 24:00:00");
  std::uint64_t nanos = units;
  for (int i = scale; i < 9; ++i) nanos *= 10;
  return nanos;
}

// Digits are gathered from the last to the first and then written in reverse. Magnitude 5 with
// scale 2 is padded to three digits and comes out as "0.05"; the padding guarantees one digit
// before the point.
std::string decimal_text(bool negative, U128 magnitude, std::uint8_t scale) {
  std::string digits;
  if (magnitude == 0) digits = "0";
  while (magnitude != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  while (digits.size() <= scale) digits.push_back('0');
  std::string out;
  // The sign is left out when every digit is zero, so a negative zero reads as plain zero.
  if (negative && !(digits.find_first_not_of('0') == std::string::npos)) out.push_back('-');
  for (std::size_t i = digits.size(); i-- > 0;) {
    out.push_back(digits[i]);
    // Index `scale` is the last digit of the whole part. A scale of 0 gets no point.
    if (i == scale && scale > 0) out.push_back('.');
  }
  return out;
}

// Needs 16 bytes, which decode checks first. Wire bytes 33 22 11 00 55 44 77 66 88 99 begin the
// text 00112233-4455-6677-8899.
std::string guid_text(std::string_view b) {
  // The first three groups are little-endian on the wire.
  static constexpr std::array<int, 16> order{3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto v = static_cast<unsigned char>(b[static_cast<std::size_t>(order[i])]);
    out.push_back(hex[v >> 4]);
    out.push_back(hex[v & 15]);
  }
  return out;
}

std::string char_text(std::string_view raw, const Collation& collation) {
  return decode_code_page(raw, code_page_of(collation));
}

// Run before the fixed-position reads of a value, so that a wrong size becomes an error message
// and not a read outside the view.
void expect_size(std::string_view raw, std::size_t n, const char* what) {
  if (raw.size() != n) malformed(fmt::format("{} value of {} bytes", what, raw.size()));
}

std::int64_t money_count(std::string_view raw) {
  // The cast to 32 bits comes first, so that the sign carries over: FF FF FF FF is -1.
  if (raw.size() == 4) return static_cast<std::int32_t>(Cursor::le(raw));
  expect_size(raw, 8, "money");
  // The 8-byte form sends its high half first, each half little-endian. 15000 arrives as 00 00 00
  // 00 98 3A 00 00.
  const auto high = static_cast<std::uint64_t>(Cursor::le(raw.substr(0, 4)));
  const auto low = static_cast<std::uint64_t>(Cursor::le(raw.substr(4, 4)));
  return static_cast<std::int64_t>((high << 32) | low);
}

// Declared ahead because decode and decode_variant call each other.
void decode(const TypeInfo& t, std::string_view raw, Value& out, int depth);

// A variant holds a type byte, a count of property bytes, the properties, and the value in what
// remains. The value has no length of its own, so the column readers above cannot be used for it.
void decode_variant(std::string_view raw, Value& out, int depth) {
  if (depth > 0) malformed("sql_variant inside sql_variant");
  Cursor c(raw, 0);
  try {
    TypeInfo inner;
    inner.type = static_cast<WireType>(c.u8());
    const std::uint8_t props = c.u8();
    // A cursor of their own keeps the properties from reading into the value, and property bytes
    // left unread are passed over.
    Cursor p(c.take(props), 0);
    switch (inner.type) {
      case WireType::decimaln:
      case WireType::numericn:
        inner.precision = p.u8();
        inner.scale = p.u8();
        if (inner.precision < 1 || inner.precision > 38 || inner.scale > inner.precision)
          malformed("sql_variant decimal of impossible precision or scale");
        break;
      case WireType::timen:
      case WireType::datetime2n:
      case WireType::datetimeoffsetn:
        read_scale(p, inner);
        break;
      case WireType::bigvarchr:
      case WireType::bigchar:
      case WireType::nvarchar:
      case WireType::nchar:
        inner.collation = read_collation(p);
        // The declared maximum is read past; the value's length is what is left of the variant.
        p.u16();
        break;
      case WireType::bigvarbin:
      case WireType::bigbinary:
        p.u16();
        break;
      default:
        break;
    }
    const auto data = c.take(c.left());
    std::uint32_t fixed = 0;
    // is_fixed accepts this type, so the test below would let it through.
    if (inner.type == WireType::null_type) malformed("sql_variant of base type NULL");
    // Only types whose value is plain bytes can be a base type. This refuses text, xml, udt and a
    // variant within a variant.
    if (!is_fixed(inner.type, fixed) && !is_byte_len(inner.type) && !is_short_len(inner.type))
      malformed(fmt::format("sql_variant of base type 0x{:02X}", static_cast<unsigned>(inner.type)));
    decode(inner, data, out, depth + 1);
  } catch (const NeedMore&) {
    // The variant was complete when it was cut out of the stream, so more bytes cannot help. Let
    // through, NeedMore would make next() ask for data again and again.
    malformed("sql_variant value cut short");
  }
}

// Fills `out` from one non-NULL value. `out` is assigned as the last step of a case, after the
// size and range checks, so a failed decode leaves it as it was.
void decode(const TypeInfo& t, std::string_view raw, Value& out, int depth) {
  switch (t.type) {
    case WireType::null_type:
      out = Null{};
      return;
    case WireType::int1:
      expect_size(raw, 1, "tinyint");
      // tinyint is unsigned: 0xFF is 255.
      out = static_cast<std::uint8_t>(raw[0]);
      return;
    case WireType::bit:
    case WireType::bitn:
      expect_size(raw, 1, "bit");
      out = raw[0] != 0;
      return;
    case WireType::int2:
    case WireType::int4:
    case WireType::int8:
    case WireType::intn:
      // The width comes from the value itself. One byte is unsigned and the wider ones are signed,
      // so FE FF gives -2.
      switch (raw.size()) {
        case 1:
          out = static_cast<std::uint8_t>(raw[0]);
          return;
        case 2:
          out = static_cast<std::int16_t>(Cursor::le(raw));
          return;
        case 4:
          out = static_cast<std::int32_t>(Cursor::le(raw));
          return;
        case 8:
          out = static_cast<std::int64_t>(Cursor::le(raw));
          return;
        default:
          malformed(fmt::format("integer value of {} bytes", raw.size()));
      }
    case WireType::flt4:
    case WireType::flt8:
    case WireType::fltn:
      if (raw.size() == 4) {
        const auto bits = static_cast<std::uint32_t>(Cursor::le(raw));
        float f;
        // Copies the bit pattern unchanged; a cast would convert the integer's numeric value
        // instead.
        std::memcpy(&f, &bits, 4);
        out = f;
      } else {
        expect_size(raw, 8, "float");
        const std::uint64_t bits = Cursor::le(raw);
        double d;
        std::memcpy(&d, &bits, 8);
        out = d;
      }
      return;
    case WireType::money:
    case WireType::money4:
    case WireType::moneyn:
      // Money counts ten-thousandths: 15000 becomes 1.5.
      out = static_cast<double>(money_count(raw)) / 10000.0;
      return;
    case WireType::datetime:
    case WireType::datetim4:
    case WireType::datetimn:
      // Four bytes are the smalldatetime form: unsigned days since 1900, then minutes. Days 1 and
      // minutes 61 give 1900-01-02 01:01.
      if (raw.size() == 4) {
        const auto days = static_cast<std::int64_t>(Cursor::le(raw.substr(0, 2)));
        const auto minutes = static_cast<std::int64_t>(Cursor::le(raw.substr(2, 2)));
        if (minutes >= 1440) malformed("smalldatetime past 23:59");
        out = DateTime{civil_of(kEpoch1900 + days * 86400 + minutes * 60, 0)};
      } else {
        expect_size(raw, 8, "datetime");
        // The day number goes through a signed 32-bit type because dates before 1900 are negative:
        // -1 is 1899-12-31.
        const auto days = static_cast<std::int64_t>(static_cast<std::int32_t>(Cursor::le(raw.substr(0, 4))));
        const auto ticks = static_cast<std::int64_t>(Cursor::le(raw.substr(4, 4)));
        if (days < kMinDays1900 || days > kMaxDays1900) malformed("datetime outside 1753-01-01..9999-12-31");
        if (ticks >= 300LL * 86400) malformed("datetime time of day past 24:00:00");
        // Ticks of 1/300 s, shown rounded to whole milliseconds (.000, .003, .007).
        const std::int64_t ms = (ticks * 10 + 1) / 3;
        // Tick 1 gives 11 / 3 = 3 ms, tick 2 gives 7 and tick 3 gives 10. The last tick of a day,
        // 25,919,999, gives 86,399,997 ms, so rounding never reaches the next day.
        out = DateTime{
            civil_of(kEpoch1900 + days * 86400 + ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000)};
      }
      return;
    case WireType::daten: {
      expect_size(raw, 3, "date");
      out = Date{civil_of(kEpoch0001 + days_0001(raw) * 86400, 0)};
      return;
    }
    case WireType::timen:
      out = TimeOfDay{time_nanos(raw, t.scale)};
      return;
    case WireType::datetime2n: {
      // The time comes first and its length depends on the scale; the three day bytes follow. The
      // size is checked before the view is split.
      const std::size_t tl = time_length(t.scale);
      expect_size(raw, tl + 3, "datetime2");
      const std::uint64_t nanos = time_nanos(raw.substr(0, tl), t.scale);
      const std::int64_t days = days_0001(raw.substr(tl, 3));
      // Whole seconds go into the epoch count and only the remainder is passed as nanoseconds.
      out = DateTime{civil_of(kEpoch0001 + days * 86400 + static_cast<std::int64_t>(nanos / 1000000000),
                              static_cast<std::uint32_t>(nanos % 1000000000))};
      return;
    }
    case WireType::datetimeoffsetn: {
      const std::size_t tl = time_length(t.scale);
      expect_size(raw, tl + 5, "datetimeoffset");
      const std::uint64_t nanos = time_nanos(raw.substr(0, tl), t.scale);
      const std::int64_t days = days_0001(raw.substr(tl, 3));
      // Signed minutes, at most 14 hours either way.
      const auto offset = static_cast<std::int16_t>(Cursor::le(raw.substr(tl + 3, 2)));
      if (offset < -840 || offset > 840) malformed(fmt::format("time zone offset of {} minutes", offset));
      // The date and time are taken as UTC. The offset is stored beside them and not added.
      out = DateTimeOffset{
          text::EpochTime{kEpoch0001 + days * 86400 + static_cast<std::int64_t>(nanos / 1000000000),
                          static_cast<std::uint32_t>(nanos % 1000000000)},
          offset};
      return;
    }
    case WireType::guid:
      expect_size(raw, 16, "uniqueidentifier");
      out = Guid{guid_text(raw)};
      return;
    case WireType::decimaln:
    case WireType::numericn: {
      // One sign byte and a magnitude of 4, 8, 12 or 16 bytes.
      if (raw.size() != 5 && raw.size() != 9 && raw.size() != 13 && raw.size() != 17)
        malformed(fmt::format("decimal value of {} bytes", raw.size()));
      U128 magnitude = 0;
      // Runs from the last byte down to index 1 and leaves out the sign byte, where 0 means
      // negative. 01 39 30 00 00 with scale 2 is 12345, shown as "123.45".
      for (std::size_t i = raw.size(); i-- > 1;)
        magnitude = (magnitude << 8) | static_cast<unsigned char>(raw[i]);
      out = Decimal{decimal_text(raw[0] == 0, magnitude, t.scale)};
      return;
    }
    case WireType::bigvarchr:
    case WireType::bigchar:
    case WireType::text:
      // These types carry single- or multi-byte text in the code page of the column's collation,
      // unlike the UTF-16 types below.
      out = char_text(raw, t.collation);
      return;
    case WireType::nvarchar:
    case WireType::nchar:
    case WireType::ntext:
      out = utf16le_to_utf8(raw);
      return;
    case WireType::xml: {
      std::string s = utf16le_to_utf8(raw);
      if (s.rfind("\xEF\xBB\xBF", 0) == 0) s.erase(0, 3);  // a leading byte-order mark
      out = Xml{std::move(s)};
      return;
    }
    case WireType::bigvarbin:
    case WireType::bigbinary:
    case WireType::image:
    case WireType::udt:
      // Copies the bytes, since `raw` is a view into the buffer or the scratch string.
      out = Binary{std::string(raw)};
      return;
    case WireType::ssvariant:
      decode_variant(raw, out, depth);
      return;
  }
  // The cases above return or throw, so this is reached by a type code that has no case.
  malformed(fmt::format("unknown data type 0x{:02X}", static_cast<unsigned>(t.type)));
}

std::shared_ptr<const Columns> read_columns(Cursor& c) {
  const std::uint16_t count = c.u16();
  auto columns = std::make_shared<Columns>();
  // 0xFFFF means that no descriptions were sent. The list is empty but not null, and next()
  // refuses rows after it.
  if (count == 0xFFFF) return columns;
  columns->reserve(count);
  for (std::uint16_t i = 0; i < count; ++i) {
    Column col;
    c.u32();  // user type
    col.flags = c.u16();
    col.type = read_type_info(c);
    // These three types put the parts of a table name between the type and the column name. They
    // must be read past, or the name would be taken from the wrong place.
    if (col.type.type == WireType::text || col.type.type == WireType::ntext ||
        col.type.type == WireType::image) {
      const std::uint8_t parts = c.u8();
      for (std::uint8_t p = 0; p < parts; ++p) c.us_varchar();
    }
    col.name = c.b_varchar();
    columns->push_back(std::move(col));
  }
  return columns;
}

// A row has no total length, so even an unwanted one is walked value by value to find its end.
// With `keep` false nothing is decoded and `row` stays empty.
void read_row(Cursor& c, const Columns& columns, bool nbc, bool keep, Row& row) {
  std::string_view bitmap;
  // One bit for a column, rounded up to whole bytes: 9 columns take 2.
  if (nbc) bitmap = c.take((columns.size() + 7) / 8);
  row.clear();
  if (keep) row.resize(columns.size());
  std::string scratch;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Bits count from the lowest: column 10 is bit 2 of byte 1. A column marked here has no bytes
    // in the row, so reading it would consume the next column's value.
    if (nbc && (static_cast<unsigned char>(bitmap[i / 8]) >> (i % 8)) & 1) continue;  // NULL: Null{} already
    auto raw = read_raw(c, columns[i].type, scratch);
    // A NULL found by read_raw leaves the element as resize() made it.
    if (keep && raw) decode(columns[i].type, *raw, row[i], 0);
  }
}

ServerMessage read_message(Cursor& c, bool error) {
  const std::uint16_t len = c.u16();
  // The whole body is taken first, so a message still on its way gives NeedMore here, outside the
  // try block. Bytes after the last known field are passed over.
  Cursor m(c.take(len), 0);
  ServerMessage msg;
  msg.error = error;
  try {
    msg.number = m.i32();
    msg.state = m.u8();
    msg.severity = m.u8();
    msg.text = m.us_varchar();
    msg.server = m.b_varchar();
    msg.procedure = m.b_varchar();
    msg.line = m.i32();
  } catch (const NeedMore&) {
    malformed("server message shorter than its fields");
  }
  return msg;
}

EnvChange read_env_change(Cursor& c) {
  const std::uint16_t len = c.u16();
  Cursor e(c.take(len), 0);
  EnvChange env;
  try {
    env.type = e.u8();
    // The first group of types carries texts, the second raw bytes such as a transaction
    // descriptor, which a conversion from UTF-16 would spoil.
    switch (env.type) {
      case 1:
      case 2:
      case 3:
      case 4:
      case 5:
      case 6:
      case 13:
      case 19:
        env.new_value = e.b_varchar();
        env.old_value = e.b_varchar();
        break;
      case 7:
      case 8:
      case 9:
      case 10:
      case 11:
      case 12:
      case 17:
        env.new_value = std::string(e.b_varbyte());
        env.old_value = std::string(e.b_varbyte());
        break;
      default:
        break;  // routing and the rest: not used, skipped by their length
    }
  } catch (const NeedMore&) {
    malformed("environment change shorter than its fields");
  }
  return env;
}

LoginAck read_login_ack(Cursor& c) {
  const std::uint16_t len = c.u16();
  Cursor l(c.take(len), 0);
  LoginAck ack;
  try {
    ack.interface = l.u8();
    // The version comes high byte first here, while the login request sends it low byte first: 74
    // 00 00 04 is 0x74000004.
    const auto v = l.take(4);
    ack.tds_version = static_cast<std::uint32_t>(static_cast<unsigned char>(v[0])) << 24 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(v[1])) << 16 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(v[2])) << 8 |
                      static_cast<std::uint32_t>(static_cast<unsigned char>(v[3]));
    ack.program = l.b_varchar();
    ack.program_version = l.u32();
  } catch (const NeedMore&) {
    malformed("login acknowledgement shorter than its fields");
  }
  return ack;
}

}  // namespace

// Decodes one value outside the token stream. Returns nullopt on success, otherwise the error
// text; both internal exceptions are caught here, because no more bytes can follow.
std::optional<std::string> decode_value(const TypeInfo& type, std::string_view raw, Value& out) {
  try {
    decode(type, raw, out, 0);
    return std::nullopt;
  } catch (const Malformed& m) {
    return m.text;
  } catch (const NeedMore&) {
    return std::string("value cut short");
  }
}

// Reads the token at `pos`. Empty or incomplete input gives need_more with `pos`, `out` and the
// remembered columns unchanged, so the caller adds bytes and calls again with the same position.
// Reading then restarts at the token's first byte.
TokenParser::Status TokenParser::next(std::string_view bytes, std::size_t& pos, Token& out, bool keep_row) {
  Cursor c(bytes, pos);
  try {
    const std::uint8_t token = c.u8();
    switch (token) {
      case 0x81: {
        auto columns = read_columns(c);
        // Replaced only after the whole description was read. The token shares the same list, so a
        // result set keeps its columns when the next description arrives.
        columns_ = columns;
        out = ColumnsToken{std::move(columns)};
        break;
      }
      case 0xD1:
      case 0xD2: {
        // A row of no columns would take up only its token byte, so an empty list is refused like
        // a missing one.
        if (!columns_ || columns_->empty()) malformed("row without column descriptions");
        RowToken row;
        // Only 0xD2 rows carry the NULL bitmap; 0xD1 rows mark NULL in the values themselves.
        read_row(c, *columns_, token == 0xD2, keep_row, row.values);
        out = std::move(row);
        break;
      }
      case 0xFD:
      case 0xFE:
      case 0xFF: {
        Done d;
        d.kind = token == 0xFD   ? Done::Kind::done
                 : token == 0xFE ? Done::Kind::done_proc
                                 : Done::Kind::done_in_proc;
        d.status = c.u16();
        d.command = c.u16();
        d.row_count = c.u64();
        out = d;
        break;
      }
      case 0xAA:
      case 0xAB:
        out = read_message(c, token == 0xAA);
        break;
      case 0xE3:
        out = read_env_change(c);
        break;
      case 0xAD:
        out = read_login_ack(c);
        break;
      case 0x79:
        out = ReturnStatus{c.i32()};
        break;
      case 0xAC: {  // RETURNVALUE: an output parameter, read past
        c.u16();
        c.b_varchar();
        c.u8();
        c.u32();
        c.u16();
        const TypeInfo t = read_type_info(c);
        std::string scratch;
        auto raw = read_raw(c, t, scratch);
        if (raw) {
          Value v;
          // Decoded only for its checks and then dropped, so a malformed output value fails the
          // reply as one in a kept row does.
          decode(t, *raw, v, 0);
        }
        out = Ignored{token};
        break;
      }
      case 0xA9:  // ORDER
      case 0xA5:  // COLINFO
      case 0xA4:  // TABNAME
      case 0xED:  // SSPI
        // The length is read first and does not count its own two bytes.
        c.skip(c.u16());
        out = Ignored{token};
        break;
      case 0xE4:  // SESSIONSTATE
      case 0xEE:  // FEDAUTHINFO
        // As above, but with a four-byte length.
        c.skip(c.u32());
        out = Ignored{token};
        break;
      case 0x78:  // OFFSET
        // This token has no length field; its body is a fixed four bytes.
        c.skip(4);
        out = Ignored{token};
        break;
      case 0xAE:  // FEATUREEXTACK
        for (;;) {
          // Each entry is an id, a four-byte length and its data. The 0xFF that ends the list has
          // no length after it.
          if (c.u8() == 0xFF) break;
          c.skip(c.u32());
        }
        out = Ignored{token};
        break;
      default:
        // An unknown token cannot be stepped over, because nothing says how long it is or where
        // the next one starts.
        malformed(fmt::format("unknown token 0x{:02X}", token));
    }
  } catch (const NeedMore&) {
    // `pos` has not been touched yet, which is what makes the retry possible.
    return Status::need_more;
  } catch (const Malformed& m) {
    error_ = m.text;
    return Status::error;
  }
  // The only place where the caller's position moves, once the token is complete.
  pos = c.pos();
  return Status::token;
}

// Gives a column's type as a name. Nullable integers and floats are told apart by their declared
// width, so a nullable 4-byte integer is "Int4" like the fixed one.
std::string wire_type_name(const TypeInfo& t) {
  switch (t.type) {
    case WireType::null_type:
      return "Null";
    case WireType::bit:
      return "Bit";
    case WireType::int1:
      return "Int1";
    case WireType::int2:
      return "Int2";
    case WireType::int4:
      return "Int4";
    case WireType::int8:
      return "Int8";
    case WireType::intn:
      switch (t.max_length) {
        case 1:
          return "Int1";
        case 2:
          return "Int2";
        case 4:
          return "Int4";
        case 8:
          return "Int8";
        // A width that no integer type has is still named; only decoding such a value fails.
        default:
          return "Intn";
      }
    case WireType::flt4:
      return "Float4";
    case WireType::flt8:
      return "Float8";
    case WireType::fltn:
      return t.max_length == 4 ? "Float4" : t.max_length == 8 ? "Float8" : "Floatn";
    case WireType::money:
    // The nullable form is "Money" at either width; only the fixed 4-byte type is "Money4".
    case WireType::moneyn:
      return "Money";
    case WireType::money4:
      return "Money4";
    case WireType::datetim4:
      return "Datetime4";
    case WireType::datetime:
      return "Datetime";
    case WireType::datetimn:
      return "Datetimen";
    case WireType::daten:
      return "Daten";
    case WireType::timen:
      return "Timen";
    case WireType::datetime2n:
      return "Datetime2";
    case WireType::datetimeoffsetn:
      return "DatetimeOffsetn";
    case WireType::guid:
      return "Guid";
    case WireType::bitn:
      return "Bitn";
    case WireType::decimaln:
      return "Decimaln";
    case WireType::numericn:
      return "Numericn";
    case WireType::bigvarbin:
      return "BigVarBin";
    case WireType::bigvarchr:
      return "BigVarChar";
    case WireType::bigbinary:
      return "BigBinary";
    case WireType::bigchar:
      return "BigChar";
    case WireType::nvarchar:
      return "NVarchar";
    case WireType::nchar:
      return "NChar";
    case WireType::xml:
      return "Xml";
    case WireType::udt:
      return "Udt";
    case WireType::text:
      return "Text";
    case WireType::image:
      return "Image";
    case WireType::ntext:
      return "NText";
    case WireType::ssvariant:
      return "SSVariant";
  }
  // For a code that matches no case, since `type` is cast from a raw byte.
  return "Unknown";
}

}  // namespace vn::tds
