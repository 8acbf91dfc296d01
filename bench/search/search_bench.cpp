// search_metadata and search_suggestions through `varnitude serve --stdio` on a local database
// with 1,000,000 cached objects of 100 sources (the kinds' object types and paths, names of real
// variety, an in-flight batch beside the current one on five sources) and 200,000 Redis keys:
// 100 varied queries, each timed from request to answer; median, p90 and worst. The same queries
// also run as the plain statements on the file, for comparison.
//
//   bench_search [--objects N] [folder]   (default: 1,000,000 objects in a throw-away folder,
//                                          removed on every way out; a given folder keeps its
//                                          fixture)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_main.h"
#include "bridge_client.h"
#include "database/connection.h"
#include "search/cache_queries.h"
#include "search/object_copy.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace vn;  // NOLINT: a benchmark source, not a header

// Sources are numbered 0 to 99 and named ds-000 to ds-099. The numbers carry meaning further down:
// the first ninety hold objects, the last ten hold Redis keys, and the queries name some ids
// outright (ds-050, ds-095).
constexpr int kSources = 100;
constexpr int kRedisSources = 10;
// The object count may be lowered on the command line for a quick run; keys and the in-flight
// batches scale with it.
int kObjects = 1'000'000;
int kKeys = 200'000;
// Counted per source, so with the default five sources get 10,000 rows each, 50,000 on top of
// kObjects.
int kInFlightObjects = 10'000;
// Applies to the lowest numbered sources, ds-000 to ds-004. It must stay at 1 or more, because the
// batch switch at the end of the run moves ds-000 to its in-flight batch.
constexpr int kInFlight = 5;

// Picked by source number modulo ten, so source 0 is mysql, source 6 is kafka and source 10 is
// mysql again. The ninety object sources spread evenly, nine to a kind.
const char* const kKinds[] = {"mysql",     "postgresql", "sqlserver", "oracle",   "dameng",
                              "oceanbase", "kafka",      "rocketmq",  "rabbitmq", "elasticsearch"};
// The repeats are weights: "table" fills three of the nine slots, so about a third of the objects
// are tables. The type is drawn without regard to the source's kind.
const char* const kTypes[] = {"table",  "table", "table", "view", "database",
                              "schema", "topic", "queue", "index"};
// The queries are built from these words, in whole or in part, so a change here also changes which
// queries find something. The entries outside ASCII exercise matching on multi-byte text.
const char* const kWords[] = {
    "order",   "user",         "customer", "payment",    "invoice",  "product",  "item",       "stock",
    "account", "session",      "audit",    "log",        "event",    "shipment", "address",    "profile",
    "config",  "report",       "daily",    "monthly",    "archive",  "tmp",      "backup",     "history",
    "price",   "discount",     "coupon",   "warehouse",  "supplier", "employee", "department", "salary",
    "ledger",  "balance",      "transfer", "refund",     "review",   "rating",   "tag",        "category",
    "message", "notification", "token",    "permission", "role",     "menu",     "用户",       "订单",
    "商品",    "库存",         "日志",     "支付",       "naïve",    "größe",    "café",       "Ärger"};
const char* const kKeyWords[] = {"user",   "session", "cache", "order", "cart", "product",
                                 "token",  "lock",    "queue", "stats", "feed", "profile",
                                 "config", "rate",    "limit", "用户"};

// Draws one of six name shapes and then its words, all from the caller's generator. An additional
// draw here shifts every row generated afterwards.
std::string object_name(std::mt19937& rng) {
  auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
  std::string name;
  switch (rng() % 6) {
    case 0:
      name = word() + "_" + word();
      break;
    case 1:
      name = "t_" + word() + "_" + word();
      break;
    case 2: {
      std::string a = word(), b = word();
      // Only an ASCII first letter is raised, by the fixed distance of 32 between the cases:
      // "order" and "item" give "OrderItem", which the queries look for. The first byte of "用户" or
      // "Ärger" lies outside a to z, so such words stay as they are and their UTF-8 remains valid.
      if (!a.empty() && a[0] >= 'a' && a[0] <= 'z') a[0] = static_cast<char>(a[0] - 32);
      if (!b.empty() && b[0] >= 'a' && b[0] <= 'z') b[0] = static_cast<char>(b[0] - 32);
      name = a + b;
      break;
    }
    case 3:
      // Years run from 2015 to 2024, which gives the query "2019" its matches.
      name = word() + "_" + word() + "_" + std::to_string(2015 + rng() % 10);
      break;
    case 4:
      name = word() + std::to_string(rng() % 1000);
      break;
    default:
      name = word() + "_" + word() + "_" + word();
      break;
  }
  return name;
}

// Writes the whole fixture in one transaction: first the sources, then their objects, the
// in-flight objects and the keys. Any failing step throws out of the function before the COMMIT.
void fill(const fs::path& file) {
  auto conn = database::Connection::open(file);
  if (!conn) throw std::runtime_error(conn.error());
  // Takes the result by value and moves it on, so that a prepared statement can be handed out of
  // it; an error becomes an exception.
  auto check = [](auto r) { return vn::bench::checked(std::move(r)); };
  check(conn->execute_batch("PRAGMA synchronous = OFF; BEGIN"));
  // The fixed seed makes the same build write the same names for the same counts, so runs can be
  // compared.
  std::mt19937 rng(42);
  auto ds = check(conn->prepare(
      "INSERT INTO datasources (id, name, type, host, port, version, environment_id, sync_batch_id) VALUES "
      "(?, ?, ?, 'db.internal', 3306, ?, ?, ?)"));
  for (int s = 0; s < kSources; ++s) {
    // True for sources 90 to 99.
    const bool redis = s >= kSources - kRedisSources;
    const std::string id = fmt::format("ds-{:03}", s);
    const std::string kind = redis ? "redis" : kKinds[s % std::size(kKinds)];
    // SQLite takes new bindings only on a statement that has been reset since its last step, hence
    // reset, bind, run in each round. On the first round the reset has nothing to undo.
    check(ds.reset());
    const std::string name = fmt::format("{}-{:03}", kind, s), batch = fmt::format("batch-{:03}", s);
    // Version and environment vary on different cycles, 7 and 3, so that they combine: ds-000 has
    // an empty version and env-prod, ds-001 has 8.0.3 and no environment, ds-003 has both. The
    // batch stored here is the one that counts as current for the source.
    const database::Param values[] = {id,
                                      name,
                                      kind,
                                      s % 7 == 0 ? "" : "8.0.3",
                                      s % 3 == 0 ? database::Param("env-prod") : database::Param(nullptr),
                                      batch};
    check(ds.bind_all(values));
    check(ds.run());
  }
  auto mo =
      check(conn->prepare("INSERT INTO metadata_objects (id, datasource_id, name, type, path, sync_batch_id) "
                          "VALUES (?, ?, ?, ?, ?, ?)"));
  const int object_sources = kSources - kRedisSources;
  // Adds one object of source s. The caller must pass an n not used before, since n is what keeps
  // the ids apart.
  auto add_object = [&](int n, int s, const std::string& batch) {
    const std::string name = object_name(rng);
    const std::string type = kTypes[rng() % std::size(kTypes)];
    // Gives paths such as "db_7.public.order_item", with the database number from 0 to 19. Queries
    // like "db_7.public" and "topics" aim at this part rather than at the name.
    const std::string path =
        fmt::format("db_{}.{}.{}", rng() % 20, type == "topic" ? "topics" : "public", name);
    check(mo.reset());
    const std::string id = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, s),
                      source = fmt::format("ds-{:03}", s);
    const database::Param values[] = {id, source, name, type, path, batch};
    check(mo.bind_all(values));
    check(mo.run());
  };
  for (int n = 0; n < kObjects; ++n) {
    // Deals the objects out in turn: 1,000,000 over 90 sources is 11,111 each, and one more for
    // ds-000 to ds-009.
    const int s = n % object_sources;
    add_object(n, s, fmt::format("batch-{:03}", s));
  }
  // These rows carry a batch that their source does not name as its current one, like a sync that
  // is still running. Numbering goes on after the last object: with the defaults, source 1 starts
  // at 1,010,000, so no id repeats.
  for (int s = 0; s < kInFlight; ++s)
    for (int i = 0; i < kInFlightObjects; ++i)
      add_object(kObjects + s * kInFlightObjects + i, s, fmt::format("batch-{:03}-next", s));
  auto rk = check(conn->prepare(
      "INSERT INTO redis_keys (id, datasource_id, db_index, key_name, key_type, ttl, synced_at) VALUES "
      "(?, ?, ?, ?, 'string', ?, '2026-01-01T00:00:00+00:00')"));
  for (int n = 0; n < kKeys; ++n) {
    // Maps the keys to sources 90 to 99 in turn. The database index follows n as well, and since
    // 10 and 16 are both even, each source sees only half of the 16 indexes: ds-090 has the even
    // ones.
    const int s = object_sources + n % kRedisSources;
    // Gives keys such as "user:483920:cart", so a query can hit the first word, the number or the
    // last word.
    const std::string key = fmt::format("{}:{}:{}", kKeyWords[rng() % std::size(kKeyWords)],
                                        rng() % 1'000'000, kKeyWords[rng() % std::size(kKeyWords)]);
    check(rk.reset());
    const std::string id = fmt::format("{:016x}", n), source = fmt::format("ds-{:03}", s);
    const database::Param values[] = {id, source, n % 16, key, -1};
    check(rk.bind_all(values));
    check(rk.run());
  }
  // ANALYZE runs once all rows are in, so that the query planner's statistics describe the full
  // tables.
  check(conn->execute_batch("COMMIT; ANALYZE"));
}

struct Query {
  std::string text;
  json filters;  // null: none
};

// Builds exactly 100 queries in a fixed order: 70 plain, 10 exact, 10 filtered and 10 made from
// plain ones. The statement comparison in run() samples this list by position, so reordering it
// changes what is sampled.
std::vector<Query> queries() {
  // The mix is deliberate in kind: whole words, inner pieces ("ustom"), other letter case, words
  // that occur nowhere in the word lists ("zqx"), one-letter texts, and "_" and "%", which are
  // wildcards in SQL's LIKE.
  const char* plain[] = {"order",
                         "user",
                         "log",
                         "payment",
                         "item",
                         "customer",
                         "ORDER",
                         "User",
                         "Payment",
                         "ustom",
                         "tem",
                         "ord",
                         "ayme",
                         "invoice_",
                         "order_item",
                         "t_user",
                         "t_",
                         "_log",
                         "2019",
                         "202",
                         "ive",
                         "naïve",
                         "größe",
                         "café",
                         "ärger",
                         "Ärger",
                         "用户",
                         "订单",
                         "商品库",
                         "日志",
                         "zqx",
                         "xyzzy",
                         "qqq",
                         "warehouse_supplier",
                         "refund_review_rating",
                         "notification_token",
                         "OrderItem",
                         "CustomerOrder",
                         "db_7.public",
                         "topics",
                         "public.order",
                         "salary",
                         "ledger_balance",
                         "coupon",
                         "menu_role",
                         "permission",
                         "monthly_report",
                         "archive_",
                         "tmp",
                         "backup_history",
                         "session:",
                         "cache:1",
                         "lock",
                         "rate:",
                         "stats:99",
                         "feed",
                         "é",
                         "ü",
                         "ö",
                         "ss",
                         "a_c",
                         "o%r",
                         "x",
                         "zz",
                         "9999",
                         "department_employee",
                         "shipment_address",
                         "event_audit",
                         "Role",
                         "MENU"};
  std::vector<Query> out;
  for (const char* q : plain) out.push_back({q, nullptr});
  const char* exact[] = {"orders",
                         "user_order",
                         "t_user_profile",
                         "db_3.public.order_item",
                         "OrderItem",
                         "payment_refund",
                         "log",
                         "用户_订单",
                         "café_tag",
                         "xyzzy"};
  for (const char* q : exact) out.push_back({q, {{"exactMatch", true}}});
  // Paired by position with the texts in `filtered`: "order" is searched in mysql sources only,
  // "session" among Redis keys only, "orders" as an exact match in ds-050. Both arrays need ten
  // entries, the bound of the loop that joins them.
  const json filters[] = {
      {{"datasourceTypes", {"mysql"}}},
      {{"objectTypes", {"table"}}},
      {{"objectTypes", {"view", "redis_key"}}},
      {{"objectTypes", {"redis_key"}}},
      {{"datasourceIds", {"ds-001", "ds-002", "ds-095"}}},
      {{"datasourceTypes", {"postgresql", "redis"}}, {"objectTypes", {"table", "redis_key"}}},
      {{"versions", {"8.0"}}},
      {{"datasourceTypes", {"kafka"}}, {"objectTypes", {"topic"}}},
      {{"datasourceIds", {"ds-050"}}, {"exactMatch", true}},
      {{"objectTypes", {"index"}}}};
  const char* filtered[] = {"order",   "user", "xyzzy", "session", "item",
                            "payment", "用户", "topic", "orders",  "idx"};
  for (int i = 0; i < 10; ++i) out.push_back({filtered[i], filters[i]});
  // Tops the list up to 100 with plurals of the first plain queries: "orders", "users", "logs" and
  // so on. It takes as many as are needed, so adding a query above drops one here.
  for (int i = 0; out.size() < 100; ++i) out.push_back({std::string(plain[i]) + "s", nullptr});
  return out;
}

struct Figures {
  double median, p90, worst;
};

// Takes the times by value because it sorts them, leaving the caller's order alone. There must be
// at least one time: with none, `ms.size() - 1` would wrap around.
Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  // Picks the nearest actual sample without interpolating. For 100 times the median is index 0.5 *
  // 99 + 0.5 = 50 and the p90 index is 89.6 cut to 89; for the ten statement times the median is
  // index 5.
  auto at = [&](double f) {
    return ms[std::min(ms.size() - 1, static_cast<std::size_t>(f * (ms.size() - 1) + 0.5))];
  };
  return {at(0.5), at(0.9), ms.back()};
}

double since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The start's maintenance (checkpoint, VACUUM of the whole file) holds the write lock for as long
// as it takes, seconds to minutes over a file this size: the benchmark's own writes wait for it
// as the program's connections do, with room for a loaded machine.
constexpr int kBusyWaitMs = 10 * 60 * 1000;
// A bridge that closes its input ends at once, interrupting the maintenance under way.
constexpr std::chrono::minutes kExitWait{2};

// Turns an unclean exit into an exception, which run_in_folder reports before it returns 2.
void end(vn::testing::BridgeClient& bridge, const char* which) {
  const int code = bridge.finish(kExitWait);
  if (code != 0) throw std::runtime_error(fmt::format("the {} bridge ended with {}", which, code));
}

// Measures in a fixed order: the statements and the object copy inside this process, then a bridge
// through warm-up, the 100 queries and a batch switch, then a second bridge from a fresh start.
// Only failed calls among the 100 queries make the exit code 1; the other calls just print FAILED
// beside their time.
int run(const fs::path& dir) {
  const auto env = vn::bench::bridge_env(dir);
  // The callback runs only when the folder has no data file yet. With a kept fixture the rows stay
  // as they were written, whatever --objects says.
  const fs::path file = vn::bench::fixture_file(VARNITUDE_EXE, env, dir, [](const fs::path& f) {
    auto t0 = Clock::now();
    fill(f);
    std::printf("fixture: %d objects (+%d in flight), %d keys, %d sources written in %.1f s\n", kObjects,
                kInFlight * kInFlightObjects, kKeys, kSources, since(t0) / 1000);
  });
  const auto list = queries();

  {
    auto conn = database::Connection::open(file);
    std::vector<double> objects, keys;
    // Takes indexes 0, 10 and so on up to 90: seven plain queries, one exact, one filtered and one
    // plural.
    for (std::size_t i = 0; i < list.size(); i += 10) {
      search::CacheQuery q;
      // The is_object test has to come first, because value() throws on a null json. Only
      // exactMatch is carried over: the query at index 80 runs here without its mysql filter.
      q.exact = list[i].filters.is_object() && list[i].filters.value("exactMatch", false);
      // An exact query passes its text as it stands ("orders"); the others are wrapped to match
      // anywhere ("%order%").
      q.value = q.exact ? list[i].text : "%" + list[i].text + "%";
      auto t0 = Clock::now();
      (void)search::find_objects_by_statement(*conn, q);
      objects.push_back(since(t0));
      t0 = Clock::now();
      (void)search::find_keys_by_statement(*conn, q);
      keys.push_back(since(t0));
    }
    auto o = figures(objects), k = figures(keys);
    std::printf(
        "statements alone, 10 of the queries: objects median %.1f ms worst %.1f ms; keys median %.1f ms "
        "worst %.1f ms\n",
        o.median, o.worst, k.median, k.worst);
  }

  {
    // The object copy the first search makes, built here on its own: one pass over the cached rows.
    auto conn = database::Connection::open(file);
    search::CacheQuery q;
    q.value = "%warm%";
    // The clock covers both calls below, so the build time printed includes one look-up. The same
    // query is then timed again to show a look-up by itself.
    auto t0 = Clock::now();
    auto copy = search::object_copy_for(*conn);
    auto built = search::find_objects_in_copy(*copy, *conn, q);
    const double build_ms = since(t0);
    t0 = Clock::now();
    (void)search::find_objects_in_copy(*copy, *conn, q);
    std::printf("object copy: built in %.1f s%s; a look-up in it then %.1f ms\n", build_ms / 1000,
                built ? "" : " (FAILED)", since(t0));
  }

  vn::testing::BridgeClient bridge(VARNITUDE_EXE, env);
  // The first search waits for the object copy the start began to make (above a minute on a
  // loaded machine), the second makes the key copy: both get far longer than an ordinary call.
  constexpr std::chrono::minutes kWarmUpWait{30};
  // The two warm-up searches are timed and printed on their own, which keeps the cost of making
  // the copies out of the median and worst figures.
  auto t0 = Clock::now();
  json first = bridge.call("search_metadata", {{"query", "warm"}}, kWarmUpWait);
  std::printf("first search right after start (waits for the copy being made): %.0f ms%s\n", since(t0),
              first.contains("ok") ? "" : " FAILED");
  t0 = Clock::now();
  json second = bridge.call("search_metadata", {{"query", "warm"}}, kWarmUpWait);
  std::printf("second search (makes the key copy): %.0f ms%s\n", since(t0),
              second.contains("ok") ? "" : " FAILED");
  std::vector<double> search_ms, suggest_ms;
  int failures = 0;
  for (const auto& q : list) {
    json args{{"query", q.text}};
    // Without filters the argument is left out altogether instead of being sent as null.
    if (!q.filters.is_null()) args["filters"] = q.filters;
    t0 = Clock::now();
    json a = bridge.call("search_metadata", args);
    // The time is taken before the answer is looked at, so a failed call counts in the figures as
    // well as in `failures`.
    search_ms.push_back(since(t0));
    failures += a.contains("ok") ? 0 : 1;
    t0 = Clock::now();
    // Suggestions get the text alone, without the filters, and follow the search for the same
    // text.
    json s = bridge.call("search_suggestions", {{"query", q.text}, {"limit", 10}});
    suggest_ms.push_back(since(t0));
    failures += s.contains("ok") ? 0 : 1;
  }
  auto s = figures(search_ms), g = figures(suggest_ms);
  std::printf(
      "search_metadata    (%zu queries): median %.1f ms  p90 %.1f ms  worst %.1f ms   goal: median <= 50, "
      "worst <= 200\n",
      list.size(), s.median, s.p90, s.worst);
  std::printf(
      "search_suggestions (%zu queries): median %.1f ms  p90 %.1f ms  worst %.1f ms   goal: median <= 20\n",
      list.size(), g.median, g.p90, g.worst);
  std::printf("failed calls: %d\n", failures);

  // A source switches to its in-flight batch, as a finished sync does: the next search answers
  // that source by the statement while the copy is made anew in the background.
  auto switch_batch = [&](const char* batch) {
    // Each call opens its own connection and closes it on return, so the benchmark holds nothing
    // open on the file while the bridge is being timed.
    auto conn = database::Connection::open(file);
    // The busy timeout belongs to a connection, so it has to be set again on each new one. A
    // failed open is folded into the same result, so the one check below covers both and `conn` is
    // not used after an error.
    auto waits = conn ? conn->execute_batch(fmt::format("PRAGMA busy_timeout = {};", kBusyWaitMs))
                      : Result<void>(Err{conn.error()});
    if (!waits) throw std::runtime_error(waits.error());
    auto done = conn->execute("UPDATE datasources SET sync_batch_id = ? WHERE id = 'ds-000'",
                              {std::string(batch)});
    if (!done) throw std::runtime_error(done.error());
  };
  // From here the 10,000 in-flight rows of ds-000 (by default) are its current ones, in place of
  // its 11,112 earlier rows.
  switch_batch("batch-000-next");
  t0 = Clock::now();
  json after = bridge.call("search_metadata", {{"query", "order"}}, kWarmUpWait);
  // Kept in a variable because t0 is used again for the second search, before either figure is
  // printed.
  const double switched_ms = since(t0);
  // A fixed pause that gives the background work time to finish; nothing checks that it has, so
  // the second figure shows the state after 20 seconds, whatever that is.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  t0 = Clock::now();
  json later = bridge.call("search_metadata", {{"query", "order"}}, kWarmUpWait);
  std::printf("after a batch switch: first search %.1f ms%s, 20 s later %.1f ms%s\n", switched_ms,
              after.contains("ok") ? "" : " FAILED", since(t0), later.contains("ok") ? "" : " FAILED");
  end(bridge, "measured");
  // Puts ds-000 back on its first batch, once the measured bridge has ended. Otherwise a kept
  // folder would start its next run already switched, and the switch above would change nothing.
  switch_batch("batch-000");

  {
    // A fresh start: the copy is made in the background from the start on.
    vn::testing::BridgeClient fresh(VARNITUDE_EXE, env);
    std::this_thread::sleep_for(std::chrono::seconds(20));
    // Starts after the pause, so the figure is the search alone. The long wait still applies, in
    // case the copy is not ready after 20 seconds.
    t0 = Clock::now();
    json first_later = fresh.call("search_metadata", {{"query", "warm"}}, kWarmUpWait);
    std::printf("first search 20 s after a fresh start: %.1f ms%s\n", since(t0),
                first_later.contains("ok") ? "" : " FAILED");
    end(fresh, "fresh");
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // run_in_folder applies the count before it calls run, so the fixture is written with the scaled
  // sizes.
  return vn::bench::run_in_folder(argc, argv, "bench_search", "--objects", [](int objects) {
    kObjects = objects;
    // Keeps the default proportions: --objects 100000 gives 20,000 keys and 1,000 in-flight rows
    // per source. Above 1,000,000 objects the in-flight rows stay at 10,000 per source; below 100
    // there are none.
    kKeys = kObjects / 5;
    kInFlightObjects = std::min(10'000, kObjects / 100);
  }, run);
}
