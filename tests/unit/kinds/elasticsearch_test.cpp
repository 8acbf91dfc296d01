/*
 * Runs the Elasticsearch client, the commands over stored sources and the connector against
 * scripted local servers, and compares the exact texts they return. A scripted peer holds a list
 * of answers per request line; repeated requests take them in order and the last one serves again,
 * so the order of the calls in a test must match its table. Client calls get a config and timings
 * directly, while command calls look a source up in the fixture's database, which also shows
 * whether the proxy mode was stored. Several tests also run the RabbitMQ client, as both kinds are
 * held to the same rules for proxies, body bounds and listings. The later tests use slow, endless
 * or silent servers and check deadlines, memory bounds and cancellation.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "connect/connection_tests.h"
#include "connect_fixture.h"
#include "factory/connector_factory.h"
#include "http_peer.h"
#include "http_phases.h"
#include "json/reader.h"
#include "kinds/elasticsearch/client.h"
#include "kinds/elasticsearch/commands.h"
#include "kinds/elasticsearch/connector.h"
#include "kinds/rabbitmq/client.h"
#include "kinds/rabbitmq/commands.h"
#include "peer_table.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "socks5_fake.h"

namespace vn::kinds::elasticsearch {
namespace {

using namespace std::chrono_literals;
using connect::testing::take;
using nlohmann::json;
using vn::testing::HttpPeer;

class Elasticsearch : public connect::testing::ConnectFixture {
 protected:
  // No user name or password is set here, so requests carry no authorization header unless a test
  // fills them in.
  ElasticsearchConfig config(std::uint16_t port) { return ElasticsearchConfig{"127.0.0.1", port}; }
  // A success is wrapped in "<ok ...>", so a call that should have failed shows its answer in the
  // comparison instead of dereferencing an absent error.
  std::string error_of(Result<std::string> r) { return r ? "<ok " + *r + ">" : r.error(); }
  // Works for a result of whatever type: the value is dropped and a success reads "<ok>", which
  // lets one string comparison cover both outcomes.
  template <class T>
  std::string failure(Result<T> r) {
    return r ? std::string("<ok>") : r.error();
  }
};

// Both timings are equal, so the overall limit and the deadline fall due together; the timeout
// text expected below therefore depends on which of the two is made to win.
const HttpTimings kShort{300ms, 300ms};

TEST_F(Elasticsearch, IndexListAnswers) {
  // Six answers for the six calls below, in that order. The first mixes a dot-named index, which
  // is dropped, with rows whose fields have the wrong type or are absent.
  HttpPeer peer(
      {{"GET /_cat/indices",
        {{{"body",
           json::array(
               {{{"index", ".tasks"}},
                {{"index", "logs.2024"}, {"health", "green"}, {"docs.count", "42"}, {"store.size", "5.2mb"}},
                {{"index", 7}, {"docs.count", 42}},
                {{"docs", {{"count", "1"}}}},
                "not an object"})}},
         {{"body", "[]"}},
         {{"body", "{}"}},
         {{"body", ""}},
         {{"body", "<html>"}, {"status", 500}},
         {{"status", 401}, {"body", {{"error", {{"reason", "r"}}}}}}}}});
  auto list = run(list_elasticsearch_indices(config(peer.port())));
  ASSERT_TRUE(list) << list.error();
  // A bad row is kept, not skipped: the numeric index 7 becomes an empty name, the numeric count
  // 42 becomes null, a nested "docs" object does not count as the "docs.count" key, and a plain
  // string yields a row of defaults.
  EXPECT_EQ(vn::json::to_text(*list),
            R"([{"name":"logs.2024","health":"green","status":null,"docs_count":"42","store_size":"5.2mb"},)"
            R"({"name":"","health":null,"status":null,"docs_count":null,"store_size":null},)"
            R"({"name":"","health":null,"status":null,"docs_count":null,"store_size":null},)"
            R"({"name":"","health":null,"status":null,"docs_count":null,"store_size":null}])");
  // An empty array is a valid answer with no rows, unlike the empty object of the next call, which
  // is an error.
  EXPECT_TRUE(run(list_elasticsearch_indices(config(peer.port())))->empty());
  EXPECT_EQ(failure(run(list_elasticsearch_indices(config(peer.port())))),
            "Failed to parse indices response: the answer is not a JSON array");
  // An empty body fails in the JSON parser, so just the prefix is compared; rfind with position 0
  // returns 0 exactly when the text starts with it.
  EXPECT_EQ(failure(run(list_elasticsearch_indices(config(peer.port()))))
                .rfind("Failed to parse indices response: ", 0),
            0u);
  // The status is judged before the body: "<html>" is not JSON either, yet the error names the
  // HTTP status and not a parse failure.
  EXPECT_EQ(failure(run(list_elasticsearch_indices(config(peer.port())))),
            "Request failed: HTTP 500 Internal Server Error");
  // A 401 gets a fixed text; the reason "r" in the server's body is not passed on.
  EXPECT_EQ(failure(run(list_elasticsearch_indices(config(peer.port())))),
            "Authentication failed: invalid username or password");
  EXPECT_EQ(peer.requests().front()["target"], "/_cat/indices?format=json");
  // Without credentials the header must be absent altogether, not sent empty.
  EXPECT_FALSE(peer.requests().front()["headers"].contains("authorization"));
}

TEST_F(Elasticsearch, MappingAndTheIndexInThePath) {
  // The three answers for "logs" are used up by three identical calls. The other keys hold the
  // path as it must arrive, percent-encoded, so a name encoded differently would miss its entry.
  HttpPeer peer({{"GET /logs/_mapping",
                  {{{"body", {{"logs", {{"mappings", {{"properties", {{"a", 1}}}}}}}}}},
                   {{"body", {{"logs-000001", {{"mappings", json::object()}}}}}},
                   {{"body", {{"logs", json::object()}}}}}},
                 {"GET /a%2Fb/_mapping", {{{"body", "{}"}}}},
                 {"GET /logs%2F_delete_by_query%23/_mapping", {{{"body", "{}"}}}},
                 {"GET /logs-*,metrics:x/_mapping", {{{"body", "{}"}}}},
                 {"GET /missing/_mapping",
                  {{{"status", 404},
                    {"body", {{"error", {{"root_cause", {{{"reason", "no such index [missing]"}}}}}}}}}}}});
  const auto c = config(peer.port());
  // The mapping is looked up under the requested name in the answer, and its "mappings" member is
  // returned with that name beside it.
  EXPECT_EQ(vn::json::to_text(run(get_elasticsearch_index_mapping(c, "logs")).value()),
            R"({"index_name":"logs","mappings":{"properties":{"a":1}}})");
  EXPECT_EQ(vn::json::to_text(run(get_elasticsearch_index_mapping(c, "logs")).value()),
            R"({"index_name":"logs","mappings":null})");  // an alias: keyed by the concrete index
  // Here the index is present but has no "mappings" member, which gives null just as an absent
  // index does.
  EXPECT_EQ(vn::json::to_text(run(get_elasticsearch_index_mapping(c, "logs")).value()),
            R"({"index_name":"logs","mappings":null})");
  // One segment, whatever the name holds: a slash or a "#" cannot reach another endpoint.
  for (const char* index : {"a/b", "logs/_delete_by_query#", "logs-*,metrics:x"})
    EXPECT_EQ(failure(run(get_elasticsearch_index_mapping(c, index))), "<ok>")
        << peer.requests().back()["target"];
  // The reason comes from the entry under "root_cause" and is appended to the status line, so the
  // user sees which index was not found.
  EXPECT_EQ(failure(run(get_elasticsearch_index_mapping(c, "missing"))),
            "HTTP 404 Not Found: no such index [missing]");
}

TEST_F(Elasticsearch, DocumentsSearchFallsBackToTheSimpleForm) {
  // The second hit has a null score and neither source nor highlight; the result must still have
  // those members, set to null, so that hits keep one shape.
  const json hits = {{"hits",
                      {{"total", {{"value", 10000}, {"relation", "gte"}}},
                       {"hits",
                        {{{"_index", "logs"},
                          {"_id", "1"},
                          {"_score", 1.5},
                          {"_source", {{"b", 1}, {"a", 2}}},
                          {"highlight", {{"m", {"<em>x</em>"}}}}},
                         {{"_index", "logs"}, {"_id", "2"}, {"_score", nullptr}}}}}}};
  // The first form is refused with 400 and the second answered, which makes the client go through
  // both requests in one call.
  HttpPeer peer(
      {{"POST /logs/_search",
        {{{"status", 400}, {"body", {{"error", {{"type", "query_shard_exception"}}}}}}, {{"body", hits}}}}});
  ElasticsearchConfig c = config(peer.port());
  c.username = "elastic";
  c.password = "pw";
  // The offset is absent and the size is 10, which gives from=0&size=10 in the target. The padded
  // text "  user-id 42 " is trimmed and split before it is sent.
  auto result = run(search_elasticsearch_query(std::nullopt, 10, c, "logs", "  user-id 42 ", kShort));
  ASSERT_TRUE(result) << result.error();
  // The members of "source" come out in key order, a before b, though the first hit was written
  // with b first.
  EXPECT_EQ(vn::json::to_text(*result),
            R"({"total":10000,"total_relation":"gte","hits":[{"index":"logs","id":"1","score":1.5,)"
            R"("source":{"a":2,"b":1},"highlight":{"m":["<em>x</em>"]}},)"
            R"({"index":"logs","id":"2","score":null,"source":null,"highlight":null}]})");
  auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["target"], "/logs/_search?from=0&size=10");
  // The first form is a query_string with wildcards on both sides of each word. The backslash
  // before the hyphen is doubled since it is itself escaped in the JSON text.
  EXPECT_EQ(
      seen[0]["body"],
      R"({"highlight":{"fields":{"*":{}},"fragment_size":200,"post_tags":["</em>"],"pre_tags":["<em>"]},)"
      R"("query":{"query_string":{"analyze_wildcard":true,"query":"*user\\-id* *42*"}}})");
  // The retry keeps the same text and highlighting but changes the query type; words are joined by
  // AND over all fields, given as "*".
  EXPECT_EQ(
      seen[1]["body"],
      R"({"highlight":{"fields":{"*":{}},"fragment_size":200,"post_tags":["</em>"],"pre_tags":["<em>"]},)"
      R"("query":{"simple_query_string":{"default_operator":"AND","fields":["*"],"query":"*user\\-id* *42*"}}})");
  // The value is Base64 of "elastic:pw". The header is checked on the first request, the one the
  // server refused.
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Basic ZWxhc3RpYzpwdw==");
}

TEST_F(Elasticsearch, SearchQueryText) {
  // Plain text is split on white space, its special characters are escaped and each word is
  // wrapped in "*": "user-id 42" becomes "*user\-id* *42*". Text that already uses query syntax,
  // here a colon, a star or quotes, is only trimmed. Blank input gives an empty string, not a lone
  // "*".
  const std::pair<const char*, const char*> cases[] = {{"error  log", "*error* *log*"},
                                                       {"user-id 42", "*user\\-id* *42*"},
                                                       {"a/b", "*a\\/b*"},
                                                       {"[x]", "*\\[x\\]*"},
                                                       {" status:500 ", "status:500"},
                                                       {"foo*", "foo*"},
                                                       {"\"a b\"", "\"a b\""},
                                                       {" \t ", ""},
                                                       {"", ""}};
  for (auto [in, out] : cases) EXPECT_EQ(build_search_query(in), out) << in;
}

TEST_F(Elasticsearch, SearchDeadlinesAndTheRawQuery) {
  // One silent answer serves both forms of the slow search, since a peer's last answer is given
  // again for further requests.
  HttpPeer peer({{"POST /slow/_search", {{{"mode", "silent"}}}},
                 {"POST /logs/_search",
                  {{{"body", {{"hits", {{"total", 17}}}, {"aggregations", {{"z", 1}, {"a", {{"v", 2}}}}}}}},
                   {{"body", {{"aggregations", nullptr}}}}}}});
  // The deadline answers a slow head of a search, both forms, even when the limit is due with it.
  EXPECT_EQ(
      failure(run(search_elasticsearch_query(-5, std::nullopt, config(peer.port()), "slow", "q", kShort))),
      "Search timed out after 300 ms");
  // Two requests arrived: a timeout of the first form leads to the simple form too, not just a
  // 400.
  EXPECT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0]["target"], "/slow/_search?from=-5&size=50");

  // The body is checked before a connection is made, so an array is turned down without a request;
  // the count below stays at 2 to prove it.
  EXPECT_EQ(failure(run(run_elasticsearch_dsl("logs", config(peer.port()), json::array(), kShort))),
            "Request body must be a JSON object");
  EXPECT_EQ(peer.requests().size(), 2u);  // nothing sent
  // The caller's own body is used here, without the highlight and query that a text search adds.
  auto r = run(
      run_elasticsearch_dsl("logs", config(peer.port()), json::parse(R"({"size":0,"query":{}})"), kShort));
  ASSERT_TRUE(r) << r.error();
  // A total given as a plain number, 17, is accepted as well as the object form and leaves the
  // relation null. The aggregations come out in key order.
  EXPECT_EQ(vn::json::to_text(*r),
            R"({"total":17,"total_relation":null,"hits":[],"aggregations":{"a":{"v":2},"z":1}})");
  // The caller's members are sent in key order, "query" before "size", as the body passes through
  // a JSON value on its way.
  EXPECT_EQ(peer.requests().back()["body"], R"({"query":{},"size":0})");
  // An answer without "hits" counts as no hits with total 0. A null "aggregations" is left out of
  // the result, not written as null.
  EXPECT_EQ(vn::json::to_text(
                run(run_elasticsearch_dsl("logs", config(peer.port()), json::object(), kShort)).value()),
            R"({"total":0,"total_relation":null,"hits":[]})");
}

// Large answers are read where they lie; what comes out is what the generic value of the same
// text gives, byte for byte: members in key order, the last of a repeated key, numbers and strings
// in the writer's forms.
TEST_F(Elasticsearch, LargeAnswersArePassedOnByteForByte) {
  constexpr int kCount = 10000;
  // The sample holds what could differ between copying text and writing a value: a repeated key
  // "z" whose last value 3 must win, keys out of order, number forms such as 1.50, -0 and 1e2, the
  // largest unsigned 64-bit integer, and escapes including a surrogate pair.
  const std::string source = R"({"z":1,"m":{"y":[1.50,-0,1e2,18446744073709551615],"b":"\u00e9\ud83d\ude00\t"},"a":2,"z":3})";
  const std::string aggregations = R"({"b":{"buckets":[{"key":"x","doc_count":2}]},"a":{"value":1.0}})";
  // Gives the reference text: the input is parsed into a generic value and written by the same
  // writer, so the expectation follows the writer's forms instead of repeating them by hand.
  auto generic = [](const std::string& text) {
    vn::json::Writer w;
    w.write_value(vn::json::parse(text).value());
    return w.take();
  };
  // The total has "relation" before "value", and "took" is a member the result does not carry;
  // neither may upset the reading.
  std::string answer = R"({"took":3,"hits":{"total":{"relation":"eq","value":10000},"hits":[)";
  std::string expected = R"({"total":10000,"total_relation":"eq","hits":[)";
  std::string indices = "[";
  std::string expected_indices = "[";
  for (int i = 0; i < kCount; ++i) {
    const std::string n = std::to_string(i);
    const char* comma = i == 0 ? "" : ",";
    // The hit's members arrive in an order unlike the output's, and "_id" comes twice, first as
    // "x" and then as the real number, so a reader that stops at the first one is caught. The
    // "sort" member with its nested array must be stepped over.
    answer += comma + std::string(R"({"_score":1.5,"_source":)") + source + R"(,"_id":"x","_index":"logs",)" +
              R"("sort":[1,{"k":[]}],"_id":")" + n + R"(","highlight":{"m":["<em>b</em>"],"a":[]}})";
    expected += comma + std::string(R"({"index":"logs","id":")") + n + R"(","score":1.5,"source":)" +
                generic(source) + R"(,"highlight":{"a":[],"m":["<em>b</em>"]}})";
    // Each row names its index twice: for i = 7 first "logs-7", then "l7", and the expected name
    // is "l7". The numeric "store.size" becomes null, and "uuid" is ignored.
    indices += comma + std::string(R"({"uuid":"u)") + n + R"(","index":"logs-)" + n +
               R"(","health":"green","docs.count":")" + n + R"(","store.size":1,"status":"open","index":"l)" +
               n + R"("})";
    expected_indices += comma + std::string(R"({"name":"l)") + n +
                        R"(","health":"green","status":"open","docs_count":")" + n + R"(","store_size":null})";
  }
  // The aggregations follow the long hits array, so they are reached only if all the hits were
  // read to their end.
  answer += R"(]},"aggregations":)" + aggregations + "}";
  expected += R"(],"aggregations":)" + generic(aggregations) + "}";
  indices += "]";
  expected_indices += "]";
  HttpPeer peer({{"POST /logs/_search", {{{"body", answer}}}}, {"GET /_cat/indices", {{{"body", indices}}}}});
  auto r = run(run_elasticsearch_dsl("logs", config(peer.port()), json::object()));
  ASSERT_TRUE(r) << r.error();
  // The whole texts are compared, so one byte out of place in the 10,000 hits fails the test.
  EXPECT_EQ(vn::json::to_text(*r), expected);
  auto list = run(list_elasticsearch_indices(config(peer.port())));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(vn::json::to_text(*list), expected_indices);
}

TEST_F(Elasticsearch, CommandsInTheSourceFrame) {
  HttpPeer peer({{"GET /_cat/indices", {{{"body", R"([{"index":"a"}])"}}}}});
  // The relay connects to the peer's port whatever target it is asked for, so a source pointing at
  // a closed port can still be answered through it.
  vn::testing::Socks5Fake vpn(vn::testing::Socks5Mode::relay, peer.port());
  vn::testing::FakeServer closed;
  const unsigned closed_port = closed.port();
  // The server is started to obtain a port and then stopped; nothing listens there afterwards, and
  // a connection is refused at once.
  closed.stop();
  add_source("es", "elasticsearch", "127.0.0.1", peer.port());
  add_source("mq", "rabbitmq", "127.0.0.1", peer.port());
  add_source("hidden", "elasticsearch", "127.0.0.1", closed_port);
  // 70000 does not fit 16 bits; cut down it would be 4464, another valid port, so the command has
  // to reject it before narrowing.
  add_source("wide", "elasticsearch", "127.0.0.1", 70000);

  EXPECT_EQ(take(run(get_elasticsearch_indices(ctx_, "es"))), R"([{"name":"a","health":null,"status":null,)"
                                                              R"("docs_count":null,"store_size":null}])");
  // The source exists but is of the other kind, and the text is the same as for an unknown id.
  EXPECT_EQ(error_of(run(get_elasticsearch_indices(ctx_, "mq"))),
            "Data source not found or not Elasticsearch type");
  // The expected text says that the port number is invalid.
  EXPECT_EQ(error_of(run(get_elasticsearch_indices(ctx_, "wide"))), "端口号无效");
  // Refused, no proxy set: the cause names the refusal; no retry, nothing stored.
  EXPECT_EQ(
      error_of(run(get_elasticsearch_indices(ctx_, "hidden"))),
      "Connection failed: error sending request for url (http://127.0.0.1:" + std::to_string(closed_port) +
          "/_cat/indices?format=json): Connection refused (os error 111)");
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'hidden'"), "0");
  // With a proxy set the retry goes through it, and the mode that worked is stored.
  set_proxy(vpn.address());
  // The direct attempt is refused first, then the proxied one succeeds. The call alone would not
  // show which way worked, hence the checks of the stored mode and of the proxy's count.
  EXPECT_TRUE(run(get_elasticsearch_indices(ctx_, "hidden")));
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'hidden'"), "1");
  // The proxy saw one connection: the calls made before it was set went directly.
  EXPECT_EQ(vpn.accepted(), 1);
}

TEST_F(Elasticsearch, ACancelStopsTheSearchInFlight) {
  HttpPeer peer({{"POST /logs/_search", {{{"mode", "silent"}}}}});
  add_source("es", "elasticsearch", "127.0.0.1", peer.port());
  // The search below blocks this thread until it ends, so the cancel has to come from another one.
  // It polls for up to 500 x 10 ms, about 5 seconds, as the run can be found only once the search
  // has registered it.
  std::thread canceller([&] {
    for (int i = 0; i < 500; ++i) {
      if (auto token = query::query_cancellations().newest_run("es")) {
        token->cancel();
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r = run(search_elasticsearch_documents(ctx_, "es", "logs", "q", std::nullopt, std::nullopt));
  // Joined before the checks: destroying a thread that is still joinable would end the whole
  // process.
  canceller.join();
  // The expected text says that the query was cancelled.
  EXPECT_EQ(error_of(std::move(r)), "查询已取消");
  // Zero requests are allowed too, since the cancel may land before the request reaches the peer.
  EXPECT_LE(peer.requests().size(), 1u);  // no second form after the cancel
}

// HTTPS as the source's params ask: the test CA's chain and the host name are verified.
TEST_F(Elasticsearch, HttpsWithTheSourcesCertificateAuthority) {
  vn::testing::TestCertificates certs("DNS:localhost");
  HttpPeer peer({{"GET /_cat/indices", {{{"body", R"([{"index":"a"}])"}}}},
                 {"GET /", {{{"body", {{"version", {{"number", "8.11.1"}}}}}}}}},
                certs.server());
  const std::string port = std::to_string(peer.port());
  // The rows give the parameters as a query string and as JSON, then a foreign CA, then none, and
  // last a right CA with the wrong host name.
  const struct {
    const char* host;
    std::string params;
    const char* cause;  // nullptr: the listing answers
  } cases[] = {
      {"localhost", "scheme=https&ca=" + certs.ca(), nullptr},
      {"localhost", R"({"scheme":"https","ca":")" + certs.ca() + R"("})", nullptr},
      {"localhost", "scheme=https&ca=" + certs.other_ca(), "unable to get local issuer certificate"},
      {"localhost", "scheme=https", "unable to get local issuer certificate"},
      {"127.0.0.1", "scheme=https&ca=" + certs.ca(), "no alternative certificate subject name matches"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new source per row, so a proxy mode or parameters stored for one row cannot affect the
    // next.
    const std::string id = "es" + std::to_string(n++);
    add_source(id, "elasticsearch", c.host, peer.port());
    take(pool_->execute("UPDATE datasources SET params = ? WHERE id = ?", {c.params, id}));
    const std::string got = error_of(run(get_elasticsearch_indices(ctx_, id)));
    if (c.cause == nullptr) {
      EXPECT_EQ(got, R"(<ok [{"name":"a","health":null,"status":null,"docs_count":null,"store_size":null}]>)")
          << c.params;
      continue;
    }
    // The fixed part of the error is compared from its start and the TLS cause is searched for
    // anywhere after it, which tolerates further words from the TLS library.
    const std::string head = std::string("Connection failed: error sending request for url (https://") +
                             c.host + ":" + port + "/_cat/indices?format=json): ";
    EXPECT_EQ(got.rfind(head, 0), 0u) << got;
    EXPECT_NE(got.find(c.cause), std::string::npos) << got;
  }
  // The connector takes the same parameters from its own config, without a stored source; its
  // probe asks for "/", the peer's second entry.
  connect::ConnectionConfig config{"localhost", peer.port()};
  config.params = "scheme=https&ca=" + certs.ca();
  auto connector = take(run(new_elasticsearch_connector(config)));
  EXPECT_EQ(take(run(connector->test_connection())), true);
}

// A proxy that is not listening: a source in proxy mode falls back to direct and stores it; the
// texts name the proxy when the proxied attempt is the one that answers.
TEST_F(Elasticsearch, ADeadProxyFallsBackOrIsNamed) {
  HttpPeer peer({{"GET /_cat/indices", {{{"body", "[]"}}}}, {"GET /api/queues/%2F", {{{"body", "[]"}}}}});
  vn::testing::FakeServer closed;
  const std::uint16_t closed_port = closed.port();
  // Both servers are up before either is stopped, so the two closed ports are sure to differ and
  // an error text can be traced to one of them.
  vn::testing::FakeServer closed_proxy;
  const std::uint16_t proxy_port = closed_proxy.port();
  closed.stop();
  closed_proxy.stop();
  set_proxy("127.0.0.1:" + std::to_string(proxy_port));
  const std::string refused = "Connection refused (os error 111)";
  // The reported cause is that of the last attempt. With use_proxy 1 the dead proxy is tried first
  // and the direct way second, so the direct refusal is named; with 0 it is the other way round
  // and the proxy is named. The stored mode changes only when the second way succeeds, as in the
  // first two rows.
  const struct {
    const char* type;
    int use_proxy;
    bool server_up;
    std::string cause;  // empty: the call answers
    const char* stored;
  } cases[] = {
      {"elasticsearch", 1, true, "", "0"},
      {"rabbitmq", 1, true, "", "0"},
      {"elasticsearch", 0, false, "SOCKS5 proxy unreachable: " + refused, "0"},
      {"rabbitmq", 0, false, "SOCKS5 proxy unreachable: " + refused, "0"},
      {"elasticsearch", 1, false, refused, "1"},
      {"rabbitmq", 1, false, refused, "1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "src" + std::to_string(n++);
    const std::uint16_t port = c.server_up ? peer.port() : closed_port;
    add_source(id, c.type, "127.0.0.1", port, c.use_proxy);
    const bool es = std::string_view(c.type) == "elasticsearch";
    // Both commands hide the kind behind the same result text, so one set of checks serves the
    // two.
    const std::string got = es ? error_of(run(get_elasticsearch_indices(ctx_, id)))
                               : error_of(run(rabbitmq::get_rabbitmq_queues(ctx_, id)));
    const std::string label = std::string(c.type) + " use_proxy=" + std::to_string(c.use_proxy);
    if (c.cause.empty()) {
      EXPECT_EQ(got, "<ok []>") << label;
    } else {
      // The URL in the error is the server's own even when the proxy is what failed; the proxy
      // appears in the cause alone. "%2F" is the virtual host "/" as one path segment.
      const std::string url =
          "http://127.0.0.1:" + std::to_string(port) + (es ? "/_cat/indices?format=json" : "/api/queues/%2F");
      EXPECT_EQ(got, std::string(es ? "Connection failed: " : "Failed to get queues: ") +
                         "error sending request for url (" + url + "): " + c.cause)
          << label;
    }
    // Read after the call, so it shows what the call left behind: for two failures in a row the
    // mode stays as it was set.
    EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = '" + id + "'"), c.stored) << label;
  }
}

TEST_F(Elasticsearch, ConnectorProbeAndVersion) {
  // The four answers go to the three version reads and the connection test below, in this order.
  HttpPeer peer({{"GET /",
                  {{{"body", {{"version", {{"number", "8.11.1"}}}}}},
                   {{"body", {{"version", {{"number", 8}}}}}},
                   {{"body", "<html></html>"}},
                   {{"status", 401}}}}});
  auto connector =
      take(run(new_elasticsearch_connector(connect::ConnectionConfig{"127.0.0.1", peer.port(), "u"})));
  EXPECT_EQ(run(connector->get_version()).value(), "8.11.1");
  // A version number that is not a string gives the value "unknown", not an error, so a caller
  // must not treat success as a known version.
  EXPECT_EQ(run(connector->get_version()).value(), "unknown");
  // A body that is not JSON is an error, in contrast to the JSON answer without a usable number
  // just before.
  EXPECT_EQ(failure(run(connector->get_version())).rfind("Failed to parse response: ", 0), 0u);
  EXPECT_EQ(failure(run(connector->test_connection())),
            "Authentication failed: invalid username or password");
  EXPECT_FALSE(peer.requests().front()["headers"].contains("authorization"));  // a user name alone
  EXPECT_EQ(connector->check_version_compatibility("7.17.0"), records::VersionCompatibility::supported);
}

// The version is read from the root answer where it lies, as a value of the whole answer would
// give it: a key given twice counts by its last value, and an answer that is not JSON fails.
TEST(ElasticsearchVersion, ReadFromTheAnswerWhereItLies) {
  // "unknown" stands for valid JSON without a string at version.number. The last of two "version"
  // members replaces the first entirely, so the earlier number is not kept, and a "version" nested
  // inside an array is not taken. Text after the closing brace or a number out of range, 1e999,
  // fails even though the version came earlier.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"n","version":{"build_flavor":"default","number":"8.11.1"},"tagline":"x"})", "8.11.1"},
      {R"({"version":{"number":""}})", ""},
      {R"({"version":{"number":8}})", "unknown"},
      {R"({"version":"8.11.1"})", "unknown"},
      {R"({"number":"8.11.1"})", "unknown"},
      {R"(["8.11.1"])", "unknown"},
      {R"({"version":{"number":"7.17.0","number":"8.0.0"}})", "8.0.0"},
      {R"({"version":{"number":"8.0.0"},"version":{"build":1}})", "unknown"},
      {R"({"a":[{"version":{"number":"1"}}],"version":{"number":"6.8.23"}})", "6.8.23"},
      {"<html></html>", "<error>"},
      {"", "<error>"},
      {R"({"version":{"number":"8"}} x)", "<error>"},
      {R"({"version":{"number":"8"},"n":1e999})", "<error>"},
  };
  for (const auto& [answer, version] : cases) {
    const Result<std::string> read = elasticsearch_version_of(answer);
    EXPECT_EQ(read ? *read : std::string("<error>"), version) << answer;
    if (!read) {
      // The error must be the one the ordinary parser gives for the same text, so both ways of
      // reading report a bad answer alike.
      EXPECT_EQ(read.error(), vn::json::parse(answer).error()) << answer;
    }
  }
}

}  // namespace
}  // namespace vn::kinds::elasticsearch

namespace vn::kinds::elasticsearch {
namespace {

TEST_F(Elasticsearch, SyncWritesTheIndicesInBatchesOfAHundred) {
  // The answer lists 251 indices; the dot-named one must be left out, which is why 250 is expected
  // throughout.
  json indices = json::array({{{"index", ".hidden"}}});
  // 250 is no multiple of a hundred, so batches of that size would end in a part batch of 50, and
  // the row count below would show a lost tail.
  for (int i = 0; i < 250; ++i) indices.push_back({{"index", "logs-" + std::to_string(i)}});
  HttpPeer peer({{"GET /_cat/indices", {{{"body", indices}}}}});
  take(pool_->execute(
      "INSERT INTO datasources (id, name, type, host, port) VALUES ('es', 'n', 'elasticsearch', "
      "'127.0.0.1', ?)",
      {static_cast<int>(peer.port())}));
  // The progress entry is started before the run is set up, because the cancel signal is fetched
  // for the same source id and dereferenced without a check.
  run(sync::start_sync_progress("es", "n", "elasticsearch"));
  connect::SyncRun sync_run;
  sync_run.datasource_id = "es";
  sync_run.datasource_type = "elasticsearch";
  sync_run.batch_id = "b1";
  sync_run.pool = *pool_;
  sync_run.cancel_signal = *run(sync::get_cancel_signal("es"));
  auto connector =
      take(run(new_elasticsearch_connector(connect::ConnectionConfig{"127.0.0.1", peer.port()})));
  auto summary = run(connector->sync_metadata(sync_run));
  ASSERT_TRUE(summary) << summary.error();
  // The expected text says that the sync finished with 250 indices.
  EXPECT_EQ(summary->message, "同步完成：250 个索引");
  EXPECT_EQ(summary->object_count, 250u);
  // Indices are stored flat: the path equals the name, there is no parent, and each row carries
  // the batch id of this run.
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'elasticsearch_index' AND path = name AND "
            "parent_id IS NULL AND sync_batch_id = 'b1'"),
      250);
  auto progress = run(sync::read_sync_progress("es"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->tables_synced, 250u);
  // Elasticsearch has no databases, so that total stays 0 while the indices are counted as tables.
  EXPECT_EQ(progress->total_databases, 0u);
}

// Servers that never answer as Elasticsearch, and a host name the name service is slow to give:
// each operation ends at its deadline (plus a margin), the peak memory stays small, and no thread
// or socket is left.
TEST_F(Elasticsearch, HostilePeersAndSlowNamesEndEveryOperationAtItsDeadline) {
  if (!vn::testing::with_slow_names()) return;
  const HttpTimings timings{1500ms, 1500ms};
  const std::vector<vn::testing::PeerRow> rows = vn::testing::http_peer_rows("timed out after 1500 ms");
  using Op = std::function<std::string(const ElasticsearchConfig&)>;
  const std::vector<std::pair<std::string, Op>> ops = {
      {"test_connection",
       [&](const ElasticsearchConfig& c) {
         return failure(run(probe_elasticsearch(c, net::ProbeRead::head, timings)));
       }},
      {"indices",
       [&](const ElasticsearchConfig& c) { return failure(run(list_elasticsearch_indices(c, timings))); }},
      {"search",
       [&](const ElasticsearchConfig& c) {
         return failure(run(search_elasticsearch_query(0, 10, c, "logs", "x", timings)));
       }},
  };
  // The runtime's threads for the client's calls, started by a first call, are no row's.
  (void)ops[0].second(config(vn::testing::closed_port()));
  vn::testing::for_each_row(rows, ops, [&](const vn::testing::PeerRow& row, const std::string& op_name, const Op& op,
                                          vn::testing::FakeServer* peer) {
    // A row without a peer is the slow host name. The port then just completes the address, and
    // the time goes into the lookup.
    ElasticsearchConfig c = config(peer ? peer->port() : 9200);
    if (!peer) c.host = "slow.example";
    std::string text;
    const auto took = vn::testing::timed([&] { text = op(c); });
    // The connection test wants the head only; a search that fails is sent once more in its
    // simple form, whatever the failure, so it may take two deadlines.
    const bool head_only = op_name == "test_connection" && row.peer && row.name != "silent after accept";
    EXPECT_TRUE(vn::testing::answers_with(text, head_only ? "<ok>" : row.text)) << text;
    // With a deadline of 1500 ms a search may take up to 3 s plus the margin of 1 s, the other two
    // operations 1.5 s plus 1 s.
    EXPECT_LT(took, (op_name == "search" ? 2 : 1) * timings.deadline + 1s);
  });
  // Proves that the slow name service was really asked; without a lookup the host name row would
  // have shown nothing.
  EXPECT_GE(vn::testing::slow_lookups(), 1);
  vn::testing::release_slow_names();
}

// A server of either HTTP kind whose 2xx answer never ends, with or without a length: the
// connection test reads no body (the status is its answer) and the version read after it holds
// one body of the version answer's bound, so the two requests never hold more than that body.
TEST_F(Elasticsearch, TheConnectionTestAndItsVersionReadHoldOneSmallBodyAtATime) {
  // The connection test and the version read create their connectors through the context, so it
  // needs the factory that knows both kinds.
  ctx_.connectors = factory::connector_factory();
  using Op = std::function<std::string(std::uint16_t port)>;
  std::vector<std::pair<std::string, Op>> ops;
  // The closures below copy the kind, because they run after this loop has ended and its variable
  // is gone.
  for (const std::string kind : {"elasticsearch", "rabbitmq"}) {
    ops.emplace_back(kind + " test_connection_with_config", [this, kind](std::uint16_t port) {
      records::CreateDataSourceConfig source;
      source.name = "n";
      source.type = kind;
      source.host = "127.0.0.1";
      source.port = port;
      const auto tested = run(connect::test_connection_with_config(ctx_, source));
      // The version is optional in a passed test: failing to read it turns into "none" and does
      // not make the test fail.
      return tested.success ? "passed, version " + tested.version.value_or("none")
                            : "failed: " + tested.error.value_or("");
    });
    ops.emplace_back(kind + " get_version", [this, kind](std::uint16_t port) {
      auto connector =
          take(run(ctx_.connectors->create_connector(kind, connect::ConnectionConfig{"127.0.0.1", port})));
      return failure(run(connector->get_version()));
    });
  }
  // The bound is 4 MiB, 4 x 1024 x 1024 = 4194304 bytes, and the text must name it.
  vn::testing::for_each_row(vn::testing::http_flood_rows("the response body is larger than 4194304 bytes"),
                            ops,
                            [&](const vn::testing::PeerRow& row, const std::string& op_name, const Op& op,
                                vn::testing::FakeServer* peer) {
                              const bool version = op_name.ends_with("get_version");
                              // The same endless body gives two outcomes: asked for directly, the
                              // version read reports the bound; after a connection test the error
                              // is swallowed and the version stays empty.
                              EXPECT_EQ(op(peer->port()), version ? "Failed to parse response: " + row.text
                                                                  : "passed, version none");
                            });
}

// How many requests a server held at once.
struct Overlap {
  // Atomic, since connections may be handled on different threads of the server.
  std::atomic<int> now{0};
  std::atomic<int> most{0};
};

// Reads a request's head, holds it 200 ms and answers an empty list.
asio::awaitable<void> answer_late(vn::testing::FakeConnection& c, std::shared_ptr<Overlap> overlap) {
  std::string head;
  char ch = 0;
  // Reads byte by byte up to the blank line that ends the head, so nothing beyond it is consumed.
  // The listings are GET requests without a body, so the request ends there.
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!co_await c.read_exact(&ch, 1)) co_return;
    head.push_back(ch);
  }
  // The incremented value is kept, not read again, so each request compares the count it caused
  // itself.
  const int now = ++overlap->now;
  // Raises the maximum without a lock. A failed exchange reloads "most" and the test is repeated:
  // with now = 2 and most = 1 it stores 2, but if another request has stored 3 meanwhile, the loop
  // ends and leaves 3.
  for (int most = overlap->most; now > most && !overlap->most.compare_exchange_weak(most, now);) {
  }
  // The pause keeps the request open long enough that a second one, if the client let it out,
  // would be counted while this one is held.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  pause.expires_after(200ms);
  std::error_code ec;
  co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  --overlap->now;  // before the answer, after which the next request may come
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  co_await c.write(answer);
}

// Two listings of one server asked for at once, as a new source's first sync and the user's own
// listing of it are: the server is asked for one at a time, so one answer is held at a time, and
// both are answered.
TEST_F(Elasticsearch, ListingsOfOneServerAreReadOneAtATime) {
  using Listing = std::function<std::string(std::uint16_t port)>;
  const Listing indices = [&](std::uint16_t port) {
    return failure(run(list_elasticsearch_indices(config(port))));
  };
  auto rabbitmq = [](std::uint16_t port) {
    return rabbitmq::RabbitMQConfig{"127.0.0.1", port, "guest", "guest"};
  };
  const Listing queues = [&](std::uint16_t port) {
    return failure(run(rabbitmq::list_rabbitmq_queues(rabbitmq(port))));
  };
  const Listing exchanges = [&](std::uint16_t port) {
    return failure(run(rabbitmq::list_rabbitmq_exchanges(rabbitmq(port))));
  };
  // The second pair asks for two different paths of one server, so the turn must belong to the
  // server and not to the path.
  const std::pair<const char*, std::pair<Listing, Listing>> cases[] = {
      {"two index lists", {indices, indices}},
      {"a queue list and an exchange list", {queues, exchanges}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const std::pair<Listing, Listing>& listings = c.second;
    // Shared with the server's connection coroutines, which each hold their own copy and so do not
    // depend on this scope.
    auto overlap = std::make_shared<Overlap>();
    vn::testing::FakeServer server(
        [overlap](vn::testing::FakeConnection& c) { return answer_late(c, overlap); });
    // The port is read here and copied into the closure. The launch policy forces a thread of its
    // own; a deferred call would start only at get() and the two listings could not meet.
    auto other = std::async(std::launch::async, [&, port = server.port()] { return listings.second(port); });
    EXPECT_EQ(listings.first(server.port()), "<ok>");
    EXPECT_EQ(other.get(), "<ok>");
    // Exactly 1 says two things: requests did arrive, and the two were not held at the same time.
    EXPECT_EQ(overlap->most.load(), 1);
  }
}

// Each way of being hostile in the head of the answer (the connection test) and in its body (the
// listing): the operation ends within its deadline. The credentials go with every request: there
// is no login of its own.
TEST_F(Elasticsearch, APeerHostileAtAnyPhaseIsLeftWithinTheDeadline) {
  const HttpTimings timings{300ms, 300ms};
  vn::testing::for_each_http_phase_row(false, [&](const vn::testing::PhaseRow& row, std::uint16_t port) {
    const ElasticsearchConfig c = config(port);
    // The greeting phase is the answer's head, which the probe is enough to meet; for the other
    // phases the listing is used, as it has to read the body as well.
    if (row.phase == vn::testing::Phase::greeting)
      return failure(run(probe_elasticsearch(c, net::ProbeRead::head, timings)));
    return failure(run(list_elasticsearch_indices(c, timings)));
  });
}

}  // namespace
}  // namespace vn::kinds::elasticsearch
