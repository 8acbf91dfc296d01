/*
 * Turns PostgreSQL column values, in binary or text form, into JSON cells, server-style text or
 * plain C++ values. A type oid is first resolved by decode_of to a built-in type, an array, plain
 * text or nothing, and the matching decoder then checks the value's length and reads its
 * big-endian bytes. PgCellWriter does that lookup once per column, so its write method can run for
 * many rows. The JSON path and the text path share the low-level readers but differ in dates,
 * floats and special values. A value that cannot be decoded becomes null in a binary cell, a plain
 * string in a text cell, and false or an empty optional in the other readers.
 */
#include "kinds/postgresql/values.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "query/column_types.h"

namespace vn::postgresql {

namespace {

// Type oids as PostgreSQL assigns them to its built-in types. The unsigned 32-bit base matches the
// oid parameters, so the switches and comparisons below mix no signed and unsigned values.
enum : std::uint32_t {
  kBool = 16,
  kBytea = 17,
  kChar = 18,
  kName = 19,
  kInt8 = 20,
  kInt2 = 21,
  kInt4 = 23,
  kText = 25,
  kOid = 26,
  kJson = 114,
  kFloat4 = 700,
  kFloat8 = 701,
  kUnknown = 705,
  kMacaddr8 = 774,
  kMoney = 790,
  kMacaddr = 829,
  kInet = 869,
  kCidr = 650,
  kBpchar = 1042,
  kVarchar = 1043,
  kDate = 1082,
  kTime = 1083,
  kTimestamp = 1114,
  kTimestamptz = 1184,
  kInterval = 1186,
  kTimetz = 1266,
  kBit = 1560,
  kVarbit = 1562,
  kNumeric = 1700,
  kUuid = 2950,
  kJsonb = 3802
};

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;
constexpr std::int64_t kEpochShiftSeconds = 946'684'800;  // 1970-01-01 to 2000-01-01

// The bytes are read through unsigned char because plain char may be signed: a byte such as 0xFF
// would otherwise widen to -1 and spoil the higher bits. Reading byte by byte also needs no
// alignment of p. The caller must have checked that enough bytes are there.
std::uint16_t be16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}
std::uint32_t be32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  // Each of the three high bytes is widened to 32 unsigned bits before its shift, since shifting a
  // promoted int by 24 could run into the sign bit.
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}
std::uint64_t be64(const char* p) {
  return (std::uint64_t{be32(p)} << 32) | be32(p + 4);
}
std::int64_t sbe64(const char* p) {
  return static_cast<std::int64_t>(be64(p));
}
std::int32_t sbe32(const char* p) {
  return static_cast<std::int32_t>(be32(p));
}
std::int16_t sbe16(const char* p) {
  return static_cast<std::int16_t>(be16(p));
}

// Days since 1970-01-01 to a proleptic Gregorian date, astronomical years.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day is the last day of the
  // year, so the month arithmetic below needs no leap-year case.
  z += 719468;
  // An era is 400 years, or 146097 days. Subtracting 146096 from a negative z makes the division
  // round down, so z = -1 gives era -1 and doe 146096 rather than a negative day within the era.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days counted so far, so that dividing by 365 gives the year within the era, 0
  // to 399. For 1970-01-01, z is 719468, era 4, doe 135080 and yoe 369, which makes y 1969 until
  // the last step.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March (0) to February (11); 153 is the number of days in a five-month run
  // from March. For 1970-01-01, doy is 306, so mp is 10 and d is 306 - 306 + 1 = 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher: 1969 becomes 1970 in the example above.
  if (m <= 2) ++y;
}

// Appends `v` in decimal with zeros in front up to `width` characters in all, a minus sign
// first among them.
void append_padded(std::string& out, std::int64_t v, int width) {
  // Twenty characters hold the largest 64-bit unsigned number, so to_chars cannot run out of room.
  char digits[20];
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit value,
  // whose negation does not fit in the signed type.
  const std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const char* end = std::to_chars(digits, digits + sizeof digits, a).ptr;
  const int n = static_cast<int>(end - digits);
  if (v < 0) {
    out += '-';
    // The sign takes one of the places, so -5 with width 4 comes out as "-005".
    --width;
  }
  if (n < width) out.append(static_cast<std::size_t>(width - n), '0');
  out.append(digits, static_cast<std::size_t>(n));
}

// Four digits at least; "+" in front past 9999, "-" before year 0.
void append_year(std::string& out, std::int64_t y) {
  if (y < 0) {
    out += '-';
    // The sign is written here and the value made positive so that the minus does not use up one
    // of the four digits: -5 gives "-0005", and 12345 gives "+12345".
    y = -y;
  } else if (y > 9999) {
    out += '+';
  }
  append_padded(out, y, 4);
}

// Uses year 0 and negative years as they are, the form the JSON cells carry. server_date_text is
// the counterpart that writes " BC" instead.
void append_astronomical_date(std::string& out, std::int64_t days_since_1970) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days_since_1970, y, m, d);
  append_year(out, y);
  out += '-';
  append_padded(out, m, 2);
  out += '-';
  append_padded(out, d, 2);
}

// The fraction after the seconds: none, 3 or 6 digits, the fewest that show it exactly.
void append_fraction(std::string& out, std::int64_t micros) {
  if (micros == 0) return;
  out += '.';
  // Whole milliseconds take three digits: 500000 gives ".500", while 1500 is not a whole number of
  // milliseconds and gives ".001500".
  if (micros % 1000 == 0) {
    append_padded(out, micros / 1000, 3);
  } else {
    append_padded(out, micros, 6);
  }
}

// The server's own fraction: up to 6 digits, trailing zeros dropped.
void append_fraction_trimmed(std::string& out, std::int64_t micros) {
  if (micros == 0) return;
  out += '.';
  // The six-digit padding must come before the trimming, as it holds the zeros that give the
  // digits their place: 1500 becomes ".001500" and then ".0015". The loop stops inside the digits
  // because a zero fraction has already returned.
  append_padded(out, micros, 6);
  while (out.back() == '0') out.pop_back();
}

std::string fraction_trimmed(std::int64_t micros) {
  std::string out;
  append_fraction_trimmed(out, micros);
  return out;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // C++ division rounds toward zero, so a negative inexact quotient is lowered by one. One
  // microsecond before 2000-01-01 then falls on day -1, and floor_mod gives 86399999999
  // microseconds, which is 23:59:59.999999 of the day before.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// What is left of `a` past floor_div(a, b) whole b's (b > 0), taken from the remainder itself:
// a - floor_div(a, b) * b passes the 64-bit range for the earliest times a peer can send.
std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

void append_clock(std::string& out, std::int64_t micros, bool trimmed) {
  const std::int64_t secs = micros / kMicrosPerSecond;
  const std::int64_t frac = micros % kMicrosPerSecond;
  // Hours are not reduced to a day, so 86400000000 microseconds are written as 24:00:00 rather
  // than 00:00:00.
  append_padded(out, secs / 3600, 2);
  out += ':';
  append_padded(out, (secs / 60) % 60, 2);
  out += ':';
  append_padded(out, secs % 60, 2);
  if (trimmed) {
    append_fraction_trimmed(out, frac);
  } else {
    append_fraction(out, frac);
  }
}

std::string clock_text(std::int64_t micros, bool trimmed) {
  std::string out;
  append_clock(out, micros, trimmed);
  return out;
}

// Server text of a date (ISO, " BC" for years before 1).
std::string server_date_text(std::int64_t days_since_1970) {
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil_from_days(days_since_1970, y, m, d);
  // Year 0 in astronomical counting is 1 BC, hence 1 - y: 0 gives "0001-..." and -43 gives
  // "0044-...", each with " BC" at the end. The timestamp code relies on that exact suffix to move
  // it behind the time.
  if (y <= 0) return fmt::format("{:04}-{:02}-{:02} BC", 1 - y, m, d);
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

std::string offset_text(long offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  const long a = std::labs(offset_seconds);
  std::string s = fmt::format("{}{:02}", sign, a / 3600);
  // Minutes and seconds appear only when needed: 7200 gives "+02", 19800 gives "+05:30". An offset
  // with seconds but no minutes still gets ":00" here, so the seconds are not taken for minutes.
  if (a % 3600 != 0) s += fmt::format(":{:02}", (a / 60) % 60);
  if (a % 60 != 0) s += fmt::format(":{:02}", a % 60);
  return s;
}

// A moment broken down in the process's time zone, with its microseconds kept apart because
// std::tm has no field for them. The other two fields mean something only when ok is true.
struct LocalTime {
  std::tm tm{};
  std::int64_t frac = 0;
  bool ok = false;
};

LocalTime to_local(std::int64_t micros_since_2000) {
  LocalTime out;
  // Rounding down keeps the fraction in 0 to 999999 for moments before 2000 too, so seconds and
  // fraction can be written one after the other without a sign between them.
  const std::int64_t secs = floor_div(micros_since_2000, kMicrosPerSecond);
  out.frac = floor_mod(micros_since_2000, kMicrosPerSecond);
  const std::time_t t = static_cast<std::time_t>(secs + kEpochShiftSeconds);
  // localtime_r returns null when the year does not fit in std::tm; the callers test ok and give
  // the value up in that case.
  out.ok = localtime_r(&t, &out.tm) != nullptr;
  return out;
}

// A float as the server writes it: the fewest digits that read back to the same value, in
// plain decimals while the decimal exponent is from -4 up to below `exponent_from`, else as
// d.ddde+XX (two exponent digits at least): 1e+15, 1.5e-05, 123456789012345, 0.0001.
template <class Float>
std::string float_text(Float v, int exponent_from) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same Float. The
  // template keeps a float4 a float here, because widening it to double first would bring in extra
  // digits.
  const char* end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr;
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is skipped and a '-' is
  // left in the text to be parsed.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent >= exponent_from) return std::string(sci);
  const bool negative = sci.front() == '-';
  // From here the number is its bare digits and an exponent, and only the place of the point is
  // left to choose. For 123.5 the scientific text is 1.235e+02, so digits is "1235" and exponent
  // is 2.
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits += c;
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    // The point stands before all digits: 2.5e-04 has exponent -4, so three zeros follow "0." and
    // the result is 0.00025.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    out += digits;
    // The number is whole, and zeros fill the places the digits do not reach: 1.5e+03 has digits
    // "15" and gets two zeros, giving 1500.
    out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
  } else {
    // The point falls inside the digits, after exponent + 1 of them: "1235" with exponent 2 is
    // split into 123 and 5.
    out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent) + 1);
  }
  return out;
}

// The "\x" in front is the server's hex form of bytea. uuid_text drops those two characters and
// uses the digits alone.
std::string hex_bytes(const char* data, int length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 + 2 * static_cast<std::size_t>(length));
  s += "\\x";
  for (int i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

// Groups the whole part by thousands, working from the unsigned magnitude so that the smallest
// 64-bit amount is handled too. For 123456789 the whole part is "1234567" and the result is
// "$1,234,567.89".
std::string money_text(std::int64_t cents) {
  const bool negative = cents < 0;
  const std::uint64_t a =
      negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string whole = std::to_string(a / 100);
  std::string grouped;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in "1234567" that is
    // before index 1 (six left) and before index 4 (three left).
    if (i != 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return fmt::format("{}${}.{:02}", negative ? "-" : "", grouped, a % 100);
}

// Reads a four-byte header (family, prefix length, a byte not used here, address length) and then
// the address. Family and address length must agree before the bytes go to inet_ntop. The family
// numbers are those of the wire format, so they are compared with literals and not with the
// platform's AF_INET6.
bool inet_text(std::string& out, const char* data, int length, bool cidr) {
  if (length < 4) return false;
  const int family = static_cast<unsigned char>(data[0]);
  const int bits = static_cast<unsigned char>(data[1]);
  const int nb = static_cast<unsigned char>(data[3]);
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family == 2 && nb == 4 && length >= 8) {
    if (inet_ntop(AF_INET, data + 4, buf, sizeof buf) == nullptr) return false;
    out = buf;
    // An inet value that names a single host is written without its prefix length, while a cidr
    // value shows it every time.
    if (cidr || bits != 32) out += fmt::format("/{}", bits);
    return true;
  }
  if (family == 3 && nb == 16 && length >= 20) {
    if (inet_ntop(AF_INET6, data + 4, buf, sizeof buf) == nullptr) return false;
    out = buf;
    if (cidr || bits != 128) out += fmt::format("/{}", bits);
    return true;
  }
  return false;
}

std::string uuid_text(const char* d) {
  const std::string h = hex_bytes(d, 16).substr(2);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

std::string mac_text(const char* d, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i != 0) s += ':';
    s += fmt::format("{:02x}", static_cast<unsigned char>(d[i]));
  }
  return s;
}

bool bits_text(std::string& out, const char* data, int length) {
  if (length < 4) return false;
  const std::int32_t n = sbe32(data);
  // The bit count comes from the peer: its bytes are counted in 64 bits, so a count near the
  // 32-bit top cannot wrap past the check.
  if (n < 0 || (std::int64_t{n} + 7) / 8 > std::int64_t{length} - 4) return false;
  out.clear();
  for (std::int32_t i = 0; i < n; ++i) {
    const auto byte = static_cast<unsigned char>(data[4 + i / 8]);
    // Bits run from the highest of each byte down, so the first bit is tested with 0x80. With n =
    // 10 the last two come from the top of the second byte, and its other six bits are ignored.
    out += (byte & (0x80 >> (i % 8))) != 0 ? '1' : '0';
  }
  return true;
}

std::string char_text(const char* data, int length) {
  if (length < 1 || data[0] == '\0') return "";
  const auto c = static_cast<unsigned char>(data[0]);
  // A byte outside ASCII is written as a backslash and three octal digits, so 0xE9 becomes \351.
  // On its own such a byte would not be valid UTF-8.
  if (c >= 0x80) return fmt::format("\\{:03o}", c);
  return std::string(1, static_cast<char>(c));
}

bool is_text_like(std::uint32_t oid) {
  return oid == kText || oid == kVarchar || oid == kBpchar || oid == kName || oid == kUnknown;
}

// How a column's values are read: the built-in oid to decode as, or an array, or text.
struct Decode {
  enum Kind { none, builtin, text, array } kind = none;
  std::uint32_t oid = 0;
};

// Built-in types are settled before the catalog is looked at, so a catalog entry cannot change how
// they are read. A type of neither source, or one the catalog describes in a way not handled here,
// gives Decode::none.
Decode decode_of(std::uint32_t oid, const PgCatalogTypes& catalog, int depth = 0) {
  if (is_builtin_type(oid)) {
    if (query::postgres_column_type_name(oid, "").ends_with("[]")) return {Decode::array, oid};
    return {Decode::builtin, oid};
  }
  auto it = catalog.find(oid);
  // The depth limit ends the walk when domains refer to each other in a circle or form a very long
  // chain. Domains resting on a built-in type are followed for up to five steps.
  if (it == catalog.end() || depth > 4) return {};
  const PgCatalogType& t = it->second;
  if (t.typtype == 'e' || t.name == "citext") return {Decode::text, oid};
  if (t.typtype == 'd' && t.base != 0) return decode_of(t.base, catalog, depth + 1);
  // The oid kept is that of the array type and serves only as a record; array_text takes the
  // element type from the value's own header.
  if (t.category == 'A' && t.element != 0) return {Decode::array, oid};
  return {};
}

// Declared ahead because text_of and array_text call each other: an array's elements are
// themselves decoded through text_of.
bool array_text(std::string& out, const char* data, int length, const PgCatalogTypes& catalog);

// Tells whether an array element must be quoted to be read back as the same string. An empty
// string would otherwise vanish, the word null in any letter case would read as a NULL, and
// braces, commas, quotes, backslashes and white space would be taken as array syntax.
bool needs_quotes(std::string_view s) {
  if (s.empty()) return true;
  if (s.size() == 4 && (s[0] == 'N' || s[0] == 'n') && (s[1] == 'U' || s[1] == 'u') &&
      (s[2] == 'L' || s[2] == 'l') && (s[3] == 'L' || s[3] == 'l'))
    return true;
  for (char c : s) {
    if (c == '{' || c == '}' || c == ',' || c == '"' || c == '\\' || c == ' ' || c == '\t' || c == '\n' ||
        c == '\r' || c == '\v' || c == '\f')
      return true;
  }
  return false;
}

// Writes a built-in type as the server's text output would. Types of fixed width compare the
// length before any byte is read, since the big-endian readers do no checking themselves. An array
// oid falls through to the default and gives false.
bool builtin_text(std::string& out, std::uint32_t oid, const char* data, int length) {
  switch (oid) {
    case kBool:
      if (length != 1) return false;
      out = data[0] != 0 ? "t" : "f";
      return true;
    case kInt2:
      if (length != 2) return false;
      out = std::to_string(sbe16(data));
      return true;
    case kInt4:
      if (length != 4) return false;
      out = std::to_string(sbe32(data));
      return true;
    case kInt8:
      if (length != 8) return false;
      out = std::to_string(sbe64(data));
      return true;
    case kOid:
      if (length != 4) return false;
      out = std::to_string(be32(data));
      return true;
    case kFloat4: {
      if (length != 4) return false;
      const std::uint32_t bits = be32(data);
      float f = 0;
      // memcpy moves the bit pattern into the float; a numeric conversion would change it, and a
      // pointer cast would break the aliasing rules.
      std::memcpy(&f, &bits, 4);
      out = float_text(f, 6);
      return true;
    }
    case kFloat8: {
      if (length != 8) return false;
      const std::uint64_t bits = be64(data);
      double d = 0;
      std::memcpy(&d, &bits, 8);
      out = float_text(d, 15);
      return true;
    }
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
    case kJson:
      out.assign(data, static_cast<std::size_t>(length));
      return true;
    case kJsonb:
      // The first byte of binary jsonb is a version number and the document's text follows it. Any
      // version but 1 is refused, as the layout after it would not be known.
      if (length < 1 || data[0] != 1) return false;
      out.assign(data + 1, static_cast<std::size_t>(length - 1));
      return true;
    case kChar:
      out = char_text(data, length);
      return true;
    case kBytea:
      out = hex_bytes(data, length);
      return true;
    case kNumeric:
      out = pg_numeric_text(std::string_view(data, static_cast<std::size_t>(length)));
      // An empty text is how pg_numeric_text reports a value it cannot read, so it counts as a
      // failure here.
      return !out.empty();
    case kUuid:
      if (length != 16) return false;
      out = uuid_text(data);
      return true;
    case kMacaddr:
      if (length != 6) return false;
      out = mac_text(data, 6);
      return true;
    case kMacaddr8:
      if (length != 8) return false;
      out = mac_text(data, 8);
      return true;
    case kInet:
    case kCidr:
      return inet_text(out, data, length, oid == kCidr);
    case kMoney:
      if (length != 8) return false;
      out = money_text(sbe64(data));
      return true;
    case kBit:
    case kVarbit:
      return bits_text(out, data, length);
    case kInterval:
      if (length != 16) return false;
      // Binary order is microseconds (8 bytes), days (4), then months (4), which is also the order
      // of the parameters.
      out = pg_interval_text(sbe64(data), sbe32(data + 8), sbe32(data + 12));
      return true;
    case kDate: {
      if (length != 4) return false;
      const std::int32_t days = sbe32(data);
      // The two ends of the integer range stand for the infinities, so they must be caught before
      // the day arithmetic, which would turn them into ordinary far-off dates.
      if (days == std::numeric_limits<std::int32_t>::max())
        out = "infinity";
      else if (days == std::numeric_limits<std::int32_t>::min())
        out = "-infinity";
      else
        out = server_date_text(std::int64_t{days} + 10957);
      return true;
    }
    case kTime:
      if (length != 8) return false;
      out = clock_text(sbe64(data), true);
      return true;
    case kTimetz:
      if (length != 12) return false;
      // The wire holds the zone as seconds west of UTC, while the text shows the offset east of
      // it, hence the minus: a stored -7200 is written as "+02".
      out = clock_text(sbe64(data), true) + offset_text(-static_cast<long>(sbe32(data + 8)));
      return true;
    case kTimestamp:
    case kTimestamptz: {
      if (length != 8) return false;
      const std::int64_t v = sbe64(data);
      if (v == std::numeric_limits<std::int64_t>::max()) {
        out = "infinity";
        return true;
      }
      if (v == std::numeric_limits<std::int64_t>::min()) {
        out = "-infinity";
        return true;
      }
      if (oid == kTimestamp) {
        const std::int64_t days = floor_div(v, kMicrosPerDay);
        std::string date = server_date_text(days + 10957);
        std::string bc;
        // The server puts " BC" at the very end, after the time, so the suffix is taken off the
        // date here and added again behind the clock.
        if (date.ends_with(" BC")) {
          bc = " BC";
          date.resize(date.size() - 3);
        }
        out = date + " " + clock_text(floor_mod(v, kMicrosPerDay), true) + bc;
        return true;
      }
      LocalTime lt = to_local(v);
      if (!lt.ok) return false;
      // Widened to 64 bits before adding 1900, since tm_year can lie close enough to the int limit
      // for the sum to overflow.
      const std::int64_t y = std::int64_t{lt.tm.tm_year} + 1900;
      std::string date = y <= 0 ? fmt::format("{:04}-{:02}-{:02}", 1 - y, lt.tm.tm_mon + 1, lt.tm.tm_mday)
                                : fmt::format("{:04}-{:02}-{:02}", y, lt.tm.tm_mon + 1, lt.tm.tm_mday);
      out = fmt::format("{} {:02}:{:02}:{:02}{}{}{}", date, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec,
                        fraction_trimmed(lt.frac), offset_text(lt.tm.tm_gmtoff), y <= 0 ? " BC" : "");
      return true;
    }
    default:
      return false;
  }
}

bool text_of(std::string& out, const Decode& d, const char* data, int length, const PgCatalogTypes& catalog) {
  switch (d.kind) {
    case Decode::builtin:
      return builtin_text(out, d.oid, data, length);
    case Decode::text:
      out.assign(data, static_cast<std::size_t>(length));
      return true;
    case Decode::array:
      return array_text(out, data, length, catalog);
    case Decode::none:
      break;
  }
  return false;
}

// Resolves the oid on each call. array_text uses the overload above instead, so the catalog lookup
// is done once for an array and not once per element.
bool text_of(std::string& out, std::uint32_t oid, const char* data, int length,
             const PgCatalogTypes& catalog) {
  return text_of(out, decode_of(oid, catalog), data, length, catalog);
}

// Binary array: ndim, has-null flag, element oid, (length, lower bound) per dimension, then
// each element as its length (-1 for NULL) and bytes. Written as the server writes it:
// {a,b}, nested braces per dimension, "[l:u]=" in front when a lower bound is not 1.
bool array_text(std::string& out, const char* data, int length, const PgCatalogTypes& catalog) {
  if (length < 12) return false;
  const std::int32_t ndim = sbe32(data);
  const std::uint32_t element = be32(data + 8);
  // The range of ndim is tested before 8 * ndim is computed, so a huge count in the header cannot
  // overflow the product. Only after this line may the dimension entries be read.
  if (ndim < 0 || ndim > 6 || length < 12 + 8 * ndim) return false;
  if (ndim == 0) {
    out = "{}";
    return true;
  }
  // The server never nests an array type inside an array (more dimensions serve for that);
  // refusing it keeps a peer's value from nesting the decoder as deep as the value is long.
  const Decode element_decode = decode_of(element, catalog);
  if (element_decode.kind == Decode::array) return false;
  std::vector<std::int32_t> dims(static_cast<std::size_t>(ndim));
  std::vector<std::int32_t> lower(static_cast<std::size_t>(ndim));
  bool plain_bounds = true;
  bool empty = false;
  for (std::int32_t i = 0; i < ndim; ++i) {
    dims[static_cast<std::size_t>(i)] = sbe32(data + 12 + 8 * i);
    lower[static_cast<std::size_t>(i)] = sbe32(data + 16 + 8 * i);
    if (dims[static_cast<std::size_t>(i)] < 0) return false;
    if (dims[static_cast<std::size_t>(i)] == 0) empty = true;
    if (lower[static_cast<std::size_t>(i)] != 1) plain_bounds = false;
  }
  // Every element takes at least its four length bytes, so the dimensions' product may not
  // pass what the bytes left can hold; it is checked as it grows, so it never overflows.
  const std::uint64_t most = static_cast<std::uint64_t>(length - 12 - 8 * ndim) / 4;
  // A dimension of zero makes the whole array empty. Starting from 0 also skips the loop below,
  // which would divide by zero once count had become 0.
  std::uint64_t count = empty ? 0 : 1;
  for (std::int32_t i = 0; i < ndim && count != 0; ++i) {
    const auto d = static_cast<std::uint64_t>(dims[static_cast<std::size_t>(i)]);
    if (d > most / count) return false;
    count *= d;
  }
  std::string s;
  if (!plain_bounds) {
    for (std::int32_t i = 0; i < ndim; ++i) {
      // Held in 64 bits so that the upper bound cannot overflow. A lower bound of 0 with three
      // elements is written as "[0:2]=".
      const std::int64_t l = lower[static_cast<std::size_t>(i)];
      s += fmt::format("[{}:{}]", l, l + dims[static_cast<std::size_t>(i)] - 1);
    }
    s += '=';
  }
  const char* p = data + 12 + 8 * ndim;
  const char* end = data + length;
  // The position of the current element, one counter per dimension with the last one running
  // fastest, as the elements are stored row by row.
  std::vector<std::int64_t> index(static_cast<std::size_t>(ndim), 0);
  for (std::int32_t i = 0; i < ndim; ++i) s += '{';
  std::string item;
  for (std::uint64_t n = 0; n < count; ++n) {
    if (n != 0) {
      // Close the dimensions that just completed, then reopen them.
      int closed = 0;
      // Counters that are back at zero mark inner dimensions that have just ended. In a 2 by 2
      // array the index after two elements is {1, 0}, so closed is 1 and "},{" is written between
      // the rows. Dimension 0 is left out, as its braces are written outside the loop.
      for (std::int32_t i = ndim - 1; i > 0; --i) {
        if (index[static_cast<std::size_t>(i)] != 0) break;
        ++closed;
      }
      for (int i = 0; i < closed; ++i) s += '}';
      s += ',';
      for (int i = 0; i < closed; ++i) s += '{';
    }
    if (end - p < 4) return false;
    const std::int32_t len = sbe32(p);
    p += 4;
    if (len < 0) {
      // A NULL element stays unquoted, while a string that reads "null" gets quotes from
      // needs_quotes; that is the only difference between them in the text.
      s += "NULL";
    } else {
      // Compares the bytes left with len and does not form p + len, which could point beyond the
      // buffer.
      if (end - p < len) return false;
      if (!text_of(item, element_decode, p, len, catalog)) return false;
      p += len;
      if (needs_quotes(item)) {
        s += '"';
        for (char c : item) {
          if (c == '"' || c == '\\') s += '\\';
          s += c;
        }
        s += '"';
      } else {
        s += item;
      }
    }
    // Advances the index like an odometer: a counter that reaches its dimension goes back to zero
    // and carries into the one before it.
    for (std::int32_t i = ndim - 1; i >= 0; --i) {
      if (++index[static_cast<std::size_t>(i)] < dims[static_cast<std::size_t>(i)]) break;
      index[static_cast<std::size_t>(i)] = 0;
    }
  }
  for (std::int32_t i = 0; i < ndim; ++i) s += '}';
  // The caller's string is changed only on success; each failure above returns with out as it was.
  out = std::move(s);
  return true;
}

// An integer as a JSON number while a double holds it exactly (below 2^53), else as its digits.
// A float of either form: NaN and the infinities have no JSON number and are null.
void write_float(json::Writer& out, double v) {
  if (std::isfinite(v)) {
    out.write_double(v);
  } else {
    out.write_null();
  }
}

void write_int8(json::Writer& out, std::int64_t v) {
  constexpr std::int64_t kLimit = 9'007'199'254'740'992;  // 2^53
  // 2^53 itself is left out because a double cannot tell it from 2^53 + 1. A larger value goes out
  // as a string, so a reader that parses numbers as doubles loses no digits.
  if (v > -kLimit && v < kLimit) {
    out.write_int(v);
  } else {
    out.write_string(std::to_string(v));
  }
}

// Writes exactly one JSON value. Each case that succeeds returns, while a break means the bytes
// did not fit the type and leads to the null at the end, so a new case must keep to that pattern.
void write_builtin_cell(json::Writer& out, std::uint32_t oid, const char* data, int length,
                        const PgCatalogTypes& catalog) {
  switch (oid) {
    case kInt8: {
      if (length != 8) break;
      write_int8(out, sbe64(data));
      return;
    }
    case kInt4:
      if (length != 4) break;
      out.write_int(sbe32(data));
      return;
    case kInt2:
      if (length != 2) break;
      out.write_int(sbe16(data));
      return;
    case kFloat8:
    case kFloat4: {
      double d = 0;
      if (oid == kFloat8 && length == 8) {
        const std::uint64_t bits = be64(data);
        std::memcpy(&d, &bits, 8);
      } else if (oid == kFloat4 && length == 4) {
        const std::uint32_t bits = be32(data);
        float f = 0;
        std::memcpy(&f, &bits, 4);
        // The float is widened as it is, so the JSON number carries the exact float4 value: 0.1
        // appears with the digits of the nearest float and not as 0.1.
        d = f;
      } else {
        break;
      }
      write_float(out, d);
      return;
    }
    case kBool:
      if (length != 1) break;
      out.write_bool(data[0] != 0);
      return;
    case kDate: {
      if (length != 4) break;
      const std::int32_t days = sbe32(data);
      if (days == std::numeric_limits<std::int32_t>::max())
        out.write_string("infinity");
      else if (days == std::numeric_limits<std::int32_t>::min())
        out.write_string("-infinity");
      else
        out.write_string(pg_date_form(days));
      return;
    }
    case kTime:
      if (length != 8) break;
      out.write_string(pg_time_form(sbe64(data)));
      return;
    case kTimestamp:
    case kTimestamptz: {
      if (length != 8) break;
      const std::int64_t v = sbe64(data);
      if (v == std::numeric_limits<std::int64_t>::max()) {
        out.write_string("infinity");
      } else if (v == std::numeric_limits<std::int64_t>::min()) {
        out.write_string("-infinity");
      } else if (oid == kTimestamp) {
        out.write_string(pg_timestamp_form(v));
      } else {
        LocalTime lt = to_local(v);
        // This break leaves the switch, so a moment that std::tm cannot hold becomes null.
        if (!lt.ok) break;
        std::string text;
        text.reserve(32);
        // The JSON form of a timestamptz is local time with a signed year and no zone offset,
        // unlike the text form from builtin_text.
        append_year(text, std::int64_t{lt.tm.tm_year} + 1900);
        for (const auto& [sep, part] :
             {std::pair{'-', lt.tm.tm_mon + 1}, std::pair{'-', lt.tm.tm_mday}, std::pair{' ', lt.tm.tm_hour},
              std::pair{':', lt.tm.tm_min}, std::pair{':', lt.tm.tm_sec}}) {
          text += sep;
          append_padded(text, part, 2);
        }
        append_fraction(text, lt.frac);
        out.write_string(text);
      }
      return;
    }
    case kNumeric: {
      std::string t = pg_numeric_text(std::string_view(data, static_cast<std::size_t>(length)));
      // NaN is null, as it is for floats. Other values go out as strings, which keeps all digits
      // and the trailing zeros of the scale.
      if (t.empty() || t == "NaN") break;
      out.write_string(t);
      return;
    }
    case kJson:
    case kJsonb: {
      // jsonb's binary form is a version byte (1), then the document's text.
      if (oid == kJsonb && (length < 1 || data[0] != 1)) break;
      const std::size_t skip = oid == kJsonb ? 1 : 0;
      // The server's own number texts stay: digits and magnitudes beyond a double are kept.
      auto doc = json::document_json(std::string_view(data + skip, static_cast<std::size_t>(length) - skip));
      if (!doc) break;
      out.write_raw(*doc);
      return;
    }
    case kText:
    case kVarchar:
    case kBpchar:
    case kName:
    case kUnknown:
      out.write_string(std::string_view(data, static_cast<std::size_t>(length)));
      return;
    default: {
      std::string text;
      if (!builtin_text(text, oid, data, length)) break;
      out.write_string(text);
      return;
    }
  }
  (void)catalog;
  out.write_null();
}

}  // namespace

bool is_builtin_type(std::uint32_t oid) {
  // The lookup answers "?" for an oid it does not know when it is given no fallback name, and that
  // answer is the test here.
  return query::postgres_column_type_name(oid, "") != "?";
}

std::string pg_type_name(std::uint32_t oid, const PgCatalogTypes& catalog) {
  auto it = catalog.find(oid);
  // The catalog's name is handed over as the fallback; a type missing from the catalog passes an
  // empty name.
  return query::postgres_column_type_name(oid, it == catalog.end() ? std::string_view{} : it->second.name);
}

namespace {

// Chooses by the resolved kind. A type with no known decoding ends as null, because its binary
// bytes would mean nothing to a reader of the JSON.
void write_binary_cell(json::Writer& out, const Decode& d, const char* data, int length,
                       const PgCatalogTypes& catalog) {
  switch (d.kind) {
    case Decode::builtin:
      write_builtin_cell(out, d.oid, data, length, catalog);
      return;
    case Decode::text:
      out.write_string(std::string_view(data, static_cast<std::size_t>(length)));
      return;
    case Decode::array: {
      std::string text;
      if (array_text(text, data, length, catalog)) {
        out.write_string(text);
        return;
      }
      break;
    }
    case Decode::none:
      break;
  }
  out.write_null();
}

// Handles values that arrived as the server's text. Types with a JSON form of their own are
// parsed, and on a failed parse the break leads to the last line, which writes the text unchanged.
// Here, unlike in the binary path, an unknown type still gives a readable string.
void write_text_cell(json::Writer& out, const Decode& d, const char* data, int length) {
  // The copy gives strtod and strtof the terminating zero they need, since data comes with a
  // length.
  const std::string text(data, static_cast<std::size_t>(length));
  if (d.kind == Decode::builtin) {
    switch (d.oid) {
      case kInt2:
      case kInt4:
      case kInt8: {
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        // The whole text must have been used; a number followed by other characters stays a
        // string.
        if (ec != std::errc{} || end != text.data() + text.size()) break;
        write_int8(out, v);
        return;
      }
      case kFloat4:
      case kFloat8: {
        // A float4 is read as a float and widened, as its binary value is.
        char* end = nullptr;
        // strtod also reads "NaN" and "Infinity", and write_float then turns them into null, so
        // both wire forms give the same cell.
        const double v = d.oid == kFloat4 ? static_cast<double>(std::strtof(text.c_str(), &end))
                                          : std::strtod(text.c_str(), &end);
        if (end != text.c_str() + text.size() || text.empty()) break;
        write_float(out, v);
        return;
      }
      case kBool:
        if (text != "t" && text != "f") break;
        out.write_bool(text == "t");
        return;
      case kNumeric:
        if (text == "NaN") {
          out.write_null();
          return;
        }
        break;
      case kJson:
      case kJsonb: {
        auto doc = json::document_json(text);
        if (!doc) break;
        out.write_raw(*doc);
        return;
      }
      default:
        break;
    }
  }
  out.write_string(text);
}

}  // namespace

// Does the catalog lookup once and keeps the result as plain integers, because Decode is local to
// this source. The catalog is held by pointer and used again for arrays in binary form, so it must
// outlive the writer.
PgCellWriter::PgCellWriter(std::uint32_t oid, bool text_form, const PgCatalogTypes& catalog)
    : catalog_(&catalog), text_form_(text_form) {
  const Decode d = decode_of(oid, catalog);
  decoded_ = d.oid;
  kind_ = static_cast<std::uint8_t>(d.kind);
}

void PgCellWriter::write(json::Writer& out, const char* data, int length) const {
  // A null pointer or a negative length stands for SQL NULL. This must be tested first, as the
  // decoders below turn the length into an unsigned size.
  if (data == nullptr || length < 0) {
    out.write_null();
    return;
  }
  const Decode d{static_cast<Decode::Kind>(kind_), decoded_};
  if (text_form_) {
    write_text_cell(out, d, data, length);
  } else {
    write_binary_cell(out, d, data, length, *catalog_);
  }
}

// For a single value in binary form. It resolves the type on each call, so a loop over many rows
// is better served by one PgCellWriter per column.
void write_pg_cell(json::Writer& out, std::uint32_t oid, const char* data, int length,
                   const PgCatalogTypes& catalog) {
  PgCellWriter(oid, false, catalog).write(out, data, length);
}

void write_pg_text_cell(json::Writer& out, std::uint32_t oid, const char* data, int length,
                        const PgCatalogTypes& catalog) {
  PgCellWriter(oid, true, catalog).write(out, data, length);
}

// Gives the server's own text of a binary value, for example "t" for true and "0001-01-01 BC" for
// a date in year 0. A NULL must be handled by the caller beforehand, as length is used as a size
// here.
bool pg_text_form(std::string& out, std::uint32_t oid, const char* data, int length,
                  const PgCatalogTypes& catalog) {
  return text_of(out, oid, data, length, catalog);
}

std::string pg_date_form(std::int32_t days_since_2000) {
  std::string out;
  append_astronomical_date(out, std::int64_t{days_since_2000} + 10957);
  return out;
}

std::string pg_time_form(std::int64_t micros) {
  // 24:00:00 is a time of day PostgreSQL allows; it is written as such.
  return clock_text(micros, false);
}

std::string pg_timestamp_form(std::int64_t micros_since_2000) {
  // Day and time of day are both rounded down, which keeps the clock positive for moments before
  // 2000: -1 gives 1999-12-31 23:59:59.999999.
  const std::int64_t days = floor_div(micros_since_2000, kMicrosPerDay);
  std::string out;
  out.reserve(32);
  append_astronomical_date(out, days + 10957);
  out += ' ';
  append_clock(out, floor_mod(micros_since_2000, kMicrosPerDay), false);
  return out;
}

// Writes an interval in the server's default style. Months are split into years and months, while
// days and time stay apart because neither has a fixed length in terms of the other. 14 months, -3
// days and 14706 seconds give "1 year 2 mons -3 days +04:05:06".
std::string pg_interval_text(std::int64_t micros, std::int32_t days, std::int32_t months) {
  std::string s;
  bool is_zero = true;
  // True when the last part written was negative. The next positive part then gets an explicit
  // "+", so the minus is not read as covering it as well.
  bool is_before = false;
  auto part = [&](std::int64_t value, std::string_view unit) {
    if (value == 0) return;
    s += fmt::format("{}{}{} {}{}", is_zero ? "" : " ", (is_before && value > 0) ? "+" : "", value, unit,
                     value != 1 ? "s" : "");
    is_before = value < 0;
    is_zero = false;
  };
  // Division and remainder both round toward zero, so -14 months become -1 years and -2 mons, with
  // the same sign on both.
  part(months / 12, "year");
  part(months % 12, "mon");
  part(days, "day");
  // The time is left out when it is zero and another part was written; an interval of nothing at
  // all is still "00:00:00".
  if (is_zero || micros != 0) {
    const bool minus = micros < 0;
    const std::uint64_t a =
        minus ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
    const std::uint64_t secs = a / kMicrosPerSecond;
    s += fmt::format("{}{}{:02}:{:02}:{:02}{}", is_zero ? "" : " ", minus ? "-" : (is_before ? "+" : ""),
                     secs / 3600, (secs / 60) % 60, secs % 60,
                     fraction_trimmed(static_cast<std::int64_t>(a % kMicrosPerSecond)));
  }
  return s;
}

std::string pg_numeric_text(std::string_view b) {
  // The header is four 16-bit fields: digit count, weight, sign and display scale. An empty result
  // means the value could not be read.
  if (b.size() < 8) return "";
  const std::int16_t ndigits = sbe16(b.data());
  const std::int16_t weight = sbe16(b.data() + 2);
  const std::uint16_t sign = be16(b.data() + 4);
  const std::int16_t dscale = sbe16(b.data() + 6);
  // The special values are told apart by the sign field alone and returned before the digit
  // checks, since they need no digits.
  if (sign == 0xC000) return "NaN";
  if (sign == 0xD000) return "Infinity";
  if (sign == 0xF000) return "-Infinity";
  // Negative counts are refused before they are turned into sizes, where they would become
  // enormous.
  if (ndigits < 0 || dscale < 0 || b.size() < 8 + 2 * static_cast<std::size_t>(ndigits)) return "";
  auto digit = [&](int i) -> int {
    // Positions outside the stored digits count as zero. The format leaves out zero groups at
    // either end, so the loops below may ask for digits past the last one or, for small fractions,
    // before the first.
    if (i < 0 || i >= ndigits) return 0;
    return sbe16(b.data() + 8 + 2 * i);
  };
  // Base-10000 digits: the first whole one as it is, every other one as four decimal digits.
  std::string s;
  s.reserve(4 * static_cast<std::size_t>(std::max<int>(weight, 0) + 1) + static_cast<std::size_t>(dscale) +
            6);
  if (sign == 0x4000) s += '-';
  if (weight < 0) {
    s += '0';
  } else {
    // The weight is the power of 10000 of the first digit. For 12345.678 the digits are 1, 2345
    // and 6780 with weight 1, so "1" and "2345" make the whole part; without the padding to four,
    // a group such as 45 would lose its zeros.
    for (int i = 0; i <= weight; ++i) append_padded(s, digit(i), i == 0 ? 0 : 4);
  }
  if (dscale > 0) {
    s += '.';
    const std::size_t point = s.size();
    // Starts right after the whole part, also when that index is negative: 0.00001234 has the
    // single digit 1234 and weight -2, so i = -1 gives "0000" and i = 0 gives "1234".
    for (int i = weight + 1; s.size() - point < static_cast<std::size_t>(dscale); ++i)
      append_padded(s, digit(i), 4);
    // Groups come four digits at a time, so the last may pass the scale: "6780" is cut to "678"
    // when dscale is 3.
    s.resize(point + static_cast<std::size_t>(dscale));
  }
  return s;
}

namespace {

bool has_value(const PgRow& row, int column) {
  // The range is tested before is_null, so a column number outside the row, such as -1, reads as
  // having no value and is not passed on.
  return column >= 0 && column < row.columns() && !row.is_null(column);
}

}  // namespace

std::optional<std::string> read_text(const PgRow& row, int column) {
  if (!has_value(row, column)) return {};
  const std::uint32_t oid = row.type(column);
  const char* data = row.value(column);
  const int length = row.length(column);
  // Catalog texts come as text, name, varchar or a domain over one of them.
  if (is_text_like(oid) || !is_builtin_type(oid)) return std::string(data, static_cast<std::size_t>(length));
  std::string out;
  if (builtin_text(out, oid, data, length)) return out;
  return {};
}

std::optional<bool> read_bool(const PgRow& row, int column) {
  if (!has_value(row, column)) return {};
  if (row.type(column) != kBool || row.length(column) != 1) return {};
  return row.value(column)[0] != 0;
}

std::optional<std::int64_t> read_integer(const PgRow& row, int column) {
  if (!has_value(row, column)) return {};
  const char* data = row.value(column);
  // The width alone chooses the reader and the column's type is not looked at, so the caller must
  // know that the column holds an integer.
  switch (row.length(column)) {
    case 2:
      return sbe16(data);
    case 4:
      return sbe32(data);
    case 8:
      return sbe64(data);
    default:
      return {};
  }
}

std::optional<std::vector<std::string>> read_text_array(const PgRow& row, int column) {
  if (!has_value(row, column)) return {};
  const char* data = row.value(column);
  const int length = row.length(column);
  if (length < 12) return {};
  const std::int32_t ndim = sbe32(data);
  // An array without dimensions is a present but empty list, which callers can tell from the empty
  // optional for NULL or unreadable values.
  if (ndim == 0) return std::vector<std::string>{};
  // Takes one-dimensional arrays of text-like elements. The 20 bytes are the 12-byte header plus
  // the length and lower bound of that dimension; the lower bound is not used.
  if (ndim != 1 || length < 20 || !is_text_like(be32(data + 8))) return {};
  const std::int32_t n = sbe32(data + 12);
  const char* p = data + 20;
  const char* end = data + length;
  std::vector<std::string> out;
  for (std::int32_t i = 0; i < n; ++i) {
    if (end - p < 4) return {};
    const std::int32_t len = sbe32(p);
    p += 4;
    // NULL elements are skipped, so the result can be shorter than the array and its positions
    // need not match the server's subscripts.
    if (len < 0) continue;
    if (end - p < len) return {};
    out.emplace_back(p, static_cast<std::size_t>(len));
    p += len;
  }
  return out;
}

}  // namespace vn::postgresql
