// Records read out of servers' answers and raw client items: Elasticsearch, RabbitMQ, the list
// conversions and the version prefixes.

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "records/conversions.h"
#include "records/elasticsearch.h"
#include "records/rabbitmq.h"
#include "records/version_prefix.h"

namespace vn::records {
namespace {

// Takes the value without checking that the parse succeeded, so pass it only literals that are
// valid JSON.
nlohmann::json parsed(std::string_view text) {
  return vn::json::parse(text).value();
}

TEST(Elasticsearch, IndexList) {
  // The index whose name starts with a dot is left out. Odd elements still give a row: an object
  // without a name gets "", and the bare 7 becomes a row with nothing set. A docs.count sent as
  // the number 5 reads as null, while the text "1kb" is kept.
  const auto indices = read_indices_answer(
                           R"([{"index":".kibana","health":"green"},)"
                           R"({"index":"logs","health":"yellow","status":"open","docs.count":5,"store.size":"1kb"},)"
                           R"({"health":"red"},7])")
                           .value();
  EXPECT_EQ(vn::json::to_text(indices),
            R"([{"name":"logs","health":"yellow","status":"open","docs_count":null,"store_size":"1kb"},)"
            R"({"name":"","health":"red","status":null,"docs_count":null,"store_size":null},)"
            R"({"name":"","health":null,"status":null,"docs_count":null,"store_size":null}])");
  EXPECT_EQ(vn::json::to_text(read_indices_answer("[]").value()), "[]");
}

TEST(Elasticsearch, Mapping) {
  // The mapping is looked up under the exact index name, so "Logs" does not find "logs". A miss,
  // or an answer that is no object, gives null mappings under the name that was asked for, not an
  // error.
  const auto answer = parsed(R"({"logs":{"mappings":{"properties":{"b":1,"a":2}}}})");
  EXPECT_EQ(vn::json::to_text(mapping_from_answer(answer, "logs")),
            R"({"index_name":"logs","mappings":{"properties":{"a":2,"b":1}}})");
  EXPECT_EQ(vn::json::to_text(mapping_from_answer(answer, "Logs")),
            R"({"index_name":"Logs","mappings":null})");
  EXPECT_EQ(vn::json::to_text(mapping_from_answer(parsed("[1]"), "x")),
            R"({"index_name":"x","mappings":null})");
}

TEST(Elasticsearch, SearchTotalsHitsAndAggregations) {
  // The total is JSON text pasted into an answer. A null relation means that none is expected; for
  // the others the loop compares presence, not the text itself.
  struct Case {
    const char* total;
    std::int64_t value;
    const char* relation;
  };
  // A total may be an object with value and relation or a bare number, which carries no relation.
  // What does not fit a signed 64-bit integer counts as 0: the fraction 42.5, and
  // 18446744073709551615, which is above the largest such value.
  for (const Case c : {Case{R"({"value":42,"relation":"gte"})", 42, "gte"},
                       {"42", 42, nullptr},
                       {R"({"value":42.5})", 0, nullptr},
                       {"18446744073709551615", 0, nullptr},
                       {"-3", -3, nullptr},
                       {"null", 0, nullptr}}) {
    const auto r = read_search_answer(std::string(R"({"hits":{"total":)") + c.total + "}}", false).value();
    EXPECT_EQ(r.total, c.value) << c.total;
    EXPECT_EQ(r.total_relation.has_value(), c.relation != nullptr) << c.total;
  }
  // The first hit has every member, the second little more than a null score. Missing index and id
  // become "", the other missing members null. The score is written as floating point, so 2 comes
  // out as 2.0.
  const std::string answer =
      R"({"hits":{"total":1,"hits":[{"_index":"i","_id":"1","_score":2,"_source":{"b":1,"a":0},)"
      R"("highlight":{"f":["<em>x</em>"]}},{"_score":null}]},"aggregations":{"n":{"value":3}}})";
  EXPECT_EQ(
      vn::json::to_text(read_search_answer(answer, false).value()),
      R"({"total":1,"total_relation":null,"hits":[{"index":"i","id":"1","score":2.0,"source":{"a":0,"b":1},)"
      R"("highlight":{"f":["<em>x</em>"]}},{"index":"","id":"","score":null,"source":null,"highlight":null}]})");
  // With true as the second argument the aggregations are kept. The searched text includes the
  // brace that closes the whole object, which shows that they are its last key.
  const std::string dsl = vn::json::to_text(read_search_answer(answer, true).value());
  EXPECT_NE(dsl.find(R"(,"aggregations":{"n":{"value":3}}})"), std::string::npos) << dsl;
  // A null aggregations member is left out even when asked for, and hits that are no array read as
  // an empty list.
  EXPECT_EQ(vn::json::to_text(read_search_answer(R"({"aggregations":null,"hits":{"hits":5}})", true).value()),
            R"({"total":0,"total_relation":null,"hits":[]})");
}

TEST(RabbitMq, ReadsAndWritesQueues) {
  // The written key order is fixed: type follows name although it arrives last. The unknown nested
  // stats are skipped, and an absent key and an explicit null both come out as null. The message
  // count 2147483648 is one more than a signed 32-bit integer holds, so that field needs a wider
  // type.
  auto queues = read_rabbitmq_queues(
      R"( [{"name":"q1","durable":true,"messages":2147483648,"stats":{"deep":[1,{"x":2}]},"type":"classic"},)"
      R"({"name":"q2","durable":null}] )");
  ASSERT_TRUE(queues) << queues.error();
  EXPECT_EQ(
      rabbitmq_queues_json(*queues),
      R"([{"name":"q1","type":"classic","durable":true,"auto_delete":null,"messages":2147483648,"consumers":null},)"
      R"({"name":"q2","type":null,"durable":null,"auto_delete":null,"messages":null,"consumers":null}])");
  auto exchanges = read_rabbitmq_exchanges(R"([{"name":"","type":"direct","auto_delete":false}])");
  ASSERT_TRUE(exchanges) << exchanges.error();
  EXPECT_EQ(rabbitmq_exchanges_json(*exchanges),
            R"([{"name":"","type":"direct","durable":null,"auto_delete":false}])");
  // No key is required in a message, unlike the name of a queue. The properties keep the shape
  // they came in, so [] and null stay distinct.
  auto messages = read_rabbitmq_messages(
      R"([{"payload":"hi","payload_bytes":2,"redelivered":true,"properties":[],"message_count":0},{"properties":null}])");
  ASSERT_TRUE(messages) << messages.error();
  EXPECT_EQ(rabbitmq_messages_json(*messages),
            R"([{"payload":"hi","payload_bytes":2,"redelivered":true,"exchange":null,"routing_key":null,)"
            R"("message_count":0,"properties":[]},{"payload":null,"payload_bytes":null,"redelivered":null,)"
            R"("exchange":null,"routing_key":null,"message_count":null,"properties":null}])");
  EXPECT_EQ(rabbitmq_queues_json({}), "[]");
}

TEST(RabbitMq, UnreadableAnswersFailWhole) {
  // One bad element fails the whole list. In the first body the queue named a is fine, yet it is
  // not returned, because the second has no name.
  for (const char* body : {
           R"([{"name":"a"},{"type":"classic"}])",      // a queue without name
           R"([{"name":null}])",                        // null name
           R"([{"name":"a","durable":"true"}])",        // text for a boolean
           R"([{"name":"a","consumers":2147483648}])",  // beyond i32
           R"([{"name":"a","messages":3.0}])",          // fraction
           R"([{"name":"a","name":"b"}])",              // repeated key
           R"([["a"]])",                                // an element that is no object
           R"([5])",
           R"({"name":"a"})",  // not an array
           R"([] x)",
       }) {
    auto r = read_rabbitmq_queues(body);
    EXPECT_FALSE(r) << body;
    // EXPECT_FALSE lets the test go on after a failure, so the error is read only when there is
    // one.
    if (!r) {
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
  EXPECT_TRUE(read_rabbitmq_queues("[]"));
}

TEST(Conversions, KafkaMessages) {
  // The timestamps depend on the process's time zone, so TZ is set to UTC for this test. The old
  // value is copied first because setenv may invalidate the pointer from getenv. Checks before the
  // restore should stay EXPECT: a failing ASSERT would return early and leave UTC to later tests.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 2024-05-01 13:45:07 UTC
  const std::int64_t base = 1714571107000;
  // A key that is not valid UTF-8 becomes null, while a bad byte in the value is replaced by
  // U+FFFD. The literal is split before b because b is a hex digit and would be taken into the
  // escape.
  const auto m = kafka_message_from_record({"\xff\xfe",
                                            "a\xff"
                                            "b",
                                            base + 123, 42},
                                           3);
  EXPECT_EQ(vn::json::to_text(m),
            R"({"partition":3,"offset":42,"timestamp":"2024-05-01 13:45:07.123","key":null,"value":"a)"
            "\xEF\xBF\xBD"
            R"(b"})");
  // Whole seconds are written without a fraction; 5 ms is padded to .005.
  EXPECT_EQ(kafka_message_from_record({"k", std::nullopt, base, 0}, 0).timestamp, "2024-05-01 13:45:07");
  EXPECT_EQ(kafka_message_from_record({"k", std::nullopt, base + 5, 0}, 0).timestamp,
            "2024-05-01 13:45:07.005");
  EXPECT_EQ(kafka_message_from_record({std::nullopt, std::nullopt, base, 0}, 0).value, "");
  EXPECT_EQ(kafka_message_from_record({"k", std::nullopt, base, 0}, 0).key, "k");
  // Far outside what the clock can show: still a text, never a crash.
  EXPECT_FALSE(kafka_message_from_record({std::nullopt, std::nullopt, INT64_MAX, 0}, 0).timestamp.empty());
  // An unset TZ is unset again, not set to the empty text in saved, since the two can select
  // different zones.
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // A topic without partitions is still listed.
  EXPECT_EQ(kafka_topic_names({{"a", {0, 1}}, {"b", {}}}), (std::vector<std::string>{"a", "b"}));
}

TEST(Conversions, RedisTexts) {
  // The length 2 is given because the string starts with a NUL, which would otherwise end it at
  // once.
  EXPECT_EQ(redis_value_text(std::string("\x00\xff", 2)), "(HEX) 00ff");
  EXPECT_EQ(redis_value_text("abc"), "abc");
  EXPECT_EQ(redis_value_text(""), "");
  // Fields and values alternate in the reply. With three items, beta has no partner and gets "".
  const auto entry = redis_stream_entry_from_reply("1-0", {"alpha", "one", "beta"});
  EXPECT_EQ(vn::json::to_text(entry),
            R"({"id":"1-0","fields":[{"field":"alpha","value":"one"},{"field":"beta","value":""}]})");
  // A byte that is not valid UTF-8 becomes the four characters \xff, while the newline stays as it
  // is.
  EXPECT_EQ(redis_key_names_text({"a\nb", "a\xff",
                                  "a\xff"
                                  "b"}),
            (std::vector<std::string>{"a\nb", "a\\xff", "a\\xffb"}));
}

TEST(Conversions, SyncIdsCommentsNamesResultSets) {
  SyncProgress running{"r1"};
  running.status = SyncStatus::in_progress;
  SyncProgress queued{"q1"};
  EXPECT_EQ(running_sync_ids({queued, running}), std::vector<std::string>{"r1"});
  // Names are folded to lower case, so Name and NAME share an entry and the later one wins: three
  // columns give two entries. A column without a comment keeps its entry, holding nothing.
  const auto comments = column_comment_map({{"Name", "first"}, {"NAME", "second"}, {"Id", std::nullopt}});
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments.at("name"), "second");
  EXPECT_EQ(comments.at("id"), std::nullopt);
  // Folding reaches beyond ASCII: Ä becomes ä.
  EXPECT_EQ(existing_name_set({"Prod", "ÄBC"}), (std::set<std::string>{"prod", "äbc"}));
  using Set = std::vector<int>;
  EXPECT_EQ(last_non_empty_result_set(std::vector<Set>{{1}, {}}), Set{1});
  EXPECT_EQ(last_non_empty_result_set(std::vector<Set>{{1}, {2, 3}}), (Set{2, 3}));
  EXPECT_EQ(last_non_empty_result_set(std::vector<Set>{{}, {}}), Set{});
}

TEST(VersionPrefix, LeadingRuns) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* digits;
  };
  // The prefix is the leading run of ASCII digits and dots, the digits the leading run of ASCII
  // digits alone. Neither skips a leading space or letter, and dots are not checked for sense:
  // "1..2." is kept whole. Bytes outside ASCII end both runs.
  for (const Case c : {Case{"8.0.32-log", "8.0.32", "8"},
                       {"15.2", "15.2", "15"},
                       {"2019 (RTM)", "2019", "2019"},
                       {"", "", ""},
                       {" 15.2", "", ""},
                       {"v8.0", "", ""},
                       {".5", ".5", ""},
                       {"1..2.", "1..2.", "1"},
                       {"12\xEF\xBC\x93", "12", "12"},
                       {"12\xE3\x80\x82"
                        "3",
                        "12", "12"},
                       {"\xEF\xBC\x91\xEF\xBC\x92", "", ""}}) {
    EXPECT_EQ(take_version_prefix(c.text), c.prefix) << c.text;
    EXPECT_EQ(take_version_digits(c.text), c.digits) << c.text;
  }
  // A run of 1000 digits comes back whole, so the prefix must be cut as text and not go through a
  // number.
  const std::string long_version(1000, '9');
  EXPECT_EQ(take_version_prefix(long_version + ".1"), long_version + ".1");
}

}  // namespace
}  // namespace vn::records
