/*
 * Checks a Redis wire-protocol encoder and an incremental reply parser against literal byte
 * strings. Bytes go in through feed(), and next() answers on two levels: the outer value is false
 * on a protocol error, the inner one is false while a reply is still incomplete. A finished reply
 * is turned into a short text by show(), so that nested replies compare as plain strings. Later
 * tests cover several replies in one buffer, malformed input, the depth and line limits, and large
 * replies that arrive in pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kinds/redis/resp.h"

namespace vn::redis {
namespace {

// A compact picture of a reply for comparison: type letters, strings in quotes, children in [].
std::string show(ReplyView v) {
  switch (v.type()) {
    case ReplyType::status:
      return "+" + std::string(v.bytes());
    case ReplyType::error:
      return "-" + std::string(v.bytes());
    case ReplyType::integer:
      return ":" + std::to_string(v.integer());
    case ReplyType::bulk:
      return "'" + std::string(v.bytes()) + "'";
    case ReplyType::nil:
      return "nil";
    case ReplyType::boolean:
      return v.integer() ? "true" : "false";
    case ReplyType::double_text:
      return "," + std::string(v.bytes());
    case ReplyType::big_number:
      return "(" + std::string(v.bytes());
    default:
      break;
  }
  // Only a map gets its own prefix, so sets and arrays print alike: "~2" with 1 and 2 gives "[:1
  // :2]". A map's children come as one flat run of keys and values, which is why "%1" prints two
  // children.
  std::string out = v.type() == ReplyType::map ? "%[" : "[";
  bool first = true;
  for (ReplyView c : v.elements()) {
    if (!first) out += " ";
    first = false;
    out += show(c);
  }
  return out + "]";
}

TEST(RedisCommandEncoding, ArgumentsAreBulkStringsWithTheirBytes) {
  std::string out;
  encode_command({"SET", std::string("a\0b", 3), ""}, out);
  // The length 28 is given because the literal holds a zero byte, at which a plain C string would
  // end. It adds up as 4 for the count, 9 for SET, 9 for the three-byte argument and 6 for the
  // empty one.
  EXPECT_EQ(out, std::string("*3\r\n$3\r\nSET\r\n$3\r\na\0b\r\n$0\r\n\r\n", 28));
}

struct Case {
  std::string bytes;
  std::string shown;
};

TEST(RedisReplyReader, ReadsEveryTypeWholeAndCutAtEveryByte) {
  // The payloads try what a line-based parser would get wrong: "$5" carries CR LF inside its five
  // bytes, and another string holds a zero byte and 0xff. Three spellings of null must all give
  // nil, while a zero length gives an empty string or array.
  const std::vector<Case> cases = {
      {"+OK\r\n", "+OK"},
      {"-WRONGTYPE Operation against a key\r\n", "-WRONGTYPE Operation against a key"},
      {":-42\r\n", ":-42"},
      {"$5\r\nhe\r\nl\r\n", "'he\r\nl'"},
      {std::string("$3\r\n\0\xff\x01\r\n", 9), std::string("'\0\xff\x01'", 5)},
      {"$0\r\n\r\n", "''"},
      {"$-1\r\n", "nil"},
      {"*-1\r\n", "nil"},
      {"_\r\n", "nil"},
      {"*0\r\n", "[]"},
      {"*2\r\n$1\r\n0\r\n*2\r\n$1\r\na\r\n$-1\r\n", "['0' ['a' nil]]"},
      {"%1\r\n$9\r\ndatabases\r\n$2\r\n16\r\n", "%['databases' '16']"},
      {"~2\r\n:1\r\n:2\r\n", "[:1 :2]"},
      {"#t\r\n", "true"},
      {",1.5e3\r\n", ",1.5e3"},
      {"(12345678901234567890\r\n", "(12345678901234567890"},
      {"=8\r\ntxt:abcd\r\n", "'abcd'"},
      {"!3\r\nERR\r\n", "-ERR"},
  };
  for (const Case& c : cases) {
    // Both ends count: cut 0 feeds nothing first, and the last cut feeds the whole reply at once.
    // "+OK\r\n" has five bytes and so runs six times, each with a fresh reader.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      ReplyReader reader;
      reader.feed(std::string_view(c.bytes).substr(0, cut));
      auto first = reader.next();
      ASSERT_TRUE(first) << first.error();
      if (cut < c.bytes.size()) {
        // A cut reply is neither an error nor a value. The reader has to keep the first part,
        // because only the remaining bytes are fed next.
        ASSERT_FALSE(*first) << "cut " << cut << " of " << c.bytes;
        reader.feed(std::string_view(c.bytes).substr(cut));
        first = reader.next();
        ASSERT_TRUE(first) << first.error();
      }
      ASSERT_TRUE(*first) << c.bytes;
      EXPECT_EQ(show((*first)->root()), c.shown) << "cut " << cut;
      EXPECT_EQ(reader.buffered(), 0u);
    }
  }
}

TEST(RedisReplyReader, RepliesInOneBufferComeOutInOrder) {
  ReplyReader reader;
  reader.feed("+OK\r\n:1\r\n$1\r\nx");
  EXPECT_EQ(show((*reader.next())->root()), "+OK");
  EXPECT_EQ(show((*reader.next())->root()), ":1");
  // The third string has its one byte but not the closing CR LF, so it is not handed out yet. The
  // two bytes fed next complete it.
  EXPECT_FALSE(*reader.next());
  reader.feed("\r\n");
  EXPECT_EQ(show((*reader.next())->root()), "'x'");
}

TEST(RedisReplyReader, BytesThatAreNoReplyAreAProtocolError) {
  const std::vector<std::string> bad = {
      "HTTP/1.1 400 Bad Request\r\n",        // not speaking the protocol
      "$4611686018427387904\r\n",            // a 2^62-byte string
      "*4611686018427387904\r\n",            // as many elements
      ":12x\r\n",                            // no number
      "$3\r\nabcd\r\n",                      // string not ended where its length says
      "$-2\r\n",                             // negative length
      "#x\r\n",                              // no boolean
      std::string(80, '*').append("1\r\n"),  // header that is not a count
  };
  for (const std::string& b : bad) {
    ReplyReader reader;
    reader.feed(b);
    auto r = reader.next();
    ASSERT_FALSE(r) << b;
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message free.
    EXPECT_EQ(r.error().rfind("protocol error: ", 0), 0u) << r.error();
    EXPECT_FALSE(reader.next()) << "a failed reader stays failed";
  }
}

TEST(RedisReplyReader, EndlessNestingAndEndlessLinesStopAtTheirBounds) {
  ReaderLimits limits;
  limits.max_depth = 8;
  limits.max_line = 64;
  {
    ReplyReader reader(limits);
    std::string deep;
    // Nine headers against a depth of 8. No innermost element ever arrives, so the error must come
    // from the nesting itself and not from a finished reply.
    for (int i = 0; i < 9; ++i) deep += "*1\r\n";
    reader.feed(deep);
    auto r = reader.next();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("nested"), std::string::npos);
  }
  {
    ReplyReader reader(limits);
    // The line has 65 bytes against a limit of 64 and no CR LF. The reader must fail now, since
    // waiting for the line's end would let it grow without bound.
    reader.feed("+" + std::string(65, 'a'));
    auto r = reader.next();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("line too long"), std::string::npos);
  }
}

TEST(RedisReplyReader, AClaimedLengthAllocatesOnlyWhatCame) {
  ReplyReader reader;
  reader.feed("$536870912\r\nabc");  // 512 MiB announced, three bytes sent
  auto r = reader.next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Fifteen bytes came in, twelve of header and three of data, so a bound of 64 leaves some slack
  // but none for the announced size.
  EXPECT_LT(reader.buffered(), 64u);
}

TEST(RedisReplyReader, AMillionElementsKeepOneSmallNodeEach) {
  std::string bytes = "*1000000\r\n";
  for (int i = 0; i < 1000000; ++i) bytes += "$1\r\nx\r\n";
  ReplyReader reader;
  // In pieces as a socket delivers them: the reader resumes instead of starting over.
  for (std::size_t at = 0; at < bytes.size(); at += 65536) {
    // The whole reply is 10 + 7 * 1000000 = 7000010 bytes, which makes 107 pieces, the last one
    // shorter because substr stops at the end. The first piece ends one byte before an element
    // does, so resuming inside an element is covered too.
    reader.feed(std::string_view(bytes).substr(at, 65536));
    auto r = reader.next();
    ASSERT_TRUE(r);
    if (at + 65536 < bytes.size()) {
      ASSERT_FALSE(*r);
      continue;
    }
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->root().size(), 1000000u);
    EXPECT_EQ((*r)->root().elements().back().bytes(), "x");
    // The size on the wire counts the bytes of all the feeds, not just those of the piece that
    // completed the reply.
    EXPECT_EQ((*r)->wire_size(), bytes.size());
  }
}

}  // namespace
}  // namespace vn::redis
