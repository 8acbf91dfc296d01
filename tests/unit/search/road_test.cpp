/*
 * Compares two ways of answering a cached look-up, with the SQL statement as the reference for the
 * in-memory copy. compare() and compare_keys() run one CacheQuery both ways and match the hits as
 * ordered lines of text. The first two tests fill the tables with awkward names, sweep queries
 * over limits and filters, and then change rows to see that an outdated copy does not show
 * through. The last test looks up objects while another thread switches batches and rebuilds the
 * copy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"
#include "search/cache_lookup.h"
#include "search/object_copy.h"

namespace vn::search::testing {
namespace {

using namespace std::string_literals;

// The look-up through the in-memory copy answers what the statements answer: the same rows in
// the same order with the same cut, for hard texts, wildcards, filters and batches.
class Road : public LocalDatabase {
 protected:
  // Flattens hits to lines so that a mismatch prints readably and order counts. A failure becomes
  // one "error:" line, which shows its text in the comparison. The source name is included so that
  // the joined value is checked too.
  std::vector<std::string> ids(const Result<std::vector<ObjectHit>>& hits) {
    std::vector<std::string> out;
    if (!hits) return {"error: " + hits.error()};
    for (const auto& h : *hits) out.push_back(h.id + "|" + h.name + "|" + h.path + "|" + h.datasource_name);
    return out;
  }
  void compare(const CacheQuery& q, const std::string& what) {
    auto by_statement =
        pool_->with_connection([&](database::Connection& c) { return find_objects_by_statement(c, q); });
    auto by_copy = pool_->with_connection([&](database::Connection& c) { return lookup_objects(c, q); });
    EXPECT_EQ(ids(by_copy), ids(by_statement)) << what;
  }
  std::vector<std::string> key_ids(const Result<std::vector<KeyHit>>& hits) {
    std::vector<std::string> out;
    if (!hits) return {"error: " + hits.error()};
    for (const auto& h : *hits) out.push_back(h.id + "|" + h.key_name + "|" + std::to_string(h.ttl));
    return out;
  }
  // Twice: the first look-up after a change answers by the statement, the next by the copy.
  void compare_keys(const CacheQuery& q, const std::string& what) {
    // The reference is read once and serves both passes, as nothing writes between them.
    auto by_statement =
        pool_->with_connection([&](database::Connection& c) { return find_keys_by_statement(c, q); });
    for (int i = 0; i < 2; ++i) {
      auto by_copy = pool_->with_connection([&](database::Connection& c) { return lookup_keys(c, q); });
      EXPECT_EQ(key_ids(by_copy), key_ids(by_statement)) << what << " pass " << i;
    }
  }
};

TEST_F(Road, KeyCopyAnswersAsTheStatementAndSeesChanges) {
  source("r1", "redis");
  source("r2", "redis");
  source("m", "mysql");
  // Covers ASCII case pairs, LIKE wildcards as plain characters, non-ASCII letters, ill-formed
  // bytes, an embedded NUL, an empty name and a repeated name. The literal before "bin" is split
  // because the hex escape would otherwise swallow the b.
  const std::string names[] = {"order:1",
                               "Order:1",
                               "ORDER:2",
                               "user_session",
                               "userXsession",
                               "a%b",
                               "ÄÖÜ",
                               "äöü",
                               "日本語",
                               "\xFF\xFE"
                               "bin",
                               "\xE0\x83\xA9",
                               "nul\0key"s,
                               "",
                               "order:1"};
  int n = 0;
  for (const auto& name : names)
    for (const char* ds : {"r1", "r2", "m"}) {
      // Fourteen names on three sources give k000 to k041, spread over database indexes 0 to 15.
      key(fmt::format("k{:03}", n), ds, n % 16, name, -1, "x");
      ++n;
    }
  // 260 keys share 40 names, so the query "t" overruns the limit of 200 and the cut falls among
  // equal names, where a difference in ordering would show.
  for (int i = 0; i < 260; ++i)
    key(fmt::format("t{:03}", i), i % 2 ? "r1" : "r2", 0, fmt::format("t{}", i % 40), -1, "x");
  const std::string queries[] = {"order", "ORDER", "r_s", "%",   "_",  "a%b", "äö",      "ÄÖ",      "本",
                                 "\xFF",  "\xC3",  "nul", "key", "t1", "t",   "Order:1", "order:1", "\xE9",
                                 "nul\0k"s, "\0"s, "L\0KEY"s};
  for (const auto& query : queries) {
    for (bool exact : {false, true}) {
      CacheQuery q;
      q.exact = exact;
      // A non-exact value is a LIKE pattern, and wildcards inside the query stay active: "r_s"
      // finds both user_session and userXsession.
      q.value = exact ? query : "%" + query + "%";
      q.limit = 200;
      const std::string what = fmt::format("query '{}' exact {}", query, exact);
      compare_keys(q, what);
      q.limit = 5;
      compare_keys(q, what + " limit 5");
      // The limit of 5 still applies here. Source m is in the id list but is mysql, so the two
      // filters disagree about its keys.
      q.datasource_types = {"redis"};
      q.datasource_ids = {"r2", "m"};
      compare_keys(q, what + " filters");
    }
  }
  CacheQuery q;
  q.value = "%order%";
  // Leaves a filled key copy behind, so that the change below meets one that is out of date.
  compare_keys(q, "before a change");
  exec("UPDATE redis_keys SET key_name = 'order:new', ttl = 7 WHERE id = 'k060'");
  // k000 is "order:1" on r1 and matches the pattern, so an old copy would still list it.
  exec("DELETE FROM redis_keys WHERE id = 'k000'");
  compare_keys(q, "after a change");
}

TEST_F(Road, CopyAnswersAsTheStatements) {
  // Three sources have a current batch, which hides their rows from other batches.
  source("m1", "mysql", {}, {}, "b1"s);
  source("m2", "mysql", {}, {}, "c1"s);
  source("p", "postgresql", {}, {}, "d1"s);
  source("n", "oracle");  // no complete batch yet: all its rows show
  const std::string names[] = {"Orders",
                               "orders",
                               "ORDERS",
                               "order_items",
                               "orderXitems",
                               "a%b",
                               "a_b",
                               "ÄÖÜ",
                               "äöü",
                               "Ω",
                               "naïve",
                               "日本語テーブル",
                               "\xFF\xFE"
                               "bad",
                               "\xE0\x83\xA9t",
                               "nul\0inside"s,
                               "",
                               "zeta",
                               "Zeta",
                               "é",
                               "\xC3\xA9",
                               "orders"};
  int n = 0;
  for (const auto& name : names) {
    for (const char* ds : {"m1", "m2", "p", "n"}) {
      const std::string batch = std::string(ds) == "m1" ? "b1" : std::string(ds) == "m2" ? "c1" : "d1";
      // With four sources per name, the cycle of three shifts by one each time, so a source gets
      // tables, views and topics in turn.
      const std::string type = n % 3 == 0 ? "table" : n % 3 == 1 ? "view" : "topic";
      // Rows of n carry no batch, matching their source; the "d1" computed above for n is not
      // used.
      object(fmt::format("id{:04}", n++), ds, name, type, "db." + name,
             std::string(ds) == "n" ? std::nullopt : std::optional(batch));
    }
  }
  // An in-flight batch beside the current one, and an older one.
  for (int i = 0; i < 40; ++i) object(fmt::format("fl{:03}", i), "m1", "orders", "table", "db.flight", "b2"s);
  object("old", "p", "orders", "table", "db.old", "d0"s);
  // More hits than the cut, ties on name and path across sources.
  for (int i = 0; i < 260; ++i) {
    // Both sources get 260 rows over the same 50 names and one path, 520 in all. That exceeds both
    // limits, and five or six rows per name and source tie, so the order must be settled beyond
    // name and path.
    object(fmt::format("t{:03}a", i), "m1", fmt::format("t{}", i % 50), "table", "x.t", "b1"s);
    object(fmt::format("t{:03}b", i), "n", fmt::format("t{}", i % 50), "table", "x.t");
  }

  const std::string queries[] = {"order", "ORDER", "r_i",    "%",        "_",      "__",       "a%b",
                                 "a_b",   "é",     "äö",     "ÄÖ",       "Ω",      "本語",     "\xFF",
                                 "\xC3",  "nul",   "inside", "t1",       "x",      "t",        "zeta",
                                 "db.",   "%o%r%", "\xE9",   "nul\0in"s, "Orders", "db.Orders",
                                 "\0"s,   "L\0IN"s};
  for (const auto& query : queries) {
    for (std::size_t limit : {std::size_t{200}, std::size_t{10}}) {
      for (bool exact : {false, true}) {
        // A new query for each round keeps the filters set below from leaking into the next one.
        CacheQuery q;
        q.exact = exact;
        q.value = exact ? query : "%" + query + "%";
        q.limit = limit;
        const std::string what = fmt::format("query '{}' limit {} exact {}", query, limit, exact);
        compare(q, what);
        q.object_types = {"table", "topic"};
        compare(q, what + " types");
        // Cleared so that the source kinds are tested without the object types.
        q.object_types.clear();
        q.datasource_types = {"mysql", "oracle"};
        compare(q, what + " kinds");
        // "nope" matches no source and should simply add nothing; m2 and n satisfy both the kinds
        // and the ids.
        q.datasource_ids = {"m2", "n", "nope"};
        compare(q, what + " kinds and ids");
      }
    }
  }
  // A switch to the in-flight batch is seen by the next look-up, which answers the switched
  // source by the statement until the copy is made anew; so is a source that went.
  auto outdated = [&] {
    auto is = pool_->with_connection([](database::Connection& c) -> Result<bool> { return object_copy_outdated(c); });
    return is && *is;
  };
  auto refresh = [&] {
    auto made = pool_->with_connection([](database::Connection& c) { return refresh_object_copy(c); });
    ASSERT_TRUE(made) << made.error();
  };
  // The look-ups above have made the copy, and nothing has been written since.
  EXPECT_FALSE(outdated());
  // This one update hides m1's b1 rows and shows the 40 db.flight rows of b2, so the copy is wrong
  // for the whole source.
  exec("UPDATE datasources SET sync_batch_id = 'b2' WHERE id = 'm1'");
  // A source added after the copy was made, which the copy therefore does not hold.
  source("m3", "mysql", {}, {}, "e1"s);
  object("new1", "m3", "orders", "table", "db.new", "e1"s);
  CacheQuery q;
  q.value = "%orders%";
  // The first round runs on the outdated copy and ends by rebuilding it; the second repeats the
  // same queries on the new one.
  for (const char* when : {"after the switch", "after the switch, copy made anew"}) {
    compare(q, when);
    q.datasource_ids = {"m1", "p"};
    compare(q, std::string(when) + ", ids");
    q.datasource_ids.clear();
    q.exact = true;
    q.value = "orders";
    compare(q, std::string(when) + ", exact");
    // Restores the substring query, both for the second round and for the final comparison after
    // the loop.
    q.exact = false;
    q.value = "%orders%";
    // Three look-ups have run by now and the copy is still outdated in the first round: a look-up
    // works around an old copy and leaves the rebuilding to refresh().
    EXPECT_EQ(outdated(), std::string(when) == "after the switch");
    refresh();
  }
  // The copy was just rebuilt with m2 in it, and m2 has names matching "%orders%", so its rows
  // must be dropped at look-up.
  exec("DELETE FROM datasources WHERE id = 'm2'");
  compare(q, "after a source went");
}

// Look-ups while the copy is made anew beside them, as the search's background making does:
// each answers as the statement does for one of the two batches the source switches between.
TEST_F(Road, LookUpsBesideACopyBeingMadeAnew) {
  source("a", "mysql", {}, {}, "a1"s);
  source("b", "postgresql", {}, {}, "b1"s);
  for (int i = 0; i < 300; ++i) {
    // Both batches of source a are stored from the start and differ in id, type and path, so
    // switching batches takes only one update of the source row.
    object(fmt::format("a1-{:03}", i), "a", fmt::format("orders{}", i % 40), "table", "db.a1", "a1"s);
    object(fmt::format("a2-{:03}", i), "a", fmt::format("orders{}", i % 30), "view", "db.a2", "a2"s);
    object(fmt::format("b1-{:03}", i), "b", fmt::format("zorder{}", i % 50), "table", "db.b", "b1"s);
  }
  CacheQuery q;
  q.value = "%order%";
  auto by_statement = [&] {
    return ids(pool_->with_connection([&](database::Connection& c) { return find_objects_by_statement(c, q); }));
  };
  auto switch_to = [&](const char* batch) {
    return pool_->execute("UPDATE datasources SET sync_batch_id = ? WHERE id = 'a'", {std::string(batch)});
  };
  // Both valid answers are recorded before the thread starts, ending on a1 so that the thread's
  // first switch, to a2, is a real change.
  ASSERT_TRUE(switch_to("a2"));
  const auto second = by_statement();
  ASSERT_TRUE(switch_to("a1"));
  const auto first = by_statement();
  // If the two answers were equal, the check in the loop could not tell the batches apart. It also
  // stands before the thread starts, because leaving the test with an unjoined thread would end
  // the process.
  ASSERT_NE(first, second);

  std::atomic<bool> finished{false};
  // Needs no lock: only the maker writes it, and the test reads it after the join.
  std::vector<std::string> failures;
  std::thread maker([&] {
    for (int i = 0; i < 20; ++i) {
      auto switched = switch_to(i % 2 == 0 ? "a2" : "a1");
      // Between the switch and the end of this call the copy is behind the table, which is the
      // window the look-ups are meant to hit.
      auto made = pool_->with_connection([](database::Connection& c) { return refresh_object_copy(c); });
      if (!switched || !made) failures.push_back(!switched ? switched.error() : made.error());
    }
    finished = true;
  });
  int looked = 0;
  // The second condition guarantees at least one look-up even if the maker finishes first.
  while (!finished || looked == 0) {
    const auto got = ids(pool_->with_connection([&](database::Connection& c) { return lookup_objects(c, q); }));
    // An answer mixing rows of a1 and a2 equals neither list. The empty check keeps got[0] from
    // being read when there are no hits.
    EXPECT_TRUE(got == first || got == second) << "look-up " << looked << ": " << (got.empty() ? "" : got[0]);
    ++looked;
  }
  maker.join();
  // The message is built only when the expectation fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(failures.empty()) << failures.front();
}

}  // namespace
}  // namespace vn::search::testing
