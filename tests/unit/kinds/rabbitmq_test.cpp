/*
 * Exercises the RabbitMQ browser, connector and metadata sync through the management HTTP API,
 * against scripted fake peers and, where the harness gives one, a real server. The tests build a
 * RabbitMQConfig, run a coroutine to its end with the fixture's run(), and compare the result or
 * the exact error text. Tests by data source id first put a row in the datasources table, because
 * those calls find host, port and account there. Those on a real server create their own virtual
 * host, queues and users before reading them. The last tests measure deadlines against peers that
 * stall or flood.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "connect/connection_tests.h"
#include "connect/error_kinds.h"
#include "connect_fixture.h"
#include "factory/connector_factory.h"
#include "http_peer.h"
#include "http_phases.h"
#include "json/reader.h"
#include "kinds/rabbitmq/client.h"
#include "kinds/rabbitmq/commands.h"
#include "kinds/rabbitmq/connector.h"
#include "net/http_client.h"
#include "peer_table.h"
#include "progress/progress.h"
#include "socks5_fake.h"
#include "test_env.h"

namespace vn::kinds::rabbitmq {
namespace {

using namespace std::chrono_literals;
using connect::testing::take;
using nlohmann::json;
using vn::testing::HttpPeer;

// The variable's value, empty when unset.
std::string env(const char* name) { return vn::testing::env(name).value_or(""); }

// The real server of the test harness; without it the test fails in CI and is skipped elsewhere.
#define REQUIRE_RABBITMQ()                                                                                 \
  do {                                                                                                     \
    if (env("VN_TEST_RABBITMQ_PORT").empty()) {                                                            \
      if (env("CI") == "true") FAIL() << "RabbitMQ is required (run under tests/servers/with-servers.sh)"; \
      GTEST_SKIP() << "no RabbitMQ server (VN_TEST_RABBITMQ_PORT unset)";                                  \
    }                                                                                                      \
  } while (0)

// Shared by the tests that need the event loop, the database or a peer. A config from fake() suits
// scripted peers; real() and admin() need the harness variables, so REQUIRE_RABBITMQ() has to come
// first in a test that uses them.
class RabbitMQ : public connect::testing::ConnectFixture {
 protected:
  // Folds a Result into one string, so a test can compare an error text directly. A call that
  // succeeds gives "<ok>", which matches no expected error and shows up plainly in the failed
  // comparison.
  template <class T>
  std::string failure(Result<T> r) {
    return r ? std::string("<ok>") : r.error();
  }
  // No virtual host is given, so the default applies: requests made with this config go to paths
  // ending in %2F, the encoded "/".
  RabbitMQConfig fake(std::uint16_t port) { return RabbitMQConfig{"127.0.0.1", port, "guest", "guest"}; }
  // std::stoi throws on an empty text, so calling this with the port variable unset ends the test
  // with an exception instead of a skip.
  RabbitMQConfig real(std::string vhost = "/") {
    return RabbitMQConfig{env("VN_TEST_RABBITMQ_HOST"),
                          static_cast<std::uint16_t>(std::stoi(env("VN_TEST_RABBITMQ_PORT"))),
                          env("VN_TEST_RABBITMQ_USER"), env("VN_TEST_RABBITMQ_PASSWORD"), std::move(vhost)};
  }
  // One management call of the test's own set-up.
  long admin(const std::string& method, const std::string& path,
             std::optional<std::string> body = std::nullopt) {
    // Sends the request with the harness account and returns the HTTP status, or -1 when no
    // response came. Callers divide by 100 and compare with 2: 201 and 204 both give 2, while -1
    // gives 0 and 404 gives 4.
    net::HttpRequest r;
    const auto c = real();
    r.method = method;
    r.host = c.host;
    r.port = c.port;
    r.path = path;
    r.username = c.username;
    r.password = c.password;
    // Every method but DELETE carries a JSON body, "{}" when the caller gives none, as for the PUT
    // that creates a virtual host.
    if (method != "DELETE") r.json_body = body ? body : std::optional<std::string>("{}");
    auto o = run(net::http_request(r));
    return std::holds_alternative<net::HttpResponse>(o) ? std::get<net::HttpResponse>(o).status : -1;
  }
};

// The peer serves the answers of a route in the order listed, one per request, so the calls below
// must keep the order of the script. The six answers for the queues route are one good listing,
// four bodies that do not parse as queues, and one 503.
TEST_F(RabbitMQ, AnswersNoServerSends) {
  HttpPeer peer(
      {{"GET /api/queues/%2F",
        {{{"body", R"([{"name":"q","messages":3,"extra":{}}])"}},
         {{"body", R"([{"type":"classic"}])"}},
         {{"body", R"([{"name":"q","consumers":3000000000}])"}},
         {{"body", R"([{"name":"q","name":"r"}])"}},
         {{"body", ""}},
         {{"status", 503}}}},
       {"GET /api/exchanges/prod", {{{"body", R"([{"name":""},{"name":"amq.direct","type":"direct"}])"}}}},
       {"GET /api/queues/%2F/a%20b%2Fc%C3%A9", {{{"body", R"({"type":"classic"})"}}}},
       {"POST /api/queues/%2F/a%20b%2Fc%C3%A9/get", {{{"body", R"([{"payload":"x","properties":[]}])"}}}}});
  auto c = fake(peer.port());
  // Fields the server left out come back as null rather than failing the listing, and the unknown
  // "extra" is dropped.
  EXPECT_EQ(vn::json::to_text(run(list_rabbitmq_queues(c)).value()),
            R"([{"name":"q","type":null,"durable":null,"auto_delete":null,"messages":3,"consumers":null}])");
  // The four bad bodies in turn: an entry without a name, a consumer count of 3000000000, above
  // the signed 32-bit maximum of 2147483647, a name given twice, and an empty body. rfind(text, 0)
  // == 0 tests for a prefix, since the parser's own detail after it differs from body to body.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(failure(run(list_rabbitmq_queues(c)))
                  .rfind("Failed to parse queues: error decoding response body: ", 0),
              0u);
  // The sixth answer has a status and no body, so the message is made from the status alone.
  EXPECT_EQ(failure(run(list_rabbitmq_queues(c))), "Request failed: HTTP 503 Service Unavailable");
  c.vhost = "prod";
  // The exchange with the empty name is left out of the listing; the named one stays, with null
  // for what the answer did not say.
  EXPECT_EQ(vn::json::to_text(run(list_rabbitmq_exchanges(c)).value()),
            R"([{"name":"amq.direct","type":"direct","durable":null,"auto_delete":null}])");
  c.vhost = "/";
  // The queue name goes into the path as one encoded segment: the space becomes %20, the slash %2F
  // and é its two UTF-8 bytes %C3%A9. A bare slash would split the name into two segments and miss
  // the route. The properties arrive as an empty array, not an object, and are passed on
  // unchanged.
  EXPECT_EQ(vn::json::to_text(run(peek_rabbitmq_messages(c, "a b/cé", std::nullopt)).value()),
            R"([{"payload":"x","payload_bytes":null,"redelivered":null,"exchange":null,"routing_key":null,)"
            R"("message_count":null,"properties":[]}])");
  // The peek asks for the queue's type before it reads, so the last request recorded is the POST
  // to /get. No count was given, hence the 10 in its body, and the requeue mode asks the server to
  // put the messages back.
  const auto seen = peer.requests().back();
  EXPECT_EQ(seen["body"], R"({"ackmode":"ack_requeue_true","count":10,"encoding":"auto"})");
  EXPECT_EQ(seen["headers"]["authorization"], "Basic Z3Vlc3Q6Z3Vlc3Q=");
}

// The version is read from the overview where it lies, as a value of the whole answer would give
// it: a key given twice counts by its last value, and an answer that is not JSON fails.
TEST(RabbitMQVersion, ReadFromTheOverviewWhereItLies) {
  // Each pair holds an answer and the expected reading. A missing or null version reads as empty,
  // which is a success; a version of another type or an answer that is not an object is an error
  // with its own text. The last row has a valid object followed by a stray "x", which must fail
  // although the version could already be read.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"management_version":"3.13.7","rabbitmq_version":"3.13.7","listeners":[{"port":5672}]})",
       "3.13.7"},
      {R"({"listeners":[]})", ""},
      {R"({"rabbitmq_version":null})", ""},
      {R"({"rabbitmq_version":3})", "<rabbitmq_version is not a string>"},
      {R"({"rabbitmq_version":{"v":"3"}})", "<rabbitmq_version is not a string>"},
      {R"({"rabbitmq_version":3,"rabbitmq_version":"4.0.2"})", "4.0.2"},
      {R"({"rabbitmq_version":"4.0.2","rabbitmq_version":null})", ""},
      {R"(["3.13.7"])", "<the answer is not a JSON object>"},
      {"<html></html>", "<error>"},
      {R"({"rabbitmq_version":"3.13.7"} x)", "<error>"},
  };
  for (const auto& [answer, version] : cases) {
    const Result<std::string> read = rabbitmq_version_of(answer);
    // Three outcomes become one comparable string: the version itself, the error in angle brackets
    // when the answer is valid JSON, and plain "<error>" when it is not. For
    // {"rabbitmq_version":3} parsing succeeds, so the error text is shown; for "<html></html>" it
    // does not.
    const std::string got = read                                  ? *read
                            : vn::json::parse(answer).has_value() ? "<" + read.error() + ">"
                                                                  : "<error>";
    EXPECT_EQ(got, version) << answer;
    if (!read && got == "<error>") {
      // For text that is not JSON the error must equal the one a full parse gives, so reading the
      // version in place does not change what the user sees.
      EXPECT_EQ(read.error(), vn::json::parse(answer).error()) << answer;
    }
  }
}

// Refusals say what the server refused, from the reason of its answer: a login, a user the
// management API does not take, a virtual host or a queue the user may not use, a request it
// cannot serve. The queues whose reads a peek cannot put back as they were are never read.
TEST_F(RabbitMQ, RefusalsSayWhatWasRefused) {
  // Builds a scripted answer with the error and reason fields that the refusal texts are derived
  // from.
  const auto refusal = [](long status, std::string error, std::string reason) {
    return json{{"status", status}, {"body", {{"error", error}, {"reason", reason}}}};
  };
  // The seven answers for the queues route pair up, in order, with the seven texts of the loop
  // below. The /get routes would answer a read with success, so a read sent by mistake would show
  // in the recorded requests.
  HttpPeer peer(
      {{"GET /api/queues/%2F",
        {refusal(401, "not_authorized", "Login failed"), refusal(401, "not_authorised", "Not management user"),
         refusal(401, "not_authorised", "User not authorised to access virtual host"),
         refusal(403, "not_authorised", "ACCESS_REFUSED - access to vhost refused"), refusal(403, "nope", "r"),
         refusal(400, "bad_request", "wrong input"), {{"status", 401}}}},
       {"GET /api/queues/%2F/quorum", {{{"body", R"({"type":"quorum"})"}}}},
       {"GET /api/queues/%2F/stream", {{{"body", R"({"type":"stream"})"}}}},
       {"POST /api/queues/%2F/quorum/get", {{{"body", "[]"}}}},
       {"POST /api/queues/%2F/stream/get", {{{"body", "[]"}}}}});
  auto c = fake(peer.port());
  // Three 401 answers differ in their reason alone and give three different texts, so the status
  // is not enough to choose one. A 403 whose error is not "not_authorised" falls back to the
  // general form with its reason, and a 401 without a body counts as a failed login.
  for (const char* text : {"Authentication failed: invalid username or password",
                           "Access refused: the user has no management tag (the management API takes users "
                           "tagged management, policymaker, monitoring or administrator)",
                           "Access refused: the user has no permissions on the virtual host '/'",
                           "Access refused: access to vhost refused", "Request failed: HTTP 403 Forbidden: r",
                           "Request failed: HTTP 400 Bad Request: wrong input",
                           "Authentication failed: invalid username or password"})
    EXPECT_EQ(failure(run(list_rabbitmq_queues(c))), text);
  // The type from the first GET decides: quorum and stream are refused before any message is
  // taken.
  EXPECT_EQ(failure(run(peek_rabbitmq_messages(c, "quorum", 1))), fmt::format(fmt::runtime(kQuorumPeekRefused), "quorum"));
  EXPECT_EQ(failure(run(peek_rabbitmq_messages(c, "stream", 1))), fmt::format(fmt::runtime(kStreamPeekRefused), "stream"));
  for (const auto& request : peer.requests()) EXPECT_EQ(request["method"], "GET") << request["target"];
  // The refusal templates must not be classed as connection or login errors, since the server was
  // reached and accepted the account.
  for (const char* text : {kQuorumPeekRefused.data(), kStreamPeekRefused.data()}) {
    EXPECT_FALSE(connect::is_connection_error(text));
    EXPECT_FALSE(connect::is_auth_error(text));
  }
}

TEST_F(RabbitMQ, FailuresBeforeTheHeadNameTheirCauseAndSwitchOnce) {
  // Starting a server and stopping it yields a port that was just free, so connecting to it is
  // refused at once instead of timing out.
  vn::testing::FakeServer closed;
  const unsigned port = closed.port();
  closed.stop();
  add_source("mq", "rabbitmq", "127.0.0.1", port);
  EXPECT_EQ(failure(run(get_rabbitmq_queues(ctx_, "mq"))),
            "Failed to get queues: error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                "/api/queues/%2F): Connection refused (os error 111)");
  // The stored source still names the closed port. The proxy relays to this peer, so the same
  // source can be listed only by way of the proxy.
  HttpPeer peer({{"GET /api/queues/%2F", {{{"body", "[]"}}}}});
  vn::testing::Socks5Fake vpn(vn::testing::Socks5Mode::relay, peer.port());
  set_proxy(vpn.address());
  EXPECT_EQ(take(run(get_rabbitmq_queues(ctx_, "mq"))), "[]");
  // The success through the proxy is stored on the source as use_proxy = 1.
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'mq'"), "1");
  // An existing source of another kind gives the same error as a missing one, and no connection is
  // tried.
  add_source("es", "elasticsearch", "127.0.0.1", port);
  EXPECT_EQ(failure(run(get_rabbitmq_queues(ctx_, "es"))), "Data source not found or not RabbitMQ type");
}

TEST_F(RabbitMQ, RealServerQueuesExchangesAndPeek) {
  REQUIRE_RABBITMQ();
  ASSERT_EQ(admin("PUT", "/api/vhosts/vn-browse") / 100, 2);
  // Permissions belong to a virtual host, so the account is given configure, write and read on the
  // new one before it declares or reads queues there.
  ASSERT_EQ(admin("PUT", "/api/permissions/vn-browse/" + real().username,
                  R"({"configure":".*","write":".*","read":".*"})") /
                100,
            2);
  ASSERT_EQ(admin("PUT", "/api/queues/vn-browse/orders.main", R"({"durable":true})") / 100, 2);
  for (const char* payload : {"one", "two", "three"}) {
    // The default exchange routes by queue name, so the routing key has to equal "orders.main" for
    // the message to arrive. Publishing one at a time fixes the order that the peek checks.
    ASSERT_EQ(admin("POST", "/api/exchanges/vn-browse/amq.default/publish",
                    json({{"properties", json::object()},
                          {"routing_key", "orders.main"},
                          {"payload", payload},
                          {"payload_encoding", "string"}})
                        .dump()) /
                  100,
              2);
  }
  auto c = real("vn-browse");
  auto queues = run(list_rabbitmq_queues(c));
  ASSERT_TRUE(queues) << queues.error();
  ASSERT_EQ(queues->size(), 1u);
  EXPECT_EQ((*queues)[0].name, "orders.main");
  EXPECT_EQ((*queues)[0].durable, true);
  auto exchanges = run(list_rabbitmq_exchanges(c));
  ASSERT_TRUE(exchanges) << exchanges.error();
  // The server's default exchange has an empty name and must not be listed. The bound of six below
  // is met by the predeclared amq.* exchanges of a fresh virtual host.
  for (const auto& e : *exchanges) EXPECT_FALSE(e.name.empty());
  EXPECT_GE(exchanges->size(), 6u);
  auto peeked = run(peek_rabbitmq_messages(c, "orders.main", 2));
  ASSERT_TRUE(peeked) << peeked.error();
  ASSERT_EQ(peeked->size(), 2u);
  EXPECT_EQ((*peeked)[0].payload, "one");
  // Put back: a second peek sees them again, now redelivered.
  auto again = run(peek_rabbitmq_messages(c, "orders.main", 3));
  // Asking for three after a peek of two gives all three: the two returned to the front of the
  // queue and the one not yet read.
  ASSERT_EQ(again->size(), 3u);
  EXPECT_EQ((*again)[0].redelivered, true);

  // The browser sees the vhost the data source names.
  take(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, username, password, database) "
                     "VALUES ('mq', 'n', 'rabbitmq', ?, ?, ?, ?, 'vn-browse')",
                     {c.host, c.port, c.username, c.password}));
  // This path goes through the stored row, whose database column holds the virtual host, rather
  // than through a config built by the test.
  EXPECT_NE(take(run(get_rabbitmq_queues(ctx_, "mq"))).find("\"orders.main\""), std::string::npos);

  // A quorum queue with a delivery limit keeps every message however often it is peeked at; a
  // stream queue is refused as well.
  ASSERT_EQ(admin("PUT", "/api/queues/vn-browse/orders.quorum",
                  R"({"durable":true,"arguments":{"x-queue-type":"quorum","x-delivery-limit":2}})") /
                100,
            2);
  ASSERT_EQ(admin("PUT", "/api/queues/vn-browse/orders.stream",
                  R"({"durable":true,"arguments":{"x-queue-type":"stream"}})") /
                100,
            2);
  ASSERT_EQ(admin("POST", "/api/exchanges/vn-browse/amq.default/publish",
                  R"({"properties":{},"routing_key":"orders.quorum","payload":"q1","payload_encoding":"string"})") /
                100,
            2);
  // Three rounds are one more than the delivery limit of 2, so reads that requeued the message
  // would use up its deliveries. The refusal has to come each time.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(failure(run(peek_rabbitmq_messages(c, "orders.quorum", 1))),
              fmt::format(fmt::runtime(kQuorumPeekRefused), "orders.quorum"));
  EXPECT_EQ(failure(run(peek_rabbitmq_messages(c, "orders.stream", 1))),
            fmt::format(fmt::runtime(kStreamPeekRefused), "orders.stream"));
  // A missing queue gives a 404, which has the same text as a missing virtual host further down.
  EXPECT_EQ(failure(run(peek_rabbitmq_messages(c, "no.such.queue", 1))),
            "Resource not found: please check if Management plugin is enabled and vhost is correct");
  // A user without a management tag, one without permissions on the virtual host, and one that may
  // not read the queue.
  struct User {
    // An empty permissions text means that no permissions are set at all, unlike the writer's
    // empty patterns, which are set and match no queue. The text is the start of the expected
    // refusal.
    std::string name, tags, permissions, text;
  };
  const std::vector<User> users = {
      {"vn-untagged", "", "", "Access refused: the user has no management tag"},
      {"vn-outsider", "management", "", "Access refused: the user has no permissions on the virtual host 'vn-browse'"},
      {"vn-writer", "management", R"({"configure":"","write":".*","read":""})",
       "Access refused: access to queue 'orders.main' in vhost 'vn-browse' refused for user 'vn-writer'"},
  };
  for (const User& u : users) {
    SCOPED_TRACE(u.name);
    ASSERT_EQ(admin("PUT", "/api/users/" + u.name, json({{"password", "pw"}, {"tags", u.tags}}).dump()) / 100, 2);
    if (!u.permissions.empty()) {
      ASSERT_EQ(admin("PUT", "/api/permissions/vn-browse/" + u.name, u.permissions) / 100, 2);
    }
    // Works on a copy, because c must keep the harness account for the later rounds and checks.
    auto as_user = c;
    as_user.username = u.name;
    as_user.password = "pw";
    // Compares the start only, as the untagged user's full message goes on to list the accepted
    // tags.
    EXPECT_EQ(failure(run(peek_rabbitmq_messages(as_user, "orders.main", 1))).rfind(u.text, 0), 0u);
    // A missing tag bars the user from the whole management API, so the connection test must fail
    // with the same text. The other two users have a tag and lack rights on the virtual host or
    // queue alone.
    if (u.tags.empty()) {
      auto connector = take(run(new_rabbitmq_connector(
          connect::ConnectionConfig{c.host, c.port, u.name, std::string("pw"), std::string("vn-browse")})));
      EXPECT_EQ(failure(run(connector->test_connection())).rfind(u.text, 0), 0u);
    }
    EXPECT_EQ(admin("DELETE", "/api/users/" + u.name) / 100, 2);
  }

  // Comes after the last use of c with its right password, since the change stays. admin() builds
  // its own config from real(), so the clean-up below still works.
  c.password = "wrong";
  EXPECT_EQ(failure(run(list_rabbitmq_queues(c))), "Authentication failed: invalid username or password");
  EXPECT_EQ(failure(run(list_rabbitmq_queues(real("no-such-vhost")))),
            "Resource not found: please check if Management plugin is enabled and vhost is correct");
  // Deleting the virtual host takes its queues and messages with it, so the next run starts from
  // an empty one.
  ASSERT_EQ(admin("DELETE", "/api/vhosts/vn-browse") / 100, 2);
}

TEST_F(RabbitMQ, RealServerConnector) {
  REQUIRE_RABBITMQ();
  const auto c = real();
  auto connector =
      take(run(new_rabbitmq_connector(connect::ConnectionConfig{c.host, c.port, c.username, c.password})));
  EXPECT_EQ(run(connector->test_connection()).value(), true);
  auto version = run(connector->get_version());
  ASSERT_TRUE(version) << version.error();
  // Tied to the 3.10 series of the harness server; a harness with another series needs a new
  // prefix here.
  EXPECT_EQ(version->rfind("3.10.", 0), 0u);
  EXPECT_EQ(connector->check_version_compatibility(*version), records::VersionCompatibility::supported);
  // guest/guest stands in for absent credentials.
  auto guest = take(run(new_rabbitmq_connector(connect::ConnectionConfig{c.host, c.port})));
  EXPECT_EQ(run(guest->test_connection()).value(), true);
  auto wrong = take(run(new_rabbitmq_connector(connect::ConnectionConfig{c.host, c.port, "guest", "bad"})));
  EXPECT_EQ(failure(run(wrong->test_connection())), "Authentication failed: invalid username or password");

  // Through a proxy that wants a login, given as "user:password@host:port".
  if (!env("VN_TEST_SOCKS5_AUTH_PORT").empty()) {
    // The proxy is set on a copy of the config. The listing succeeds only if the login in front of
    // the "@" is split off and given to the proxy.
    auto proxied = c;
    proxied.proxy = env("VN_TEST_SOCKS5_AUTH_USER") + ":" + env("VN_TEST_SOCKS5_AUTH_PASSWORD") + "@" +
                    env("VN_TEST_SOCKS5_HOST") + ":" + env("VN_TEST_SOCKS5_AUTH_PORT");
    auto queues = run(list_rabbitmq_queues(proxied));
    EXPECT_TRUE(queues) << queues.error();
  }
}

// A source that names no account, stored with empty texts or without values, uses the default
// account on every path: the saved test, the unsaved test and browsing.
TEST_F(RabbitMQ, EveryPathOfASourceWithoutAccountUsesTheDefaultOne) {
  REQUIRE_RABBITMQ();
  // The tests of saved and unsaved sources create their connector through the context, so the real
  // factory has to be in place before the first of them.
  ctx_.connectors = factory::connector_factory();
  const auto c = real();
  take(pool_->execute(
      "INSERT INTO datasources (id, name, type, host, port, username, password, status) VALUES "
      "('empty', 'n', 'rabbitmq', ?, ?, '', '', 'unknown'), ('none', 'm', 'rabbitmq', ?, ?, NULL, NULL, 'unknown')",
      {c.host, c.port, c.host, c.port}));
  for (const char* id : {"empty", "none"}) {
    SCOPED_TRACE(id);
    auto tested = run(connect::test_connection(ctx_, id));
    ASSERT_TRUE(tested) << tested.error();
    EXPECT_TRUE(tested->success) << tested->error.value_or("");
    // The row was inserted as 'unknown', so "connected" shows that the saved test wrote its
    // outcome back.
    EXPECT_EQ(column("SELECT status FROM datasources WHERE id = ?", {std::string(id)}), "connected");
    auto queues = run(get_rabbitmq_queues(ctx_, id));
    EXPECT_TRUE(queues) << queues.error();
  }
  // An empty text and an absent value are different inputs and both must lead to the default
  // account; given.has_value() in the message tells which one failed.
  for (std::optional<std::string> given : {std::optional<std::string>(""), std::optional<std::string>()}) {
    records::CreateDataSourceConfig config;
    config.name = "n";
    config.type = "rabbitmq";
    config.host = c.host;
    config.port = c.port;
    config.username = given;
    config.password = given;
    auto tested = run(connect::test_connection_with_config(ctx_, config));
    EXPECT_TRUE(tested.success) << given.has_value();
  }
}

}  // namespace
}  // namespace vn::kinds::rabbitmq

namespace vn::kinds::rabbitmq {
namespace {

// The queue route has one answer, which is served again on later requests, while the exchange
// route changes to a 401. The second sync therefore fails over the exchanges alone, although the
// queues could still be listed.
TEST_F(RabbitMQ, SyncListsQueuesAndNeedsTheExchanges) {
  HttpPeer peer({{"GET /api/queues/prod", {{{"body", R"([{"name":"a"},{"name":"b"}])"}}}},
                 {"GET /api/exchanges/prod", {{{"body", "[]"}}, {{"status", 401}}}}});
  take(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('mq', 'n', 'rabbitmq', "
                     "'127.0.0.1', ?)",
                     {static_cast<int>(peer.port())}));
  // Progress has to be started first: the cancel signal is looked up by the same source id and
  // dereferenced without a check.
  run(sync::start_sync_progress("mq", "n", "rabbitmq"));
  connect::SyncRun sync_run;
  sync_run.datasource_id = "mq";
  sync_run.batch_id = "b1";
  sync_run.pool = *pool_;
  sync_run.cancel_signal = *run(sync::get_cancel_signal("mq"));
  auto connector = take(run(new_rabbitmq_connector(
      connect::ConnectionConfig{"127.0.0.1", peer.port(), std::nullopt, std::nullopt, "prod"})));
  auto summary = run(connector->sync_metadata(sync_run));
  ASSERT_TRUE(summary) << summary.error();
  // The message counts queues only, two here; the empty exchange list adds nothing to it.
  EXPECT_EQ(summary->message, "同步完成：2 个队列");
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'rabbitmq_queue'"), 2);
  EXPECT_EQ(failure(run(connector->sync_metadata(sync_run))),
            "Authentication failed: invalid username or password");
}

// An empty `database` names the default virtual host for the sync as it does for the browser.
TEST_F(RabbitMQ, SyncOfAnEmptyDatabaseListsTheDefaultVirtualHost) {
  // Both routes end in %2F, so a sync that sent the empty name as it stands would miss them and
  // fail.
  HttpPeer peer({{"GET /api/queues/%2F", {{{"body", R"([{"name":"q"}])"}}}},
                 {"GET /api/exchanges/%2F", {{{"body", "[]"}}}}});
  take(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('mq', 'n', 'rabbitmq', "
                     "'127.0.0.1', ?)",
                     {static_cast<int>(peer.port())}));
  run(sync::start_sync_progress("mq", "n", "rabbitmq"));
  connect::SyncRun sync_run;
  sync_run.datasource_id = "mq";
  sync_run.batch_id = "b1";
  sync_run.pool = *pool_;
  sync_run.cancel_signal = *run(sync::get_cancel_signal("mq"));
  // Runs the same sync with no database and with an empty one; each must find the single queue.
  for (std::optional<std::string> database : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto connector = take(run(new_rabbitmq_connector(
        connect::ConnectionConfig{"127.0.0.1", peer.port(), std::nullopt, std::nullopt, database})));
    auto summary = run(connector->sync_metadata(sync_run));
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(summary->message, "同步完成：1 个队列") << database.has_value();
  }
}

// Servers that never answer as a management API, and a host name the name service is slow to
// give: each operation ends at its deadline (plus a margin), the peak memory stays small, and no
// thread or socket is left.
TEST_F(RabbitMQ, HostilePeersAndSlowNamesEndEveryOperationAtItsDeadline) {
  // Without the slow name service the rest does not run, as the row without a peer depends on it.
  if (!vn::testing::with_slow_names()) return;
  const HttpTimings timings{1500ms, 1500ms};
  const std::vector<vn::testing::PeerRow> rows = vn::testing::http_peer_rows("timed out after 1500 ms");
  using Op = std::function<std::string(const RabbitMQConfig&)>;
  // Each operation returns its failure text, so one table can cross every kind of peer with every
  // operation.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"test_connection",
       [&](const RabbitMQConfig& c) {
         return failure(run(rabbitmq_overview(c, net::ProbeRead::head, timings)));
       }},
      {"queues", [&](const RabbitMQConfig& c) { return failure(run(list_rabbitmq_queues(c, timings))); }},
      {"messages",
       [&](const RabbitMQConfig& c) { return failure(run(peek_rabbitmq_messages(c, "q", 5, timings))); }},
  };
  // The runtime's threads for the client's calls, started by a first call, are no row's.
  (void)ops[0].second(fake(vn::testing::closed_port()));
  vn::testing::for_each_row(rows, ops, [&](const vn::testing::PeerRow& row, const std::string& op_name, const Op& op,
                                          vn::testing::FakeServer* peer) {
    // A row without a peer is the slow name: the host is replaced, the lookup itself uses up the
    // deadline, and the port is not reached.
    RabbitMQConfig c = fake(peer ? peer->port() : 15672);
    if (!peer) c.host = "slow.example";
    std::string text;
    const auto took = vn::testing::timed([&] { text = op(c); });
    // The connection test wants the head only.
    const bool head_only = op_name == "test_connection" && row.peer && row.name != "silent after accept";
    EXPECT_TRUE(vn::testing::answers_with(text, head_only ? "<ok>" : row.text)) << text;
    // With a deadline of 1500 ms each operation must return in under 2500 ms; the extra second
    // leaves room for a busy machine.
    EXPECT_LT(took, timings.deadline + 1s);
  });
  // Shows that the slow resolver was really asked, so the slow-name row did not end early for some
  // other reason.
  EXPECT_GE(vn::testing::slow_lookups(), 1);
  vn::testing::release_slow_names();
}

// Each way of being hostile in the head of the answer (the connection test), in its body (the
// listing of queues) and in the read of messages, which takes them and puts them back (the
// equivalent of an acknowledgement): the operation ends within its deadline. The credentials go
// with every request: there is no login of its own.
TEST_F(RabbitMQ, APeerHostileAtAnyPhaseIsLeftWithinTheDeadline) {
  using vn::testing::Phase;
  const HttpTimings timings{300ms, 300ms};
  // Passing true adds the commit rows, which are left out otherwise. The deadline of 300 ms must
  // match the one in the table's expected text, "timed out after 300 ms".
  vn::testing::for_each_http_phase_row(true, [&](const vn::testing::PhaseRow& row, std::uint16_t port) {
    const RabbitMQConfig c = fake(port);
    if (row.phase == Phase::greeting)
      return failure(run(rabbitmq_overview(c, net::ProbeRead::head, timings)));
    if (row.phase == Phase::commit) return failure(run(peek_rabbitmq_messages(c, "q", 5, timings)));
    // The remaining phases list the queues, which needs the whole body, so a good head followed by
    // a stalled or endless body has to end at the deadline.
    return failure(run(list_rabbitmq_queues(c, timings)));
  });
}

}  // namespace
}  // namespace vn::kinds::rabbitmq
