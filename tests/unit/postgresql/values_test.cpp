/*
 * Builds PostgreSQL values in their binary wire form, byte by byte, and checks the text or JSON
 * that the converters make of them. The big-endian helpers at the top feed small builders for
 * numerics, floats, arrays and bit strings. The bytes then go to write_pg_cell, which writes a
 * JSON value, or to pg_text_form, which fills a plain string and reports success. Malformed input
 * has to end as a JSON null. The last two tests leave cell values and check how parse_params
 * splits, decodes and filters a connection's keyword query.
 */
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>
#include <vector>

#include "kinds/postgresql/connector.h"
#include "kinds/postgresql/values.h"

namespace vn::postgresql {
namespace {

std::string be16(int v) {
  // The masks keep the low 16 bits in two's complement, so a numeric weight of -1 goes out as ff
  // ff.
  return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
std::string be32(std::uint32_t v) {
  // Each half is at most 65535 and so fits an int. For 0x00010002 the halves are 1 and 2, giving
  // 00 01 00 02.
  return be16(static_cast<int>(v >> 16)) + be16(static_cast<int>(v & 0xffff));
}

std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}
std::string float8(double v) {
  // The bits are copied rather than converted, so the sign of -0.0 and a NaN survive the trip.
  return be64(std::bit_cast<std::uint64_t>(v));
}
std::string float4(float v) {
  return be32(std::bit_cast<std::uint32_t>(v));
}

// numeric in its binary form: digit count, weight, sign, scale, base-10000 digits.
std::string numeric(int weight, int sign, int dscale, std::initializer_list<int> digits) {
  // The count comes from the digit list, so it matches the digits that follow. The weight is the
  // power of 10000 of the first digit, and the scale is the number of decimals shown.
  std::string b = be16(static_cast<int>(digits.size())) + be16(weight) + be16(sign) + be16(dscale);
  for (int d : digits) b += be16(d);
  return b;
}

TEST(PostgresValues, NumericTextOfAnySize) {
  struct Case {
    std::string binary;
    const char* text;
  };
  // With weight 0, the digits 12 and 5000 stand for 12.5000, and scale 2 cuts that to 12.50. With
  // weight -2, the digit 1000 is 1000 / 10000^2 = 0.00001, and sign 0x4000 makes it negative. With
  // weight 2, the digit 1 is 10000^2 = 100000000. The 32-digit case would lose digits in a double
  // or a 64-bit integer. NaN and Infinity are told by the sign field with no digits at all, while
  // no digits under sign 0 is plain zero.
  const Case cases[] = {
      {numeric(0, 0, 2, {12, 5000}), "12.50"},
      {numeric(-1, 0, 4, {1}), "0.0001"},
      {numeric(-2, 0x4000, 5, {1000}), "-0.00001"},
      {numeric(2, 0, 0, {1, 0, 0}), "100000000"},
      {numeric(7, 0, 0, {1234, 5678, 9012, 3456, 7890, 1234, 5678, 9012}),
       "12345678901234567890123456789012"},
      {numeric(0, 0xC000, 0, {}), "NaN"},
      {numeric(0, 0xD000, 0, {}), "Infinity"},
      {numeric(0, 0, 0, {}), "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(pg_numeric_text(c.binary), c.text);
}

TEST(PostgresValues, IntervalAndDateForms) {
  // The arguments are microseconds, days and months, the order in which the binary form carries
  // them.
  EXPECT_EQ(pg_interval_text(0, 0, 0), "00:00:00");
  // A positive part that follows a negative one gets an explicit plus sign, since without it the
  // reader could take the minus to cover both.
  EXPECT_EQ(pg_interval_text(2 * 3600'000'000LL, -1, 0), "-1 days +02:00:00");
  // 14 months split into 1 year and 2 mons. The time part carries its own sign, and trailing zeros
  // of the fraction are dropped, so 500000 microseconds become .5.
  EXPECT_EQ(pg_interval_text(-1'500'000, 0, 14), "1 year 2 mons -00:00:01.5");
  // The singular is for exactly 1: -1 still reads "mons", while +1 reads "day".
  EXPECT_EQ(pg_interval_text(0, 1, -1), "-1 mons +1 day");
  EXPECT_EQ(pg_date_form(0), "2000-01-01");
  // Days count from 2000-01-01. Day -730119 is 0001-01-01, so -730120 is 0000-12-31, and a further
  // 366 days cross year 0, which is a leap year.
  EXPECT_EQ(pg_date_form(-730120 - 366), "-0001-12-31");  // astronomical years: 2 BC is -1
  // A full day is a valid time of day here and must not wrap to 00:00:00.
  EXPECT_EQ(pg_time_form(86'400'000'000LL), "24:00:00");
  EXPECT_EQ(pg_time_form(1'000), "00:00:00.001");
  EXPECT_EQ(pg_time_form(1), "00:00:00.000001");
  // A negative timestamp has to round down to the day before. Division that truncates toward zero
  // would give day 0 with a negative time.
  EXPECT_EQ(pg_timestamp_form(-1), "1999-12-31 23:59:59.999999");
  // The earliest time a peer can send: its day times a day's microseconds is past 64 bits.
  EXPECT_TRUE(pg_timestamp_form(std::numeric_limits<std::int64_t>::min() + 1).ends_with(" 19:59:05.224193"));
}

TEST(PostgresValues, ArraysAsTheServerWritesThem) {
  // int4[] with two dimensions of two, lower bounds 1; then the same from 0.
  auto array = [](int lower) {
    // Header order: number of dimensions, null flag, element type (23 is int4), then a length and
    // a lower bound for each dimension. Only the first dimension's bound varies.
    std::string b =
        be32(2) + be32(0) + be32(23) + be32(2) + be32(static_cast<std::uint32_t>(lower)) + be32(2) + be32(1);
    // Each element is preceded by its own byte length, 4 for an int4.
    for (int v : {1, 2, 3, 4}) b += be32(4) + be32(static_cast<std::uint32_t>(v));
    return b;
  };
  json::Writer out;
  const PgCatalogTypes none;
  // The pointer and the size come from two separate temporaries with equal contents. Both live
  // until the end of the full expression, so the pointer stays valid during the call.
  write_pg_cell(out, 1007, array(1).data(), static_cast<int>(array(1).size()), none);
  // Bounds that are all 1 are left out. Once one differs, as in the next check, the bounds of both
  // dimensions are written.
  EXPECT_EQ(out.text(), "\"{{1,2},{3,4}}\"");
  std::string text;
  ASSERT_TRUE(pg_text_form(text, 1007, array(0).data(), static_cast<int>(array(0).size()), none));
  EXPECT_EQ(text, "[0:1][1:2]={{1,2},{3,4}}");

  // A peer's dimensions that the bytes cannot hold (65536^4 elements and none sent; a product
  // past 64 bits), bounds past 32 bits, and an array type as the element of an array.
  const auto header = [](std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> dims,
                         std::uint32_t element = 23) {
    // Writes the header alone, so a case can claim more elements than it then appends.
    std::string b = be32(static_cast<std::uint32_t>(dims.size())) + be32(0) + be32(element);
    for (const auto& [length, lower] : dims) b += be32(length) + be32(lower);
    return b;
  };
  // 65536^4 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would agree with a
  // message that holds no elements. An upper bound is lower + length - 1: 2147483647 + 2 - 1 =
  // 2147483648, one more than a signed 32-bit integer holds.
  const struct {
    std::string binary;
    const char* json;
  } hostile[] = {
      {header({{65536, 1}, {65536, 1}, {65536, 1}, {65536, 1}}), "null"},
      {header({{65536, 1}, {65536, 1}, {65536, 1}, {65536, 1}}) + be32(4) + be32(7), "null"},
      {header({{1, 0x7fffffff}}) + be32(4) + be32(7), "\"[2147483647:2147483647]={7}\""},
      {header({{2, 0x7fffffff}}) + be32(4) + be32(7) + be32(4) + be32(8), "\"[2147483647:2147483648]={7,8}\""},
      {header({{1, 1}}, 1007) + be32(24) + header({{1, 1}}) + be32(4) + be32(7), "null"},
  };
  for (const auto& c : hostile) {
    json::Writer cell;
    write_pg_cell(cell, 1007, c.binary.data(), static_cast<int>(c.binary.size()), none);
    EXPECT_EQ(cell.text(), c.json);
  }
}

TEST(PostgresValues, BitStringsAndTheirHostileCounts) {
  // bit and varbit: a bit count, then the bits from the high one of each byte.
  const struct {
    // Ten bits from aa c0 are 10101010 and the top two bits of c0, 11; the six bits left over are
    // padding. A count of 0 gives an empty string, not null. The run of zero bytes is built with
    // an explicit length because a literal would end at its first zero.
    std::string binary;
    const char* json;
  } cases[] = {
      {be32(10) + "\xaa\xc0", "\"1010101011\""},
      {be32(0), "\"\""},
      {be32(17) + "\xff\xff", "null"},  // a bit past the bytes sent
      {be32(0xffffffff) + "\xff", "null"},
      // A count whose byte count wraps in 32 bits (2^31 - 1 + 7) and, so, once passed the check.
      {be32(0x7fffffff) + "\xff\xff\xff\xff", "null"},
      {be32(0x7ffffffe) + std::string(8, '\0'), "null"},
  };
  const PgCatalogTypes none;
  for (const auto& c : cases) {
    // 1560 is bit and 1562 is varbit. They share one wire form, so each case must give the same
    // result for both.
    for (std::uint32_t oid : {1560u, 1562u}) {
      json::Writer out;
      write_pg_cell(out, oid, c.binary.data(), static_cast<int>(c.binary.size()), none);
      EXPECT_EQ(out.text(), c.json) << oid;
    }
  }
}

// The texts a PostgreSQL 15 server writes for these values (psql, extra_float_digits 1).
TEST(PostgresValues, FloatTextsAsTheServerWritesThem) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // A float8 turns to exponent form from 1e15 up and below 1e-4, so 1e14 and 0.0001 stay plain.
  // The exponent has at least two digits, as in 1e-05, and the digits are the fewest that read
  // back to the same value.
  const struct {
    double v;
    const char* text;
  } doubles[] = {
      {1e15, "1e+15"},
      {1e14, "100000000000000"},
      {999999999999999.0, "999999999999999"},
      {123456789012345.0, "123456789012345"},
      {1234567890123456.0, "1.234567890123456e+15"},
      {-1.5e15, "-1.5e+15"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1.5e-5, "1.5e-05"},
      {9.999999e-5, "9.999999e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {5e-324, "5e-324"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {100.0, "100"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {kInf, "Infinity"},
      {-kInf, "-Infinity"},
  };
  const PgCatalogTypes none;
  for (const auto& c : doubles) {
    std::string text;
    const std::string b = float8(c.v);
    // 701 is float8. The assertion stops the test on a refusal, since the text would then mean
    // nothing.
    ASSERT_TRUE(pg_text_form(text, 701, b.data(), static_cast<int>(b.size()), none));
    EXPECT_EQ(text, c.text);
  }
  // For float4 the switch to exponent form comes at 1e6, not 1e15: 999999 stays plain and 1234567
  // becomes 1.234567e+06. The shortest digits are judged at single precision, so 0.1f reads 0.1
  // and the smallest subnormal reads 1e-45.
  const struct {
    float v;
    const char* text;
  } floats[] = {
      {1e6f, "1e+06"},
      {999999.0f, "999999"},
      {123456.0f, "123456"},
      {123456.7f, "123456.7"},
      {1234567.0f, "1.234567e+06"},
      {16777216.0f, "1.6777216e+07"},
      {-1.5e6f, "-1.5e+06"},
      {1e15f, "1e+15"},
      {3.4028235e38f, "3.4028235e+38"},
      {1.5e-5f, "1.5e-05"},
      {0.0001f, "0.0001"},
      {1.4e-45f, "1e-45"},
      {0.1f, "0.1"},
      {12345.678f, "12345.678"},
      {-0.0f, "-0"},
  };
  for (const auto& c : floats) {
    std::string text;
    const std::string b = float4(c.v);
    ASSERT_TRUE(pg_text_form(text, 700, b.data(), static_cast<int>(b.size()), none));
    EXPECT_EQ(text, c.text);
  }
  // Array cells: ARRAY[1e15, 1e14, 1.5e-5, -0]::float8[] and ARRAY[1e6, 1e5, 1.5e-5]::float4[].
  auto array = [](std::uint32_t element, const std::vector<std::string>& cells) {
    // One dimension with lower bound 1. Each cell's length is taken from its bytes, so the same
    // builder serves 8-byte and 4-byte floats.
    std::string b =
        be32(1) + be32(0) + be32(element) + be32(static_cast<std::uint32_t>(cells.size())) + be32(1);
    for (const auto& cell : cells) b += be32(static_cast<std::uint32_t>(cell.size())) + cell;
    return b;
  };
  const std::string f8 = array(701, {float8(1e15), float8(1e14), float8(1.5e-5), float8(-0.0)});
  const std::string f4 = array(700, {float4(1e6f), float4(1e5f), float4(1.5e-5f)});
  json::Writer out;
  // Both cells go into one JSON array, which also checks that the writer separates successive
  // cells. 1022 is float8[] and 1021 is float4[]; float cells inside arrays follow the same rules
  // as single ones.
  out.begin_array();
  write_pg_cell(out, 1022, f8.data(), static_cast<int>(f8.size()), none);
  write_pg_cell(out, 1021, f4.data(), static_cast<int>(f4.size()), none);
  out.end_array();
  EXPECT_EQ(out.text(), R"(["{1e+15,100000000000000,1.5e-05,-0}","{1e+06,100000,1.5e-05}"])");
}

TEST(PostgresValues, JsonDocumentsKeepTheServersNumbers) {
  // Object keys come out sorted and whitespace goes, but number tokens keep their spelling.
  // Passing through a double would turn 1e-400 into 0, overflow on 1e400 and shorten 12.50 to
  // 12.5. Text that is not valid JSON becomes null.
  const struct {
    const char* text;
    const char* json;
  } cases[] = {
      {R"({"b": 123456789012345678901234567890, "a": 1e-400})", R"({"a":1e-400,"b":123456789012345678901234567890})"},
      {"[1e400, -0.0, 12.50]", "[1e400,-0.0,12.50]"},
      {"-0", "-0"},
      {R"({"a": -0, "b": [-0, -0e0, 0]})", R"({"a":-0,"b":[-0,-0e0,0]})"},
      {"-", "null"},
      {"[1,]", "null"},
  };
  const PgCatalogTypes none;
  for (const auto& c : cases) {
    // json arrives as its text, jsonb as a version byte (1) and the text.
    for (const auto& [oid, body] : {std::pair<std::uint32_t, std::string>{114, c.text},
                                    std::pair<std::uint32_t, std::string>{3802, std::string("\1") + c.text}}) {
      json::Writer out;
      write_pg_cell(out, oid, body.data(), static_cast<int>(body.size()), none);
      EXPECT_EQ(out.text(), c.json) << oid << " " << c.text;
    }
  }
}

TEST(PostgresValues, ParamsAreAQueryOfKeywords) {
  // The empty piece between the two ampersands is skipped. Splitting comes before
  // percent-decoding, so %26 and %3D end up inside a value instead of ending it.
  auto parsed = parse_params("sslmode=require&&application_name=a%20b%26c&options=-c%20x%3D1");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (std::vector<std::pair<std::string, std::string>>{
                         {"sslmode", "require"}, {"application_name", "a b&c"}, {"options", "-c x=1"}}));
  // A keyword without an equals sign and an escape that is not hexadecimal both fail the whole
  // parse.
  EXPECT_FALSE(parse_params("sslmode"));
  EXPECT_FALSE(parse_params("a=%zz"));
}

// `params` may tune the connection, never move it: a keyword that names another host, port,
// user, password, database, service or password file fails, naming the keyword, and so does a
// setting given twice (libpq would keep the later one).
TEST(PostgresValues, ParamsCannotRedirectTheLogin) {
  struct Case {
    const char* params;
    const char* error;  // empty: accepted
  };
  // The error gives the keyword after decoding but in the case it was typed, and names the first
  // offender when there are several. In libpq, requiressl is an old spelling of the sslmode
  // setting, so the two together count as a repeat, while requiressl alone is accepted.
  const Case cases[] = {
      {"hostaddr=127.0.0.2&port=1", "connection parameter not allowed: hostaddr"},
      {"sslmode=require&host=elsewhere", "connection parameter not allowed: host"},
      {"port=1", "connection parameter not allowed: port"},
      {"user=admin", "connection parameter not allowed: user"},
      {"password=x", "connection parameter not allowed: password"},
      {"dbname=other", "connection parameter not allowed: dbname"},
      {"service=prod", "connection parameter not allowed: service"},
      {"passfile=%2Ftmp%2Fpw", "connection parameter not allowed: passfile"},
      {"h%6fstaddr=10.0.0.1", "connection parameter not allowed: hostaddr"},  // decoded first
      {"HOST=elsewhere", "connection parameter not allowed: HOST"},
      {"target_session_attrs=any", "connection parameter not allowed: target_session_attrs"},
      {"replication=database", "connection parameter not allowed: replication"},
      {"client_encoding=LATIN1", "connection parameter not allowed: client_encoding"},
      {"sslmode=require&sslmode=disable", "connection parameter given twice: sslmode"},
      {"sslmode=verify-full&requiressl=0", "connection parameter given twice: requiressl"},
      {"sslmode=verify-full&sslrootcert=%2Fca.pem&sslcert=c&sslkey=k&sslcrl=r&channel_binding=require", ""},
      {"connect_timeout=5&application_name=vn&options=-c%20statement_timeout%3D1000&keepalives=1", ""},
      {"tcp_user_timeout=100&keepalives_idle=1&keepalives_interval=1&keepalives_count=3", ""},
      {"gssencmode=disable&ssl_min_protocol_version=TLSv1.2&sslsni=1&requiressl=1", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_params(c.params);
    // Success maps to an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(parsed ? std::string() : parsed.error(), c.error) << c.params;
  }
}

}  // namespace
}  // namespace vn::postgresql
