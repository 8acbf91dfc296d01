/*
 * Runs metadata search and suggestions against a local test database and checks hits, order,
 * scores, reply text, log lines and errors. Rows are put in through the fixture's helpers, then a
 * coroutine is run to its end and its result unwrapped. Searches made through the fixture's own
 * helper see a fixed clock, so ages and remaining lifetimes are exact numbers. Some work goes on
 * after a search has answered, so those tests poll the log before they count rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixture.h"
#include "json/record.h"
#include "log/log.h"
#include "runtime/blocking.h"
#include "runtime/race.h"
#include "search/metadata_search.h"
#include "search/object_copy.h"
#include "text/time.h"

namespace vn::search::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// The one instant that the row ages below and the search clock are measured from; moving it alone
// changes no expected lifetime, since both sides move together.
constexpr const char* kNow = "2026-03-01T12:00:00+00:00";

class Search : public LocalDatabase {
 protected:
  Clock::time_point now_ = *text::parse_rfc3339(kNow);
  // Formats a sync time the given number of seconds before the fixed clock, so `ago(5)` is
  // 11:59:55 on the same day. A key's age in a search is then exactly that number, however slowly
  // the test runs.
  std::string ago(int seconds) { return text::rfc3339_utc(now_ - std::chrono::seconds(seconds)); }

  // Hands the search a clock that returns the fixed time instead of the system's. Failures are not
  // expected here; tests that want an error call `run_metadata_search` directly and look at the
  // result.
  records::MetadataSearchPage search(const std::string& query, std::optional<records::SearchFilters> f = {}) {
    return take(run(run_metadata_search(&state_, query, std::move(f), [this] { return now_; })));
  }
  // Keeps the page's order, so a comparison with this list checks ranking as well as membership.
  std::vector<std::string> names(const records::MetadataSearchPage& page) {
    std::vector<std::string> out;
    for (const auto& r : page.results) out.push_back(r.name);
    return out;
  }
  // Polls for a line written by background work: up to 500 rounds of 10 ms, about 5 seconds,
  // ending as soon as the text appears. The last check looks once more and names the missing text
  // on failure.
  void wait_for_log(log::ScopedCapture& capture, const std::string& text) {
    for (int i = 0; i < 500 && !capture.sink().contains(text); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(capture.sink().contains(text)) << text;
  }
  // mysql source "m" (version 8.0, environment env-prod) with three tables, redis source "r"
  // (no version, no environment) with two keys.
  void fill() {
    source("m", "mysql", "8.0", "env-prod");
    source("r", "redis");
    object("o1", "m", "orders", "table", "shop.orders");
    object("o2", "m", "order_items", "table", "shop.order_items");
    object("o3", "m", "v_orders", "view", "shop.v_orders");
    // The third argument is the Redis database number, which comes back as the hit's path: 3 gives
    // "DB3". A lifetime of -1 means the key has no expiry, so its age does not matter.
    key("k1", "r", 3, "order:42", -1, ago(5));
    key("k2", "r", 0, "orders", -1, ago(5));
  }
};

TEST_F(Search, ObjectTypesDecideWhichSearchesRun) {
  fill();
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    List types;
    std::vector<std::string> names;
    bool object_log;
  };
  // No type list and an empty list both mean every type. With "redis_key" alone the object query
  // must not run at all, which the last column checks through its log line. "v_orders" ranks last
  // because its match is not at the start of the name.
  const Case cases[] = {
      {std::nullopt, {"orders", "orders", "order:42", "order_items", "v_orders"}, true},
      {std::vector<std::string>{}, {"orders", "orders", "order:42", "order_items", "v_orders"}, true},
      {std::vector<std::string>{"redis_key"}, {"orders", "order:42"}, false},
      {std::vector<std::string>{"table"}, {"orders", "order_items"}, true},
      {std::vector<std::string>{"view", "redis_key"}, {"orders", "order:42", "v_orders"}, true},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    log::ScopedCapture capture(log::Level::info);
    records::SearchFilters f;
    f.object_types = c.types;
    auto page = search("order", f);
    EXPECT_EQ(names(page), c.names);
    EXPECT_EQ(capture.sink().contains("[Search] metadata_objects query returned"), c.object_log);
    EXPECT_TRUE(capture.sink().contains("[Search] query='order', exact_match=false"));
  }
  // The version filter asks for 5.7 while the source is 8.0, and the three objects are still
  // found; the type filter alone drops the two keys.
  records::SearchFilters mysql_only;
  mysql_only.datasource_types = std::vector<std::string>{"mysql"};
  mysql_only.versions = std::vector<std::string>{"5.7"};  // no effect
  EXPECT_EQ(names(search("order", mysql_only)),
            (std::vector<std::string>{"orders", "order_items", "v_orders"}));
  records::SearchFilters by_id;
  by_id.datasource_ids = std::vector<std::string>{"r"};
  EXPECT_EQ(names(search("order", by_id)), (std::vector<std::string>{"orders", "order:42"}));
}

TEST_F(Search, HitsCarryTheirSourceAndTheExactReplyBytes) {
  fill();
  log::ScopedCapture capture(log::Level::info);
  // Blanks around the query are removed, the ideographic space U+3000 among them, and case is
  // ignored. "orders" is then found in o1, k2 and "v_orders", but not in "order_items" or
  // "order:42", which makes 3.
  auto page = search("  ORDERS\u3000");
  ASSERT_EQ(page.count, 3u);
  // The whole text is compared, so field order, explicit nulls and the "100.0" form of the score
  // are fixed too. A change in any of them breaks this check even if the values are equal as JSON.
  EXPECT_EQ(vn::json::to_text(page.results[0]),
            R"({"id":"o1","name":"orders","type":"table","datasourceId":"m","datasourceType":"mysql",)"
            R"("datasourceName":"name-m","datasourceVersion":"8.0","datasourceEnvironmentId":"env-prod",)"
            R"("datasourceEnvironmentName":"生产环境","datasourceEnvironmentColor":"#ef4444",)"
            R"("path":"shop.orders","metadata":null,"score":100.0})");
  // A source without an environment gives null for the three environment fields, but a missing
  // version gives an empty string. The lifetime details sit inside `metadata`, which is null for
  // the table above.
  EXPECT_EQ(vn::json::to_text(page.results[1]),
            R"({"id":"k2","name":"orders","type":"redis_key","datasourceId":"r","datasourceType":"redis",)"
            R"("datasourceName":"name-r","datasourceVersion":"","datasourceEnvironmentId":null,)"
            R"("datasourceEnvironmentName":null,"datasourceEnvironmentColor":null,"path":"DB0",)"
            R"("metadata":{"db_index":0,"key_type":"string","synced_at":")" +
                ago(5) + R"(","ttl":-1,"ttl_remaining":-1},"score":100.0})");
  EXPECT_EQ(page.results[2].name, "v_orders");
  EXPECT_TRUE(capture.sink().contains("[Search] query='ORDERS', exact_match=false"));
  EXPECT_TRUE(capture.sink().contains("[Search] total results: 3 (metadata_objects=2, redis_keys=1)"));

  records::SearchFilters exact;
  exact.exact_match = true;
  EXPECT_TRUE(search("ORDERS", exact).results.empty()) << "exact mode is case-sensitive";
  // Exact mode also compares the path. This hit's name is "orders", so it matches by path alone
  // and scores 60 instead of the 100 of an exact name.
  auto by_path = search("shop.orders", exact);
  ASSERT_EQ(by_path.count, 1u);
  EXPECT_EQ(by_path.results[0].score->value, 60.0f);
  EXPECT_EQ(names(search("r_i", {})), (std::vector<std::string>{"order_items"})) << "_ is one character";
  // A query of blanks is an empty page and not an error.
  EXPECT_EQ(search(" \t ").count, 0u);
}

TEST_F(Search, OnlyTheLastCompleteBatchOfASourceShows) {
  // Source "m" names "b2" as its complete batch, so rows of the older "b1" and of the newer,
  // unfinished "b3" stay hidden. Source "n" names none, and its rows show whatever batch they
  // carry.
  source("m", "mysql", {}, {}, "b2");
  source("n", "mysql");
  object("old", "m", "t_old", "table", "db.t_old", "b1");
  object("cur", "m", "t_cur", "table", "db.t_cur", "b2");
  object("new", "m", "t_cur", "table", "db.t_cur", "b3");
  object("n1", "n", "t_n", "table", "db.t_n", "x");
  object("n2", "n", "t_n2", "table", "db.t_n2");
  auto page = search("t_");
  // Shorter names come first here, as the query covers more of them: 2 of 3 characters in "t_n", 2
  // of 4 in "t_n2", 2 of 5 in "t_cur".
  EXPECT_EQ(names(page), (std::vector<std::string>{"t_n", "t_n2", "t_cur"}));
  // Both "b2" and "b3" hold a row named "t_cur", so the id is needed to tell which one was
  // returned.
  EXPECT_EQ(page.results[2].id, "cur");
  auto suggested = take(run(search_suggestions(&state_, "t_", 20)));
  EXPECT_EQ(suggested.suggestions.size(), 3u);
}

// While the first copy is being made, searches wait for it without holding a database thread:
// other local calls go on, a search's stop ends its wait, and once the making ends the waiting
// searches answer.
TEST_F(Search, AFirstCopyBeingMadeIsWaitedForOffTheDatabaseThreads) {
  fill();
  // Takes the making of the copy for this test, and the returned handle keeps it held after the
  // connection has gone back to the pool. Until the handle is dropped, searches find the copy
  // unfinished.
  auto held = pool_->with_connection(
      [](database::Connection& c) -> Result<std::shared_ptr<void>> { return hold_object_copy_making(c); });
  std::shared_ptr<void> hold = take(std::move(held));
  std::vector<std::future<Result<records::MetadataSearchPage>>> searches;
  // Started together and left unfinished. If each waiting search kept a database thread, these
  // eight could use them up and the plain call below would be stuck.
  for (int i = 0; i < 8; ++i) {
    searches.push_back(asio::co_spawn(rt_.executor(), run_metadata_search(&state_, "order", std::nullopt, {}),
                                      asio::use_future));
  }
  auto other = asio::co_spawn(rt_.executor(), runtime::run_blocking_database([] { return 7; }), asio::use_future);
  // Only reached on a failure (the call waits behind the searches): the hold is let go after it.
  const bool other_ran = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(other_ran) << "a database call waited behind the searches";
  // This search can end only through its 50 ms deadline, as the copy is still held. It shows that
  // the wait can be stopped.
  auto stopped = run(runtime::with_deadline(run_metadata_search(&state_, "order", std::nullopt, {}),
                                            std::chrono::milliseconds(50)));
  EXPECT_FALSE(stopped.has_value()) << "the search's stop ended its wait";
  // Must come before the futures are read: `get()` blocks, and the searches cannot finish while
  // the handle is held.
  hold.reset();
  for (auto& f : searches) EXPECT_EQ(take(f.get()).results.size(), 5u);
  if (other_ran) {
    EXPECT_EQ(other.get(), 7);
  }
}

TEST_F(Search, PagesAndTheirCuts) {
  source("m", "mysql");
  // The number is padded to three digits so that text order equals number order; the delete below
  // relies on that.
  for (int i = 0; i < 150; ++i)
    object(fmt::format("o{:03}", i), "m", fmt::format("t{:03}", i), "table", "db");
  auto page = search("t");
  EXPECT_EQ(page.count, 100u);
  EXPECT_TRUE(page.has_more);
  EXPECT_EQ(page.limit, 100u);
  // Leaves t000 to t099, exactly 100 rows. The page is as full as before but `has_more` must be
  // false, so a full page alone is no sign of further rows.
  exec("DELETE FROM metadata_objects WHERE name >= 't100'");
  page = search("t");
  EXPECT_EQ(page.count, 100u);
  EXPECT_FALSE(page.has_more);
}

TEST_F(Search, ExpiredKeysAreLeftOutAndDeletedInTheBackground) {
  source("r", "redis");
  struct Case {
    const char* name;
    std::int64_t ttl;
    std::string synced_at;
    std::optional<json> remaining;  // none: expired
  };
  // Remaining time is the lifetime minus the age: 10 - 11 is below zero and expired, 10 - 9 leaves
  // 1, and a sync time 5 seconds ahead gives 15. A lifetime of -1 is passed on, and -2 is listed
  // with null. A sync time without a zone leaves the lifetime at 10. A lifetime of 0 has expired
  // at age 0, but with a sync time one second ahead the key is listed with null.
  const Case cases[] = {
      {"k-expired", 10, ago(11), std::nullopt},
      {"k-left-1", 10, ago(9), json(1)},
      {"k-persist", -1, ago(100000), json(-1)},
      {"k-gone", -2, ago(100000), json(nullptr)},
      {"k-no-zone", 10, "2020-01-01 00:00:00", json(10)},
      {"k-zero", 0, ago(0), std::nullopt},
      {"k-zero-ahead", 0, text::rfc3339_utc(now_ + std::chrono::seconds(1)), json(nullptr)},
      {"k-ahead", 10, text::rfc3339_utc(now_ + std::chrono::seconds(5)), json(15)},
  };
  // The name also serves as the id, which lets the counts below pick rows by it.
  for (const auto& c : cases) key(c.name, "r", 0, c.name, c.ttl, c.synced_at);
  log::ScopedCapture capture(log::Level::info);
  auto page = search("k-");
  for (const auto& c : cases) {
    auto hit = std::find_if(page.results.begin(), page.results.end(),
                            [&](const auto& r) { return r.name == c.name; });
    EXPECT_EQ(hit != page.results.end(), c.remaining.has_value()) << c.name;
    if (hit != page.results.end()) {
      EXPECT_EQ(hit->metadata["ttl_remaining"], *c.remaining) << c.name;
    }
  }
  // The search answers before its expired keys are deleted, so the rows may be counted only after
  // this line has been logged. Eight keys less "k-expired" and "k-zero" leave 6.
  wait_for_log(capture, "[Search] Cleaned up 2 expired Redis keys");
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE id IN ('k-expired', 'k-zero')"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 6);
  auto suggested = take(run(search_suggestions(&state_, "k-", 20)));
  EXPECT_EQ(suggested.suggestions.size(), 5u) << "suggestions never look at expiry";
}

TEST_F(Search, DeletionKeepsAKeyCachedAgainSinceTheSearch) {
  source("r", "redis");
  // Each entry pairs an id with the sync time seen when the key was judged expired. Deletion
  // compares both, so a row synced again in between no longer matches.
  std::vector<ExpiredKey> expired;
  for (int i = 0; i < 150; ++i) {
    const std::string id = fmt::format("k{}", i);
    key(id, "r", 0, id, 1, ago(10));
    expired.push_back({id, ago(10)});
  }
  // Plays the part of a sync that refreshes k7 after the list was made. Its stored time is now 10
  // seconds later than the one in the list.
  exec("UPDATE redis_keys SET synced_at = ? WHERE id = 'k7'", {ago(0)});
  log::ScopedCapture capture(log::Level::info);
  run(delete_expired_redis_keys(expired, *pool_));
  // The deletion is awaited here, so the line is already there and needs no polling. Its number is
  // the length of the list, 150, although k7 stays and 149 rows go.
  EXPECT_TRUE(capture.sink().contains("[Search] Cleaned up 150 expired Redis keys"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM redis_keys WHERE id = 'k7'"), 1);
}

TEST_F(Search, Suggestions) {
  fill();
  object("o4", "m", "abc", "table", "x");
  struct Case {
    const char* query;
    std::optional<std::uint64_t> limit;
    std::size_t count;
  };
  // "  a  " trims to one character, which is too short, even though "abc" would match. A limit of
  // 0 is raised to 1, and a missing limit leaves room for the five hits. In "a_c" the underscore
  // stands for the b of "abc".
  const Case cases[] = {
      {"  a  ", 20, 0}, {"order", std::nullopt, 5}, {"order", 0, 1}, {"order", 50, 5}, {"a_c", 20, 1}};
  for (const auto& c : cases)
    EXPECT_EQ(take(run(search_suggestions(&state_, c.query, c.limit))).suggestions.size(), c.count)
        << c.query;
  // The scores fit 80 + 15 * query length / name length for a match at the start: 80 + 15 * 5 / 6
  // = 92.5 and 80 + 15 * 5 / 8 = 89.375. On the tie the table comes before the key, and the limit
  // of 3 cuts off the rest.
  EXPECT_EQ(
      vn::json::to_text(take(run(search_suggestions(&state_, "order", 3)))),
      R"({"suggestions":[{"name":"orders","type":"table","datasourceName":"name-m","datasourceType":"mysql",)"
      R"("path":"shop.orders","score":92.5},{"name":"orders","type":"redis_key","datasourceName":"name-r",)"
      R"("datasourceType":"redis","path":"DB0","score":92.5},{"name":"order:42","type":"redis_key",)"
      R"("datasourceName":"name-r","datasourceType":"redis","path":"DB3","score":89.375}]})");
  // A state whose database was never set up. Queries too short to search are answered empty before
  // the database is looked at; longer ones report the error.
  database::DatabaseState never;
  EXPECT_TRUE(take(run(search_suggestions(&never, " a ", {}))).suggestions.empty());
  EXPECT_EQ(run(search_suggestions(&never, "ab", {})).error(), "Database not initialized");
  EXPECT_EQ(take(run(run_metadata_search(&never, "  ", {}))).count, 0u);
  EXPECT_EQ(run(run_metadata_search(&never, "ab", {})).error(), "Database not initialized");
}

// Wildcards alone match every row; a NUL in the query is a character of the pattern, as it is
// in the cached names. Source "m" answers from the in-memory copy, source "n" (no complete
// batch) from the statement; the keys from the statement first, from their copy after.
TEST_F(Search, WildcardAndNulQueries) {
  using namespace std::string_literals;
  source("m", "mysql", {}, {}, "b1"s);
  source("n", "mysql");
  source("r", "redis");
  object("m1", "m", "db1", "table", "shop.db1", "b1"s);
  // The `s` suffix keeps the characters after the NUL; a plain literal turned into a string would
  // stop at "db1".
  object("m2", "m", "db1\0zzz"s, "table", "shop.x", "b1"s);
  object("m3", "m", "pre\0db1"s, "table", "shop.y", "b1"s);
  object("m4", "m", "other", "table", "z", "b1"s);
  object("n1", "n", "db1", "table", "n.db1");
  object("n2", "n", "DB1\0ZZZ"s, "table", "n.x");
  key("k1", "r", 0, "db1", -1, ago(5));
  key("k2", "r", 0, "db1\0zzz:k"s, -1, ago(5));
  key("k3", "r", 0, "k", -1, ago(5));
  const std::vector<std::string> all = {"k1", "k2", "k3", "m1", "m2", "m3", "m4", "n1", "n2"};
  struct Case {
    std::string query;
    std::vector<std::string> found;  // ids, sorted
    bool suggested;                  // one byte: no suggestions at all
  };
  // "__" needs two characters, so k3, named "k", drops out; its path "DB0" is not matched. "DB1\0"
  // finds n2 and the lower-case rows alike. "\0db" needs the NUL before the letters, which only
  // "pre\0db1" has.
  const Case cases[] = {
      {"%", all, false},
      {"_", all, false},
      {"%%", all, true},
      {"%_", all, true},
      {"__", {"k1", "k2", "m1", "m2", "m3", "m4", "n1", "n2"}, true},
      {"db1\0zzz"s, {"k2", "m2", "n2"}, true},
      {"DB1\0"s, {"k2", "m2", "n2"}, true},
      {"\0zzz"s, {"k2", "m2", "n2"}, true},
      {"db1", {"k1", "k2", "m1", "m2", "m3", "n1", "n2"}, true},
      {"\0"s, {"k2", "m2", "m3", "n2"}, false},
      {"\0db"s, {"m3"}, true},
  };
  // Both passes must give the same answers, as the keys come from a different place in the second
  // one.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      const std::string what = fmt::format("query '{}' pass {}", c.query, pass);
      auto page = search(c.query);
      std::vector<std::string> ids;
      std::vector<std::string> hits;
      for (const auto& r : page.results) {
        // Suggestions carry no id, so the two answers are compared by name and path joined
        // together.
        ids.push_back(r.id);
        hits.push_back(r.name + "|" + r.path);
      }
      // The order of hits is not what this test checks; sorting lets the ids be compared with the
      // sorted lists above.
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.found) << what;
      EXPECT_EQ(page.count, c.found.size()) << what;
      std::vector<std::string> suggested;
      for (const auto& e : take(run(search_suggestions(&state_, c.query, 20))).suggestions)
        suggested.push_back(e.name + "|" + e.path);
      std::sort(hits.begin(), hits.end());
      std::sort(suggested.begin(), suggested.end());
      EXPECT_EQ(suggested, c.suggested ? hits : std::vector<std::string>{}) << what;
    }
  }
}

TEST_F(Search, FailuresGiveNoPartialAnswer) {
  fill();
  // The object half still works at this point, yet the whole answer must be an error and not the
  // objects alone.
  exec("ALTER TABLE redis_keys RENAME TO rk_gone");
  // `rfind` with position 0 finds a match only at the very start, so a result of 0 means the
  // message begins with this text.
  EXPECT_EQ(
      run(search_suggestions(&state_, "order", {})).error().rfind("Redis suggestion search failed: ", 0), 0u);
  EXPECT_EQ(run(run_metadata_search(&state_, "order", {})).error().rfind("Redis key search failed: ", 0), 0u);
  // With both tables gone the object error is the one reported, ahead of the key error.
  exec("ALTER TABLE metadata_objects RENAME TO mo_gone");
  EXPECT_EQ(run(search_suggestions(&state_, "order", {})).error().rfind("Suggestion search failed: ", 0), 0u);
  EXPECT_EQ(run(run_metadata_search(&state_, "order", {})).error().rfind("Search failed: ", 0), 0u);
}

TEST_F(Search, HugeAndOddQueries) {
  fill();
  // A pattern of 1,048,576 characters is more than SQLite accepts for LIKE. Its own message has to
  // arrive behind the search prefix.
  auto huge = run(run_metadata_search(&state_, std::string(1 << 20, 'x'), {}));
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(),
            "Search failed: error returned from database: (code: 1) LIKE or GLOB pattern too complex");
  EXPECT_EQ(search("%%").count, 5u);
  records::SearchFilters many;
  // Whether 300,000 ids are accepted is left open; if they are refused, the error must still carry
  // the usual prefix.
  many.datasource_ids = std::vector<std::string>(300000, "m");
  auto big = run(run_metadata_search(&state_, "order", many));
  if (!big) {
    EXPECT_EQ(big.error().rfind("Search failed: ", 0), 0u);
  }
  // The length 6 is given so that the NUL and the "er" after it are kept. The path ends in a byte
  // that is not valid UTF-8, and the search must still answer with such a row stored.
  object("nul", "m", std::string("ord\0er", 6), "table", "p\xFF");
  EXPECT_GE(search("ord").count, 1u);
}

}  // namespace
}  // namespace vn::search::testing
