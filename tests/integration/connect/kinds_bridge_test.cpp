#include <gtest/gtest.h>

#include <string>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "http_peer.h"

namespace vn::testing {
namespace {

using nlohmann::json;

TEST(KindsBridge, ElasticsearchAndRabbitMQCommands) {
  // The queue path ends in %2F, the percent-encoded slash that names RabbitMQ's default virtual
  // host.
  HttpPeer peer(
      {{"GET /_cat/indices", {{{"body", R"([{"index":"logs","health":"green"}])"}}}},
       {"POST /logs/_search", {{{"body", R"({"hits":{"total":1,"hits":[{"_id":"1","_source":{"a":1}}]}})"}}}},
       {"GET /api/queues/%2F", {{{"body", R"([{"name":"q"}])"}}}}});
  BridgeClient bridge(VARNITUDE_EXE);
  auto create = [&](const std::string& type) {
    json config = {{"name", type}, {"type", type}, {"host", "127.0.0.1"}, {"port", peer.port()}};
    return ok(bridge.call("create_data_source", {{"config", config}}))["id"].get<std::string>();
  };
  const std::string es = create("elasticsearch");
  const std::string mq = create("rabbitmq");
  // Fields the peer leaves out must come back as null, not be dropped from the row.
  EXPECT_EQ(
      ok(bridge.call("get_elasticsearch_indices", {{"id", es}})),
      json::parse(R"([{"name":"logs","health":"green","status":null,"docs_count":null,"store_size":null}])"));
  // The body travels as JSON text, not as an object. A hit without _index answers an empty string,
  // while a missing score or highlight answers null.
  EXPECT_EQ(
      ok(bridge.call("search_elasticsearch_dsl", {{"id", es}, {"index", "logs"}, {"body", R"({"size":1})"}})),
      json::parse(R"({"total":1,"total_relation":null,"hits":[{"index":"","id":"1","score":null,)"
                  R"("source":{"a":1},"highlight":null}]})"));
  // Both the id and the body are bad here: the JSON error must win, so the body is parsed before
  // the source is looked up.
  EXPECT_EQ(err(bridge.call("search_elasticsearch_dsl", {{"id", "nope"}, {"index", "i"}, {"body", "{"}}))
                .rfind("Invalid JSON: ", 0),
            0u);
  EXPECT_EQ(err(bridge.call("get_elasticsearch_indices", {{"id", mq}})),
            "Data source not found or not Elasticsearch type");
  EXPECT_EQ(
      err(bridge.call("get_elasticsearch_mapping", json::object())),
      "invalid args `id` for command `get_elasticsearch_mapping`: command get_elasticsearch_mapping missing "
      "required key id");
  EXPECT_EQ(ok(bridge.call("get_rabbitmq_queues", {{"id", mq}}))[0]["name"], "q");
  EXPECT_EQ(err(bridge.call("get_rabbitmq_queue_messages", {{"id", mq}, {"queue", "q"}, {"count", -1}})),
            "invalid args `count` for command `get_rabbitmq_queue_messages`: invalid value: integer `-1`, "
            "expected a "
            "count from 0 to 10000");
  EXPECT_EQ(err(bridge.call("get_rabbitmq_queue_messages", {{"id", mq}, {"queue", "q"}, {"count", 2.5}}))
                .rfind("invalid args `count`", 0),
            0u);
  EXPECT_EQ(bridge.finish(), 0);
}

}  // namespace
}  // namespace vn::testing
