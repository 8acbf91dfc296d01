/*
 * Runs the Redis key commands against real servers and a scripted fake, and compares their values,
 * JSON and error texts. A test saves a source in the local database, seeds keys through a separate
 * raw connection where it needs them, and passes the source id with the settings from access() to
 * a command, which finds the server by that id. The tests that seed use databases 3, 4 and 5 and
 * flush them first, so leftovers do not disturb the counts. Failure tests also read back the
 * stored proxy mode and the registry of running scans, which show whether another route was taken
 * or a token was left behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "connect/error_kinds.h"
#include "json/record.h"
#include "kinds/redis/commands.h"
#include "query/cancellation.h"
#include "redis_fake.h"
#include "redis_fixture.h"

namespace vn::redis::testing {
namespace {

using vn::testing::RedisFake;

class RedisCommands : public RedisFixture {};

TEST_F(RedisCommands, EveryTypeAnswersAsItsReadSays) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  add_source("r", host, std::stoll(port));
  auto c = seed_connection(host, port, 3);
  // The explicit length keeps the leading NUL byte, at which a plain C string would end.
  const std::string bin("\x00\x41\xff", 3);
  // Stores eleven keys, the number the database size at the end of the test must give. Several
  // hold bytes that are not UTF-8, in a value, a list element, a hash field or the key name.
  seed(*c, {{"FLUSHDB"},
            {"SET", "s", "hello"},
            {"SET", "bin", bin},
            {"SET", "mixed", "\xc3\xa9\xff"},
            {"SET", "ttl", "x", "EX", "100"},
            {"RPUSH", "l", "x", "y", "x", std::string("\xff\xfe")},
            {"SADD", "set", "a"},
            {"ZADD", "z", "1", "m1", "2.5", "m2", "+inf", "top"},
            {"HSET", "h", "a", "1", "b", std::string("\xff")},
            {"HSET", "esc", "q\"\\", "tab\tnl\nctl\x01", std::string("\"\xff\\"), "v"},
            {"XADD", "st", "1-1", "f", "v", "g", "w"},
            {"SET", std::string("k\0\xff", 3), "nul"}});
  RedisAccess a = access();
  auto info = [&](const std::string& key, std::optional<std::uint16_t> db = 3) {
    return json::to_text(take(run(get_redis_key_info(a, "r", key, db))));
  };
  // A TTL of -1 is a key without expiry and -2 a key that does not exist, as Redis itself answers.
  // A string whose bytes are not UTF-8 is reported with the type hex.
  EXPECT_EQ(info("s"), R"({"key":"s","type":"string","ttl":-1})");
  EXPECT_EQ(info("bin"), R"({"key":"bin","type":"hex","ttl":-1})");
  EXPECT_EQ(info("l"), R"({"key":"l","type":"list","ttl":-1})");
  EXPECT_EQ(info("missing"), R"({"key":"missing","type":"none","ttl":-2})");
  EXPECT_EQ(info("s", std::nullopt), R"({"key":"s","type":"none","ttl":-2})") << "db absent reads database 0";
  // The server counts the TTL down from 100 after the seeding, so a range is checked and not a
  // number.
  auto ttl = take(run(get_redis_key_info(a, "r", "ttl", 3))).ttl;
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);

  struct ValueCase {
    std::string key, text;
  };
  // One invalid byte makes all non-ASCII bytes of a value print as escapes: in "mixed" the first
  // two bytes are a valid letter, yet they come out as \xc3\xa9. Quotes, backslashes, tabs and
  // newlines stay as they are. A stream or a missing key gives a text, not a failure.
  for (const ValueCase& v : std::vector<ValueCase>{{"s", "hello"},
                                                   {"bin", "\\x00A\\xff"},
                                                   {"mixed", "\\xc3\\xa9\\xff"},
                                                   {"h", "a: 1\nb: \\xff"},
                                                   {"z", "1: m1\n2.5: m2\ninf: top"},
                                                   {"l", "x\ny\nx\n\\xff\\xfe"},
                                                   {"set", "a"},
                                                   {"esc", "q\"\\: tab\tnl\nctl\x01\n\"\\xff\\: v"},
                                                   {"st", "Unsupported type: stream"},
                                                   {"missing", "Unsupported type: none"}}) {
    EXPECT_EQ(take(run(get_redis_key_value(a, "r", v.key, 3))), v.text) << v.key;
    // The JSON form must be the same text as a JSON string, so both calls are checked against one
    // expected value.
    EXPECT_EQ(take(run(get_redis_key_value_json(a, "r", v.key, 3))), json::to_text(v.text)) << v.key;
  }

  struct LengthCase {
    std::string key, type;
    std::uint64_t n;
  };
  // The type is the caller's word and decides how the length is read. It is matched by exact case,
  // so "LIST" gives 0 for a list of 4, and a missing key counts 0 as well.
  for (const LengthCase& l : std::vector<LengthCase>{{"s", "string", 5},
                                                     {"l", "list", 4},
                                                     {"set", "set", 1},
                                                     {"z", "zset", 3},
                                                     {"h", "hash", 2},
                                                     {"st", "stream", 1},
                                                     {"l", "LIST", 0},
                                                     {"l", "none", 0},
                                                     {"missing", "list", 0}}) {
    EXPECT_EQ(take(run(get_redis_key_length(a, "r", l.key, l.type, 3))), l.n) << l.key << " " << l.type;
  }
  // The same key is looked up without a database, which means database 0, and then in database 3
  // where it was seeded.
  EXPECT_FALSE(take(run(check_redis_key_exists(a, "r", "s", std::nullopt))));
  EXPECT_TRUE(take(run(check_redis_key_exists(a, "r", "s", 3))));

  // Negative positions count from the end, so -2 to -1 gives the last two elements. The one that
  // is not UTF-8 is written as (HEX) and its digits, unlike the escapes of the plain value.
  EXPECT_EQ(json::to_text(take(run(get_redis_list_range(a, "r", "l", -2, -1, 3)))), R"(["x","(HEX) fffe"])");
  EXPECT_EQ(json::to_text(take(run(get_redis_list_range(a, "r", "l", 5, 2, 3)))), "[]");
  EXPECT_EQ(json::to_text(take(run(get_redis_set_members(a, "r", "set", 0, 10, 3)))),
            R"({"cursor":0,"members":["a"],"has_more":false})");
  // JSON has no number for infinity, so the score of "top" becomes null.
  EXPECT_EQ(json::to_text(take(run(get_redis_zset_range(a, "r", "z", 0, -1, 3)))),
            R"([{"score":1.0,"member":"m1"},{"score":2.5,"member":"m2"},{"score":null,"member":"top"}])");
  EXPECT_EQ(
      json::to_text(take(run(get_redis_hash_fields(a, "r", "h", 0, 10, 3)))),
      R"({"cursor":0,"fields":[{"field":"a","value":"1"},{"field":"b","value":"(HEX) ff"}],"has_more":false})");
  EXPECT_EQ(json::to_text(take(run(get_redis_stream_entries(a, "r", "st", "-", 10, 3)))),
            R"([{"id":"1-1","fields":[{"field":"f","value":"v"},{"field":"g","value":"w"}]}])");
  EXPECT_EQ(take(run(get_redis_db_size(a, "r", 3))), 11u);
}

// An error text is the command's prefix, then the failing step's prefix, then the server's words.
// Where both prefixes read the same, as for the list range, the phrase stands twice.
TEST_F(RedisCommands, FailuresCarryTheirStepsTemplates) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  add_source("r", host, std::stoll(port));
  // 70000 is past 65535, the last port, and is answered as an invalid port number.
  add_source("big-port", host, 70000);
  add_source("pg", host, std::stoll(port), std::nullopt, 0, "postgresql");
  auto c = seed_connection(host, port, 4);
  seed(*c, {{"FLUSHDB"}, {"SET", "s", "x"}});
  RedisAccess a = access();
  const std::string wrongtype = "WRONGTYPE Operation against a key holding the wrong kind of value";
  EXPECT_EQ(run(get_redis_key_length(a, "r", "s", "list", 4)).error(),
            "Failed to get key length: Failed to get list length: " + wrongtype);
  EXPECT_EQ(run(get_redis_list_range(a, "r", "s", 0, -1, 4)).error(),
            "Failed to get list range: Failed to get list range: " + wrongtype);
  EXPECT_EQ(run(get_redis_zset_range(a, "r", "s", 0, -1, 4)).error(),
            "Failed to get zset range: Failed to get zset range: " + wrongtype);
  // Only the prefixes are compared: the key has the wrong type and the count is 0, and the server
  // chooses which of the two it names.
  auto count0 = run(get_redis_set_members(a, "r", "s", 0, 0, 4));
  EXPECT_EQ(count0.error().rfind("Failed to scan set: Failed to scan set: ", 0), 0u) << count0.error();
  // The database is selected while connecting, so an index the server lacks fails with the connect
  // prefix and not with the size prefix.
  EXPECT_EQ(run(get_redis_db_size(a, "r", 65535)).error(),
            "Failed to connect to Redis: Failed to connect to Redis: ERR DB index is out of range");
  // An unknown id and the id of a source of another type get the same answer.
  for (const char* id : {"nope", "pg"})
    EXPECT_EQ(run(get_redis_key_value(a, id, "s", 4)).error(), "Data source not found or not Redis type");
  EXPECT_EQ(run(get_redis_db_size(a, "big-port", 0)).error(), "端口号无效");
}

TEST_F(RedisCommands, ScanPagesAndSearchBoundsAsTheyAreAsked) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  add_source("r", host, std::stoll(port));
  auto c = seed_connection(host, port, 5);
  std::vector<Command> keys{{"FLUSHDB"}};
  for (int i = 0; i < 3000; ++i) keys.push_back({"SET", "user:" + std::to_string(i), "v"});
  keys.push_back({"SET", std::string("f\x80o", 3), "v"});
  seed(*c, std::move(keys));
  RedisAccess a = access();
  std::vector<std::string> seen;
  std::uint64_t cursor = 0;
  // A cursor of 0 both starts the iteration and marks its end, so the loop must test it after the
  // page. Each page must report has_more exactly when its cursor is not 0.
  do {
    auto page = take(run(scan_redis_keys(a, "r", "*", 5, cursor, 500)));
    EXPECT_EQ(page.has_more, page.cursor != 0);
    seen.insert(seen.end(), page.keys.begin(), page.keys.end());
    cursor = page.cursor;
  } while (cursor != 0);
  // SCAN may return a key more than once, so duplicates go before the count of 3000 numbered keys
  // and the one with the invalid byte.
  std::sort(seen.begin(), seen.end());
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen.size(), 3001u);
  EXPECT_TRUE(std::binary_search(seen.begin(), seen.end(), "f\\x80o"));
  EXPECT_EQ(query::query_cancellations().size(), 0u) << "every scan unregistered";

  // Ten of 3000 matches are asked for, so the limit ends this search. In the next one the limit of
  // 5000 is above the number of matches, which leaves the scan bound of 1 to end it.
  auto limited = take(run(search_redis_keys(a, "r", "user:*", 5, 10, 50000)));
  EXPECT_EQ(limited.keys.size(), 10u);
  EXPECT_TRUE(limited.has_more);
  // Stopped by maxScan before the iteration's end: more may match.
  auto stopped = take(run(search_redis_keys(a, "r", "user:*", 5, 5000, 1)));
  EXPECT_LT(stopped.keys.size(), 3000u);
  EXPECT_TRUE(stopped.has_more);
  // Here the iteration runs to its end without a match, so has_more must be false.
  auto none = take(run(search_redis_keys(a, "r", "nomatch*", 5, 500, 50000)));
  EXPECT_TRUE(none.keys.empty());
  EXPECT_FALSE(none.has_more);
  auto all = take(run(search_redis_keys(a, "r", "", 5, 500, 50000)));
  EXPECT_TRUE(all.keys.empty()) << "an empty pattern is sent as it is";
}

TEST_F(RedisCommands, PasswordsAndTheProxyFallback) {
  VN_REQUIRE_ENV(host, "VN_TEST_REDIS_HOST");
  VN_REQUIRE_ENV(port, "VN_TEST_REDIS_PORT");
  VN_REQUIRE_ENV(auth_port, "VN_TEST_REDIS_AUTH_PORT");
  VN_REQUIRE_ENV(password, "VN_TEST_REDIS_AUTH_PASSWORD");
  VN_REQUIRE_ENV(socks_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(socks_port, "VN_TEST_SOCKS5_PORT");
  VN_REQUIRE_ENV(socks_auth_port, "VN_TEST_SOCKS5_AUTH_PORT");
  RedisAccess a = access();
  add_source("auth", host, std::stoll(auth_port), password);
  // The wrong password contains the right one, so the search for the right one in the error text
  // below would find either.
  add_source("wrong", host, std::stoll(auth_port), "not-" + password, 1);
  EXPECT_EQ(take(run(check_redis_key_exists(a, "auth", "nothing", std::nullopt))), false);
  // A refused password means the server was reached, so the stored mode must stay at 1.
  auto refused = run(check_redis_key_exists(a, "wrong", "nothing", std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("WRONGPASS"), std::string::npos) << refused.error();
  EXPECT_EQ(refused.error().find(password), std::string::npos) << "the password enters no text";
  EXPECT_EQ(use_proxy_of("wrong"), 1) << "no second attempt after a refused password";

  // Mode on: through the proxy; a proxy that refuses us (wants a login) or is dead: direct, and
  // the mode that worked is stored.
  struct Route {
    std::string proxy;
    int stored;
  };
  // Port 1 stands for a proxy nobody listens on.
  const std::string dead = socks_host + ":1";
  for (const Route& r : {Route{socks_host + ":" + socks_port, 1},
                         Route{socks_host + ":" + socks_auth_port, 0}, Route{dead, 0}}) {
    // The proxy address is one setting for all sources, so it is set anew for each route, while
    // each route gets its own source to read the stored mode from.
    run(net::write_socks5_proxy_addr(r.proxy));
    const std::string id = "via-" + r.proxy;
    add_source(id, host, std::stoll(port), std::nullopt, 1);
    EXPECT_TRUE(run(get_redis_db_size(a, id, std::nullopt))) << r.proxy;
    EXPECT_EQ(use_proxy_of(id), r.stored) << r.proxy;
  }
  // Mode off and the server unreachable: through the proxy (which cannot reach it either).
  run(net::write_socks5_proxy_addr(socks_host + ":" + socks_port));
  add_source("gone", host, 1);
  auto gone = run(get_redis_key_info(a, "gone", "k", std::nullopt));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().rfind("Failed to connect to Redis: Failed to connect to Redis: ", 0), 0u)
      << gone.error();
  EXPECT_EQ(use_proxy_of("gone"), 0) << "stored only when the retry works";
}

// A server that takes only TLS drops a plain-text link at once, as a network would: its answer says
// TLS is not supported and never switches to the other route, with a password (AUTH in the connect)
// or without (the first command).
TEST_F(RedisCommands, ATlsOnlyServerIsSaidToBeUnsupportedAndNoOtherRouteIsTried) {
  VN_REQUIRE_ENV(socks_host, "VN_TEST_SOCKS5_HOST");
  VN_REQUIRE_ENV(socks_port, "VN_TEST_SOCKS5_PORT");
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/vn-redis-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
                         "/cert.pem -days 1 -subj /CN=localhost >/dev/null 2>&1")
                            .c_str()),
            0);
  // Port 0 turns the plain listener off, and the server's start replaces {port} with the free port
  // it picked. The self-signed certificate also serves as its own CA.
  OwnRedisServer server({"--port", "0", "--tls-port", "{port}", "--tls-cert-file", d + "/cert.pem",
                         "--tls-key-file", d + "/key.pem", "--tls-ca-cert-file", d + "/cert.pem",
                         "--tls-auth-clients", "no"});
  ASSERT_TRUE(server.accepting());
  // A working proxy is configured so that another route would be there to take; the mode still at
  // 0 below shows it was not stored.
  run(net::write_socks5_proxy_addr(socks_host + ":" + socks_port));
  add_source("tls-auth", "127.0.0.1", server.port(), std::string("pw"));
  add_source("tls", "127.0.0.1", server.port());
  RedisAccess a = access();
  EXPECT_EQ(run(get_redis_db_size(a, "tls-auth", std::nullopt)).error(),
            "Failed to connect to Redis: Failed to connect to Redis: " + std::string(kTlsOnly));
  EXPECT_EQ(run(get_redis_db_size(a, "tls", std::nullopt)).error(),
            "Failed to get database size: Failed to get database size: " + std::string(kTlsOnly));
  EXPECT_FALSE(connect::is_connection_error(kTlsOnly));
  EXPECT_EQ(use_proxy_of("tls-auth"), 0);
  server.stop();
  std::filesystem::remove_all(d);
}

TEST_F(RedisCommands, CancelAndDeadlineStopAScanThatGetsNoAnswer) {
  // Answers the connection's setup and nothing after it, so a command can end only by a cancel or
  // a time limit.
  RedisFake silent([](const std::vector<std::string>& c) {
    if (auto a = RedisFake::setup_answer(c)) return *a;
    return RedisFake::silent();
  });
  add_source("f", "127.0.0.1", silent.port());
  RedisAccess a = access();
  // Both limits are raised to 60 seconds so that the cancels below, and not a timeout, end the
  // scans.
  a.timeouts.reply = std::chrono::milliseconds(60'000);
  a.operation_deadline = std::chrono::milliseconds(60'000);
  // Waits up to 2.5 seconds, 500 rounds of 5 ms, for the scan to register. The cancel below goes
  // through the registered run, so it must be there first.
  auto wait_registered = [] {
    for (int i = 0; i < 500 && !query::query_cancellations().newest_run("f"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  auto scan = start(scan_redis_keys(a, "f", "*", std::nullopt, 0, 10));
  wait_registered();
  query::query_cancellations().newest_run("f")->cancel();
  EXPECT_EQ(scan.get().error(), "查询已取消");
  EXPECT_FALSE(query::query_cancellations().newest_run("f")) << "a later cancel finds nothing";

  auto search = start(search_redis_keys(a, "f", "*", std::nullopt, 500, 50000));
  wait_registered();
  // A second search replaces the first one's token; cancelling reaches the newer one.
  auto second = start(search_redis_keys(a, "f", "*", std::nullopt, 500, 50000));
  // Until the count is 2, the newest run is still the first search, and the cancel would hit the
  // wrong one.
  for (int i = 0; i < 500 && query::query_cancellations().run_count("f") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  query::query_cancellations().newest_run("f")->cancel();
  EXPECT_EQ(second.get().error(), "Failed to search keys: 查询已取消");
  // Both searches were registered side by side. The second has ended and left, so the newest run
  // is now the first search.
  query::query_cancellations().newest_run("f")->cancel();
  EXPECT_EQ(search.get().error(), "Failed to search keys: 查询已取消");

  // The message gives whole seconds, so a limit of 200 ms reads as 0s.
  a.operation_deadline = std::chrono::milliseconds(200);
  EXPECT_EQ(run(get_redis_db_size(a, "f", std::nullopt)).error(), "Redis operation timed out after 0s");
  EXPECT_EQ(run(scan_redis_keys(a, "f", "*", std::nullopt, 0, 10)).error(),
            "Redis operation timed out after 0s");
  EXPECT_EQ(query::query_cancellations().size(), 0u) << "the deadline removed the scan's token too";
}

}  // namespace
}  // namespace vn::redis::testing
