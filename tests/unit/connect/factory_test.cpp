/*
 * Exercises the real connector factory, with connectors talking to fake local HTTP and SOCKS5
 * servers or to a local port that refuses. The HTTP fake keeps the request heads it received, so a
 * test can compare both the connector's answer and what was sent for it. Kinds differ in where an
 * unreachable server shows: some fail while being built, others build and fail in test_connection.
 * The exact error texts are checked because is_connection_error classifies a failure by its words.
 */
#include <gtest/gtest.h>

#include "connect/error_kinds.h"
#include "connect_fixture.h"
#include "factory/connector_factory.h"
#include "kinds/elasticsearch/client.h"
#include "kinds/rabbitmq/client.h"
#include "socks5_fake.h"

namespace vn::factory {
namespace {

using registry::testing::take;

using vn::testing::HttpFake;

// Adds nothing of its own; the name groups the tests over the shared database fixture.
class Factory : public connect::testing::ConnectFixture {};

TEST_F(Factory, TableAndUnavailableKinds) {
  auto table = connector_registry();
  // Adding or removing a kind in the registry changes this count, so it must be updated along with
  // the table.
  EXPECT_EQ(table.size(), 11u);
  struct Case {
    const char* kind;
    const char* text;
  };
  // The lookup neither folds case nor trims: a capital letter or a trailing space makes the kind
  // unknown, and the message repeats the name just as it was given.
  const Case cases[] = {
      {"MySQL", "Unsupported datasource type: MySQL"},
      {"mysql ", "Unsupported datasource type: mysql "},
  };
  for (const auto& c : cases) {
    auto made = run(create_connector(c.kind, connect::ConnectionConfig{"h", 1}));
    ASSERT_FALSE(made) << c.kind;
    EXPECT_EQ(made.error(), c.text);
  }
  // PostgreSQL connects for real: a refused port fails once prefixed, with the cause's words.
  auto pg = run(create_connector("postgresql", connect::ConnectionConfig{"127.0.0.1", 1}));
  ASSERT_FALSE(pg);
  // Position 0 requires the prefix at the very start and directly followed by the driver's own
  // words, so a prefix added twice would fail here.
  EXPECT_EQ(pg.error().rfind("Failed to connect to PostgreSQL: connection to server at ", 0), 0u) << pg.error();
  EXPECT_NE(pg.error().find("Connection refused"), std::string::npos) << pg.error();
  // RocketMQ connects inside each operation: made without the network, its test then fails.
  auto rocketmq = run(create_connector("rocketmq", connect::ConnectionConfig{"127.0.0.1", 1}));
  // The made connector is proof that the refused port was not contacted while building, in
  // contrast to PostgreSQL above.
  ASSERT_TRUE(rocketmq);
  EXPECT_FALSE(run((*rocketmq)->test_connection()));
  // The kind is checked before the store is read.
  EXPECT_EQ(run(create_datasource_connector(ctx_, *pool_, "MySQL", "missing")).error(),
            "Unsupported datasource type: MySQL");
  // The same missing id with a known kind now gets as far as the store. The two different errors
  // together show the order of the checks.
  EXPECT_EQ(run(create_datasource_connector(ctx_, *pool_, "rabbitmq", "missing")).error(),
            "Data source not found");
}

TEST_F(Factory, ElasticsearchProbeAndVersion) {
  // One canned answer serves both calls below, the probe and the version.
  HttpFake server(200, R"({"name":"n","version":{"number":"8.11.0"}})");
  connect::ConnectionConfig config{"127.0.0.1", server.port(), "elastic"};
  auto es = take(run(create_connector("elasticsearch", config)));
  EXPECT_EQ(run(es->test_connection()).value(), true);
  EXPECT_EQ(run(es->get_version()).value(), "8.11.0");
  // The probe is a plain GET of the root path; front() is the first request the fake received.
  EXPECT_EQ(server.heads().front().rfind("GET / HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server.heads().front().find("Authorization"), std::string::npos);  // no password: no header
  // Setting the optional password is what brings in the login header; the requests before this had
  // a user name but no password, and so no header.
  config.password = "";
  auto with_login = take(run(create_connector("elasticsearch", config)));
  (void)run(with_login->test_connection());
  EXPECT_NE(server.heads().back().find("Authorization: Basic ZWxhc3RpYzo="), std::string::npos);

  HttpFake denied(401, R"({"error":{"reason":"x"}})");
  auto es401 =
      take(run(create_connector("elasticsearch", connect::ConnectionConfig{"127.0.0.1", denied.port()})));
  // A 401 gives this fixed text, and the reason in the server's body is left out. Connection tests
  // take the same wording for a login refusal and do not try the proxy.
  EXPECT_EQ(run(es401->test_connection()).error(), "Authentication failed: invalid username or password");

  // Unreachable: built all the same; the test fails with a network-type text.
  auto nobody = take(run(create_connector("elasticsearch", connect::ConnectionConfig{"127.0.0.1", 1})));
  auto failed = run(nobody->test_connection());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Connection failed: ", 0), 0u) << failed.error();
  // The failure has to be recognisable from its text alone, as no error code travels with it.
  EXPECT_TRUE(connect::is_connection_error(failed.error())) << failed.error();

  // Through the proxy.
  vn::testing::Socks5Fake proxy(vn::testing::Socks5Mode::relay, server.port());
  // The target is not where the fake server listens; the proxy relays to the fake's port instead.
  // Getting the version back therefore shows that the request went through the proxy.
  connect::ConnectionConfig via{"10.0.0.5", 9200};
  via.socks5_proxy = proxy.address();
  auto proxied = take(run(create_connector("elasticsearch", via)));
  EXPECT_EQ(run(proxied->get_version()).value(), "8.11.0");
}

TEST_F(Factory, ElasticsearchErrorTexts) {
  struct Case {
    long status;
    const char* body;
    const char* text;
  };
  // A 401 wins over whatever the body says. Otherwise the first root cause's reason is preferred,
  // then the outer reason with the type in brackets; a type without a reason still leaves the
  // bracket and a space. A body that yields none of these falls back to the status line, and 599
  // shows the wording for a code without a known name.
  const Case cases[] = {
      {401, R"({"error":{"reason":"r"}})", "Authentication failed: invalid username or password"},
      {404, R"({"error":{"root_cause":[{"reason":"no such index [logs]"}],"reason":"other"}})",
       "HTTP 404 Not Found: no such index [logs]"},
      {400, R"({"error":{"type":"parse_exception"}})", "HTTP 400 Bad Request: [parse_exception] "},
      {400, R"({"error":{"root_cause":[{"reason":""}],"reason":"outer","type":"t"}})",
       "HTTP 400 Bad Request: [t] outer"},
      {500, "", "Request failed: HTTP 500 Internal Server Error"},
      {500, "<html>", "Request failed: HTTP 500 Internal Server Error"},
      {500, R"({"error":"plain"})", "Request failed: HTTP 500 Internal Server Error"},
      {599, "{}", "Request failed: HTTP 599 <unknown status code>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kinds::elasticsearch::parse_elasticsearch_error(c.status, c.body), c.text) << c.body;
  // An answer too long to be an error object is not looked into: a value of it all would take
  // several times its size.
  const std::string long_answer = R"({"error":{"reason":")" + std::string(70'000, 'x') + R"("}})";
  EXPECT_EQ(kinds::elasticsearch::parse_elasticsearch_error(500, long_answer),
            "Request failed: HTTP 500 Internal Server Error");
  // RabbitMQ maps statuses in its own way: 403 keeps the general wording, while 404 gets a hint
  // about the plugin and the vhost.
  EXPECT_EQ(kinds::rabbitmq::rabbitmq_status_error(403).value(), "Request failed: HTTP 403 Forbidden");
  EXPECT_EQ(kinds::rabbitmq::rabbitmq_status_error(404).value(),
            "Resource not found: please check if Management plugin is enabled and vhost is correct");
}

// The probe asks the management API for its overview. With no user or password in the settings a
// default login is still sent, unlike Elasticsearch, which then sends no header.
TEST_F(Factory, RabbitMqOverview) {
  HttpFake server(200, R"({"rabbitmq_version":"3.12.4","cluster_name":"c"})");
  auto mq = take(run(create_connector("rabbitmq", connect::ConnectionConfig{"127.0.0.1", server.port()})));
  EXPECT_EQ(run(mq->test_connection()).value(), true);
  // Taken from rabbitmq_version in the canned answer; the cluster name beside it plays no part.
  EXPECT_EQ(run(mq->get_version()).value(), "3.12.4");
  EXPECT_EQ(server.heads().front().rfind("GET /api/overview HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.heads().front().find("Authorization: Basic Z3Vlc3Q6Z3Vlc3Q="),
            std::string::npos);  // guest

  connect::ConnectionConfig empty{"127.0.0.1", server.port(), "u", ""};
  (void)run(take(run(create_connector("rabbitmq", empty)))->test_connection());
  // An empty password is one not given (the saved test hands an unsaved one on as empty).
  EXPECT_NE(server.heads().back().find("Authorization: Basic dTpndWVzdA=="), std::string::npos);  // "u:guest"

  // A fake of its own for each answer, because a fake's status and body are set when it is made.
  HttpFake missing(404, "");
  auto mq404 =
      take(run(create_connector("rabbitmq", connect::ConnectionConfig{"127.0.0.1", missing.port()})));
  // The probe words a 404 by its status line, not with the plugin hint that rabbitmq_status_error
  // gives for the same code.
  EXPECT_EQ(run(mq404->test_connection()).error(), "Connection failed: HTTP 404 Not Found");
  HttpFake no_version(200, R"({"cluster_name":"c"})");
  auto mq_nv =
      take(run(create_connector("rabbitmq", connect::ConnectionConfig{"127.0.0.1", no_version.port()})));
  // An overview without the version field still counts as a successful answer: value() holds a
  // text here, not an error.
  EXPECT_EQ(run(mq_nv->get_version()).value(), "");
}

}  // namespace
}  // namespace vn::factory
