/*
 * Checks the RocketMQ wire layer on bytes held in memory, without a socket. Requests are encoded
 * and compared byte for byte, and hand-made frames are decoded without their leading total-length
 * word. Stored records are filled in as StoredRecord values, turned into bytes by stored_record
 * and read back, both as a vector of messages and through a batch that writes JSON directly. The
 * record tests share a fixture because timestamps are printed in the process's local zone, which a
 * test sets and must give back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <lz4frame.h>
#include <zlib.h>
#include <zstd.h>

#include "rocketmq/rocketmq_fake.h"
#include "text/utf8.h"
#include "wire/rocketmq/frame.h"
#include "wire/rocketmq/message.h"

namespace vn::wire::rocketmq {
namespace {

using vn::testing::StoredRecord;
using vn::testing::stored_record;

// Reads each byte as unsigned char, so that 0xff gives the indexes 15 and 15 ("ff") and not a
// negative index.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(RemotingFrame, RequestBytesAndHeaderOrder) {
  // The total-length word does not count itself, so the frame has 4 + 129 = 133 bytes, and 129 is
  // 0x81 in the bytes compared below.
  const std::string frame = encode_rocketmq_request(106, 2, {});
  ASSERT_EQ(frame.size(), 133u);
  // total length 129 = 4 + 125; header length 125 with a zero top byte (JSON)
  EXPECT_EQ(hex(frame.substr(0, 8)), "000000810000007d");
  EXPECT_EQ(frame.substr(8),
            R"({"code":106,"extFields":{},"flag":0,"language":"JAVA","opaque":2,"remark":null,)"
            R"("serializeTypeCurrentRPC":"JSON","version":46})");

  // The fields are given as topic, queueId, committed and must come out sorted by key. The quote
  // inside the topic is escaped, while the Chinese characters stay as raw UTF-8.
  const std::string with = encode_rocketmq_request(-30, -5, {{"topic", "订单\"x"}, {"queueId", "3"}, {"committed", "true"}},
                                                   std::string_view("BODY"));
  // Cuts off the two 4-byte length words in front and the 4 bytes of BODY behind, which leaves the
  // JSON header.
  const std::string header = with.substr(8, with.size() - 8 - 4);
  EXPECT_EQ(header,
            R"({"code":-30,"extFields":{"committed":"true","queueId":"3","topic":"订单\"x"},"flag":0,)"
            R"("language":"JAVA","opaque":-5,"remark":null,"serializeTypeCurrentRPC":"JSON","version":46})");
  EXPECT_EQ(with.substr(with.size() - 4), "BODY");
  // Looks at the lowest byte of the big-endian length alone, which is enough while the rest of the
  // frame is under 256 bytes; here it is 186. Without the cast, a signed char would make 186
  // negative.
  EXPECT_EQ(static_cast<unsigned char>(with[3]), with.size() - 4);
}

TEST(RemotingFrame, ResponseDecoding) {
  // The decoder takes what follows the total-length word, so the first 4 bytes are dropped and the
  // frame starts with its header length.
  auto frame_of = [](const std::string& header, const std::string& body = "") {
    return vn::testing::raw_frame(header, body).substr(4);
  };
  auto r = decode_rocketmq_frame(frame_of(R"({"code":1,"opaque":3,"remark":"no such topic"})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->code, 1);
  EXPECT_EQ(r->opaque, 3);
  EXPECT_EQ(r->remark, "no such topic");
  EXPECT_TRUE(r->extFields.empty());
  EXPECT_FALSE(r->body.has_value());  // ends with its header: no body, not an empty one

  // Values of the wrong JSON type do not fail the frame. A code given as text and a fractional
  // opaque both become -1, a null remark counts as absent, and an extField that is not a string is
  // left out.
  r = decode_rocketmq_frame(frame_of(R"({"code":"0","opaque":2.5,"remark":null,"extFields":{"offset":"7","n":1}})", "xy"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->opaque, -1);
  EXPECT_FALSE(r->remark);
  EXPECT_EQ(r->extFields, (ExtFields{{"offset", "7"}}));
  EXPECT_EQ(r->body, "xy");

  // Integers beyond 64 bits are no integers; within them, the low 32 bits count.
  r = decode_rocketmq_frame(frame_of(R"({"code":18446744073709551615,"opaque":4294967297})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);
  EXPECT_EQ(r->opaque, 1);
  // A header that is valid JSON but no object still decodes, with the code left at -1.
  r = decode_rocketmq_frame(frame_of("[1]"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, -1);

  struct Bad {
    std::string frame;
    std::string text;
  };
  // The 196 spaces and the header-length word make 200 bytes. Overwriting the two low bytes of
  // that word gives 0x012C = 1 * 256 + 44 = 300.
  std::string beyond = frame_of(std::string(196, ' '));
  beyond[2] = 0x01;
  beyond[3] = 0x2C;  // says 300 inside a 200-byte frame
  // Too few bytes for the length word and a length past the end share one text. An empty header
  // passes the bounds check and fails in the JSON reader instead.
  const std::vector<Bad> bad{
      {"", "Invalid response: header extends beyond data"},
      {std::string("\0\0\0", 3), "Invalid response: header extends beyond data"},
      {beyond, "Invalid response: header extends beyond data"},
      {frame_of(""), "Failed to parse response header: "},
      {frame_of("{\"code\":"), "Failed to parse response header: "},
  };
  for (const auto& b : bad) {
    auto d = decode_rocketmq_frame(b.frame);
    ASSERT_FALSE(d) << hex(b.frame);
    // rfind from position 0 compares the start only, since the JSON reader's own words may follow
    // the fixed prefix.
    EXPECT_EQ(d.error().rfind(b.text, 0), 0u) << d.error();
  }
  // A deeply nested header is refused by the reader's depth limit, not by the stack.
  auto deep = decode_rocketmq_frame(frame_of(std::string(100000, '[')));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().rfind("Failed to parse response header: ", 0), 0u);
}

TEST(RemotingFrame, QuotesBareKeysOnly) {
  // A bare key runs up to its colon, so the space in "{ 0 :1}" ends up inside the quotes, while
  // white space before the key, U+3000 included, stays outside. Braces and commas inside strings
  // must not count as structure, nor may array elements be quoted, even after a nested object has
  // closed. Input that ends within a key gets its closing quote, and a byte that is not UTF-8
  // becomes U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"brokerAddrs":{0:"10.0.0.1:10911",1:"10.0.0.2:10911"}})",
       R"({"brokerAddrs":{"0":"10.0.0.1:10911","1":"10.0.0.2:10911"}})"},
      {"{ 0 :1}", "{ \"0 \":1}"},
      {R"([{"a":1},{"b":2}])", R"([{"a":1},{"b":2}])"},
      {"[1,2]", "[1,2]"},
      {R"({"k":"{a,b:c}","v":[{x:1},2]})", R"({"k":"{a,b:c}","v":[{"x":1},2]})"},
      {R"({"s":"\"{",k:1})", R"({"s":"\"{","k":1})"},
      {R"({名字:"值,{"})", R"({"名字":"值,{"})"},
      {"{\u3000a:1}", "{\u3000\"a\":1}"},
      {"{}", "{}"},
      {"{abc", "{\"abc\""},
      {"", ""},
      {std::string("{\xff:1}"), "{\"\xef\xbf\xbd\":1}"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_json_keys(in), out) << in;
}

TEST(RemotingFrame, AddressSplitting) {
  using P = std::pair<std::string, std::uint16_t>;
  // The text is split at the last colon, so "a:b:9000" keeps "a:b" as its host. A port that is
  // missing, no number, negative or above 65535 falls back to 9876 for a name server and 10911 for
  // a broker, and the host is kept.
  EXPECT_EQ(parse_namesrv_addr("ns:9000"), (P{"ns", 9000}));
  EXPECT_EQ(parse_namesrv_addr("ns"), (P{"ns", 9876}));
  EXPECT_EQ(parse_namesrv_addr("ns:"), (P{"ns", 9876}));
  EXPECT_EQ(parse_namesrv_addr("ns:abc"), (P{"ns", 9876}));
  EXPECT_EQ(parse_namesrv_addr("a:b:9000"), (P{"a:b", 9000}));
  EXPECT_EQ(parse_namesrv_addr("ns:70000"), (P{"ns", 9876}));
  EXPECT_EQ(parse_namesrv_addr("ns:+80"), (P{"ns", 80}));
  EXPECT_EQ(parse_namesrv_addr("ns:-80"), (P{"ns", 9876}));
  EXPECT_EQ(parse_namesrv_addr(":9000"), (P{"", 9000}));
  EXPECT_EQ(parse_broker_addr("b1:x"), (P{"b1", 10911}));
  EXPECT_EQ(parse_broker_addr("b1"), (P{"b1", 10911}));
  EXPECT_EQ(parse_offset_text("+12"), 12);
  EXPECT_EQ(parse_offset_text("-3"), -3);
  EXPECT_EQ(parse_offset_text("9223372036854775807"), INT64_MAX);
  // The whole text must be one signed decimal number that fits 64 bits. 9223372036854775808 is one
  // more than INT64_MAX and is refused, not wrapped or clamped.
  for (const char* bad : {"", "+", "-", "+-1", " 1", "1 ", "9223372036854775808", "1e3"}) {
    EXPECT_FALSE(parse_offset_text(bad)) << bad;
  }
}

// Stored records, built field by field as the fake broker sends them.
class StoredMessages : public ::testing::Test {
 protected:
  // The old value is copied into a string before set_zone runs, because the pointer from getenv
  // may stop being valid once setenv changes the variable.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    set_zone("UTC");
  }
  // Puts the old zone back, or removes the variable if there was none, and calls tzset so that the
  // C library drops the zone of the finished test.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // Changes the zone for the whole process. tzset makes the C library read the new value at once.
  static void set_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  // Empty when TZ was not set at all, which differs from TZ set to an empty string.
  std::optional<std::string> saved_;
};

TEST_F(StoredMessages, DecodesRecordsInBodyOrder) {
  StoredRecord a;
  a.queue_id = 3;
  a.queue_offset = 70;
  a.born = 1'700'000'000'000;
  a.stored = 1'700'000'000'123;
  a.body = "hello \xff";
  a.topic = "TopicTest";
  // Properties are name, \x01, value, with \x02 between them. The second TAGS wins over the first,
  // KEYS without a value reads as null, and "junk" without a \x01 is passed over.
  a.properties = std::string("TAGS\x01TagA\x02KEYS\x01\x02junk\x02TAGS\x01TagB\x02UNIQ\x01u\x01v", 36);
  StoredRecord b;
  b.queue_offset = 71;
  // A body length of -1 reads as an empty body, and the fields after it are still found.
  b.body_length = -1;
  b.topic = "T2";
  auto r = decode_rocketmq_messages(stored_record(a) + stored_record(b));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  // The stray 0xff in the body appears as U+FFFD. Milliseconds are printed only where they are not
  // zero: the born time has none, the store time ends in .123.
  EXPECT_EQ(vn::json::to_text((*r)[0]),
            R"({"queue_id":3,"queue_offset":70,"born_timestamp":"2023-11-14 22:13:20","body":"hello �",)"
            R"("topic":"TopicTest","tags":"TagB","keys":null,"store_timestamp":"2023-11-14 22:13:20.123"})");
  EXPECT_EQ((*r)[1].body, "");
  EXPECT_EQ((*r)[1].topic, "T2");
  EXPECT_EQ((*r)[1].born_timestamp, "");
}

TEST_F(StoredMessages, EndsQuietlyOrFailsWithThePosition) {
  StoredRecord one;
  one.body = "x";
  const std::string rec = stored_record(one);
  StoredRecord big = one;
  big.total_size = 10'000;
  StoredRecord short50 = one;
  short50.total_size = 50;
  // The size field says 50 and the bytes are cut to 50, so the record agrees with itself but is
  // shorter than its fixed fields.
  const std::string tail50 = stored_record(short50).substr(0, 50);
  struct Case {
    std::string body;
    std::size_t messages;
    std::string error;
  };
  // The position counts from the start of the body. The store time takes bytes 56 to 63 of a
  // record with IPv4 hosts, so 50 bytes cannot hold it. The error also drops the good record
  // before it, hence 0 messages.
  const std::vector<Case> cases{
      {"", 0, ""},
      {"\0\0\0\x08", 0, ""},
      {rec + stored_record(big), 1, ""},             // the last record says it runs past the body
      {rec + std::string(8, '\0'), 1, ""},           // size 0 ends the run
      {rec + std::string("\0\0\0\x02xxxx", 8), 1, ""},  // size under 4
      // A record of 50 bytes that ends with the body: its store time would lie past it.
      {rec + tail50, 0, "Unexpected end of data at pos " + std::to_string(rec.size() + 56)},
      // A record too short for its own fields no longer reads its neighbour's bytes.
      {tail50 + rec, 0, "Unexpected end of data at pos 56"},
  };
  for (const auto& c : cases) {
    auto r = decode_rocketmq_messages(c.body);
    // An empty error text marks a case that must decode.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), c.messages);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
  }
  StoredRecord lying = one;
  // The fixed fields of a record with IPv4 hosts end at byte 88, where the body starts, so that is
  // where a body of 1,000,000 bytes is found not to fit.
  lying.body_length = 1'000'000;
  auto r = decode_rocketmq_messages(stored_record(lying));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unexpected end of data at pos 88");
}

// compressBound gives the worst-case size for the buffer, and compress writes the real size back
// into n, to which the string is then cut.
std::string zlib_of(const std::string& s) {
  uLongf n = compressBound(s.size());
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()), s.size());
  out.resize(n);
  return out;
}

// Writes the LZ4 frame format, with its own header, not a bare block; the null preferences select
// the defaults.
std::string lz4_of(const std::string& s) {
  std::string out(LZ4F_compressFrameBound(s.size(), nullptr), '\0');
  out.resize(LZ4F_compressFrame(out.data(), out.size(), s.data(), s.size(), nullptr));
  return out;
}

std::string zstd_of(const std::string& s) {
  std::string out(ZSTD_compressBound(s.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), s.data(), s.size(), 3));
  return out;
}

TEST_F(StoredMessages, SystemFlagHostsFormatsAndCompression) {
  const std::string text(5000, 'a');
  struct Case {
    std::uint32_t sys_flag;
    std::uint32_t magic;
    std::string stored;
    std::string body;
  };
  // Bit 0x1 marks a compressed body and the bits from 8 up name the method: 0 and 3 zlib, 1 LZ4, 2
  // Zstandard. 0x10 and 0x20 mark the two host fields as IPv6, 12 bytes longer each, so a reader
  // that ignored them would find the topic and tags in the wrong place.
  const std::vector<Case> cases{
      {0x1, 0xDAA320A7, zlib_of(text), text},
      {0x1 | (3u << 8), 0xDAA320A7, zlib_of(text), text},
      {0x1 | (1u << 8), 0xDAA320A7, lz4_of(text), text},
      {0x1 | (2u << 8), 0xDAA320A7, zstd_of(text), text},
      {0x1 | (5u << 8), 0xDAA320A7, "raw", "raw"},               // unknown type: the stored bytes
      {0x1, 0xDAA320A7, "not zlib", "not zlib"},                 // damaged: the stored bytes
      {0x1 | 0x10 | 0x20, 0xDAA320AB, zlib_of("v6"), "v6"},
      {0x30, 0xDAA320AB, "plain", "plain"},
  };
  for (const auto& c : cases) {
    StoredRecord r;
    r.sys_flag = c.sys_flag;
    r.magic = c.magic;
    r.body = c.stored;
    const bool wide = c.magic == 0xDAA320AB;
    // 300 characters do not fit a one-byte length, so this topic needs the wider length that goes
    // with the second magic.
    r.topic = wide ? std::string(300, 't') : "T";
    r.properties = std::string("TAGS\x01z", 6);
    r.queue_offset = 9;
    auto m = decode_rocketmq_messages(stored_record(r));
    ASSERT_TRUE(m) << m.error();
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ((*m)[0].body, c.body) << c.sys_flag;
    EXPECT_EQ((*m)[0].topic, r.topic);
    EXPECT_EQ((*m)[0].tags, "z");
    EXPECT_EQ((*m)[0].queue_offset, 9);
  }
  // A body that inflates past the cap shows its stored bytes.
  StoredRecord bomb;
  // 3 << 20 is 3,145,728 bytes once inflated, above the limit of 1 << 20 = 1,048,576 passed below.
  // The stored bytes are binary, so they are compared after the lossy conversion to UTF-8.
  bomb.sys_flag = 0x1 | (2u << 8);
  bomb.body = zstd_of(std::string(3 << 20, 'b'));
  auto m = decode_rocketmq_messages(stored_record(bomb), InflateLimits{1 << 20, 64u << 20});
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0].body, text::to_utf8_lossy(bomb.body));
}

TEST_F(StoredMessages, ABatchWritesTheTextItsRecordsWould) {
  set_zone("Asia/Shanghai");
  StoredRecord a;
  a.queue_id = 3;
  a.queue_offset = 70;
  a.born = 1'700'000'000'000;
  a.stored = 1'700'000'000'123;
  // Mixes a byte that is never valid UTF-8, a three-byte sequence cut after two bytes, characters
  // JSON must escape, and a complete euro sign. The batch has to treat each as the message decoder
  // and JSON writer do together.
  a.body = "bad \xff\xe2\x82 quote \" slash \\ ctl \x01 ok \xe2\x82\xac";
  a.topic = "Topic\xc3";
  a.properties = "TAGS\x01T\xffg\x02KEYS\x01\x02junk\x02TAGS\x01TagB\x02KEYS\x01k\xe2";
  StoredRecord b;
  b.queue_offset = 71;
  b.body_length = -1;
  b.properties = "TAGS\x01x\x02TAGS\x01";  // a later empty value is none
  b.born = 5;
  b.stored = 1'700'000'000'999;
  StoredRecord c;
  c.sys_flag = 0x1 | 0x10 | 0x20;
  c.magic = 0xDAA320AB;
  c.topic = std::string(300, 't');
  c.body = zlib_of(std::string(3000, 'z') + "\xff");
  c.born = 1'690'000'000'000;
  const std::string first = stored_record(a) + stored_record(b);
  const std::string second = stored_record(c);
  // Takes two bodies in separate calls, so the JSON must join them into one array of three records
  // in the order they were added.
  wire::rocketmq::RocketMQMessageBatch batch;
  ASSERT_TRUE(batch.add(first));
  ASSERT_TRUE(batch.add(second));
  EXPECT_EQ(batch.size(), 3u);
  auto records = decode_rocketmq_messages(first);
  auto more = decode_rocketmq_messages(second);
  ASSERT_TRUE(records && more);
  records->insert(records->end(), more->begin(), more->end());
  EXPECT_EQ(vn::json::to_text(batch), vn::json::to_text(*records));
  EXPECT_EQ(batch.messages(), *records);
  // Times of one second share its text; each keeps its own milliseconds.
  EXPECT_EQ((*records)[0].store_timestamp, "2023-11-15 06:13:20.123");
  EXPECT_EQ((*records)[1].born_timestamp, format_epoch_millis_local(5));
  EXPECT_EQ((*records)[1].store_timestamp, "2023-11-15 06:13:20.999");

  // A body the decoder refuses is refused with its text, and nothing of it is kept.
  StoredRecord short50 = a;
  // Taken from a, so the batch could have kept some of its fields before the error; the size and
  // text compared below show that it did not.
  short50.total_size = 50;
  auto refused = batch.add(stored_record(short50).substr(0, 50));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Unexpected end of data at pos 56");
  EXPECT_EQ(batch.size(), 3u);
  EXPECT_EQ(vn::json::to_text(batch), vn::json::to_text(*records));
}

TEST_F(StoredMessages, LocalTimes) {
  set_zone("Asia/Shanghai");
  EXPECT_EQ(format_epoch_millis_local(1'700'000'000'000), "2023-11-15 06:13:20");
  EXPECT_EQ(format_epoch_millis_local(1'700'000'000'123), "2023-11-15 06:13:20.123");
  set_zone("Europe/Berlin");
  // 1,690,000,000 seconds is 04:26:40 UTC, shown two hours later in July. The November time below
  // is 22:13:20 UTC and gets one hour.
  EXPECT_EQ(format_epoch_millis_local(1'690'000'000'000), "2023-07-22 06:26:40");  // summer time
  EXPECT_EQ(format_epoch_millis_local(1'700'000'000'000), "2023-11-14 23:13:20");
  set_zone("UTC");
  // Zero and negative times give an empty text. Years above 9999 are written with a plus sign, and
  // times too far ahead give an empty text again.
  EXPECT_EQ(format_epoch_millis_local(0), "");
  EXPECT_EQ(format_epoch_millis_local(-1), "");
  EXPECT_EQ(format_epoch_millis_local(253'402'300'800'000), "+10000-01-01 00:00:00");
  EXPECT_EQ(format_epoch_millis_local(8'000'000'000'000'000).substr(0, 7), "+255479");
  EXPECT_EQ(format_epoch_millis_local(9'000'000'000'000'000), "");  // past the year 262142
  EXPECT_EQ(format_epoch_millis_local(185'480'451'503'999'999), "");
  EXPECT_EQ(format_epoch_millis_local(185'480'451'504'000'000), "");
  EXPECT_EQ(format_epoch_millis_local(INT64_MAX), "");
}

}  // namespace
}  // namespace vn::wire::rocketmq
