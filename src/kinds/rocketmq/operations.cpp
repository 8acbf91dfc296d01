/*
 * Browses a RocketMQ cluster over its remoting protocol: it asks the name server for the brokers,
 * then asks the first broker for topics, consumer groups, offsets and messages. The broker lookup
 * comes first because later requests need the address it builds; get_rocketmq_max_offset instead
 * takes host and port from its caller. Single requests go through one helper, while a message pull
 * holds one connection for its heartbeat and pull frames. JSON answers have their keys quoted
 * before they are parsed. No state is kept between calls, and failures travel back as Result
 * errors.
 */
#include "kinds/rocketmq/operations.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "wire/rocketmq/message.h"

namespace vn::kinds::rocketmq {
namespace {

using nlohmann::json;
using wire::rocketmq::ExtFields;
using wire::rocketmq::RemotingRequest;
using wire::rocketmq::RocketMQRemotingResponse;

// Used when the caller gives no limit. It sets both the batch size asked for and how far before
// the queue's end a pull without a start offset begins.
constexpr std::int64_t kDefaultLimit = 50;

// Only an absent remark gives way to the fallback; a remark that is present but empty is returned
// as it is.
std::string remark_or(const RocketMQRemotingResponse& r, std::string_view fallback) {
  return r.remark ? *r.remark : std::string(fallback);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const json& v) {
  // The unsigned case has to come first: nlohmann also reports unsigned values as integers, and
  // reading one above the signed maximum as int64 would turn it negative. Floats and strings reach
  // the final nullopt.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Keeps the low 32 bits instead of clamping, so 4294967297 becomes 1 and 2147483648 becomes
// -2147483648.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The fallback covers a non-object, a missing key and a value that is no signed 64-bit integer. An
// integer that fits 64 bits but not 32 is cut by low32 and does not take the fallback.
std::int32_t member_int32(const json& object, const char* key, std::int32_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  auto v = as_int64(*it);
  return v ? low32(*v) : fallback;
}

// The body of an answer that must carry one: quoted, parsed.
Result<json> parse_body(const std::string& body, std::string_view failure) {
  // Brokers can write map keys as bare numbers, as in {0:"..."}, which a strict JSON parser
  // rejects. After quoting, such keys are looked up as text, for instance "0".
  auto doc = vn::json::parse(wire::rocketmq::quote_json_keys(body));
  if (!doc) return errf("{}: {}", failure, doc.error());
  return std::move(*doc);
}

// The table object of a broker's answer; its absence is a failure, not an empty table.
Result<const json*> table_of(const json& doc, const char* key, std::string_view failure) {
  // The returned pointer refers into `doc`, so the document must outlive its use.
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_object()) return &*it;
  }
  return errf("{}: the answer has no `{}` object", failure, key);
}

// The list must not be empty, since front() has no check. list_rocketmq_brokers keeps this rule by
// failing when it finds no broker.
std::pair<std::string, std::uint16_t> first_broker(const std::vector<BrokerEntry>& brokers) {
  return wire::rocketmq::parse_broker_addr(brokers.front().address);
}

// The settings are held by reference across the suspension, so the awaiting caller must keep them
// alive; the coroutines here do so by taking their own copy as a parameter.
asio::awaitable<Result<RocketMQRemotingResponse>> call(const RocketMQSettings& s, std::string host,
                                                       std::uint16_t port, RemotingRequest request) {
  co_return co_await wire::rocketmq::send_rocketmq_request(s.proxy, std::move(host), port, std::move(request),
                                                           s.deadlines);
}

// An `offset` from an answer with code 0.
std::optional<std::int64_t> answered_offset(const Result<RocketMQRemotingResponse>& r) {
  // A failed exchange, a non-zero code, a missing field and unreadable text all end as nullopt, so
  // callers that need the reason must look at the response themselves.
  if (!r || r->code != 0) return std::nullopt;
  auto it = r->extFields.find("offset");
  if (it == r->extFields.end()) return std::nullopt;
  return wire::rocketmq::parse_offset_text(it->second);
}

// On overflow the sign of `b` tells the direction: subtracting a negative can only pass the
// maximum, subtracting a positive only the minimum. INT64_MAX minus -1 stays INT64_MAX, and
// INT64_MIN minus 1 stays INT64_MIN.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Matched as whole names, so a topic called DefaultClusterOrders is still listed.
constexpr std::array<std::string_view, 3> kReservedTopicNames{"DefaultCluster", "BenchmarkTest",
                                                              "DefaultCluster_REPLY_TOPIC"};
// Matching is case-sensitive, which is why both spellings of the rmq_sys_ prefix are present.
constexpr std::array<std::string_view, 8> kReservedTopicPrefixes{
    "TBW102", "SELF_TEST", "rmq_sys_", "RMQ_SYS_", "OffsetMoved", "SCHEDULE_TOPIC_", "%RETRY%", "%DLQ%"};
// Any group whose name starts with one of these is hidden from the listing, whoever created it.
constexpr std::array<std::string_view, 4> kReservedGroupPrefixes{"CID_", "TOOLS_", "FILTERSRV_", "SELF_TEST_"};

// A template because the prefix arrays differ in length and so in type.
template <class List>
bool starts_with_any(std::string_view name, const List& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The extension fields of each request, built outside the coroutines.
ExtFields topic_fields(const std::string& topic) { return ExtFields{{"topic", topic}}; }

// Extension fields are text on the wire, so numbers are converted here. The offset requests below
// extend this pair.
ExtFields queue_fields(const std::string& topic, std::int32_t queue_id) {
  return ExtFields{{"topic", topic}, {"queueId", std::to_string(queue_id)}};
}

ExtFields max_offset_fields(const std::string& topic, std::int32_t queue_id) {
  auto f = queue_fields(topic, queue_id);
  f.emplace("committed", "true");
  return f;
}

ExtFields consumer_offset_fields(const std::string& group, const std::string& topic, std::int32_t queue_id) {
  auto f = queue_fields(topic, queue_id);
  f.emplace("consumerGroup", group);
  return f;
}

// The group and the "*" expression must agree with what heartbeat_body announces, since the pull
// is made as that consumer. `offset` is the first queue position wanted.
ExtFields pull_fields(const std::string& topic, std::int32_t queue_id, std::int64_t offset, std::uint64_t max_msgs) {
  return ExtFields{{"commitOffset", "0"},
                   {"consumerGroup", std::string(kBrowseGroup)},
                   {"expression", "*"},
                   {"expressionType", "TAG"},
                   {"maxMsgNums", std::to_string(max_msgs)},
                   {"queueId", std::to_string(queue_id)},
                   {"queueOffset", std::to_string(offset)},
                   {"subVersion", "0"},
                   {"suspendTimeoutMillis", "3000"},
                   {"sysFlag", "0"},
                   {"topic", topic}};
}

// Builds requests without a body. The heartbeat, which needs one, is encoded directly in
// pull_rocketmq_messages.
RemotingRequest request(std::int32_t code, std::int32_t opaque, ExtFields ext = {}) {
  return RemotingRequest{code, opaque, std::move(ext), std::nullopt};
}

}  // namespace

bool is_reserved_topic(std::string_view name) {
  return std::find(kReservedTopicNames.begin(), kReservedTopicNames.end(), name) != kReservedTopicNames.end() ||
         starts_with_any(name, kReservedTopicPrefixes);
}

bool is_reserved_group(std::string_view name) { return starts_with_any(name, kReservedGroupPrefixes); }

// Describes one consumer, in the group kBrowseGroup, subscribed to every message of `topic`. The
// writer is driven in document order: each key comes directly before its value, and each begin
// needs its matching end before take().
std::string heartbeat_body(std::string_view topic) {
  vn::json::Writer w;
  w.begin_object();
  w.key("clientId");
  w.write_string(kBrowseGroup);
  w.key("consumerDataSet");
  w.begin_array();
  w.begin_object();
  w.key("consumeFromWhere");
  w.write_string("CONSUME_FROM_LAST_OFFSET");
  w.key("consumeType");
  w.write_string("CONSUME_PASSIVELY");
  w.key("groupName");
  w.write_string(kBrowseGroup);
  w.key("messageModel");
  w.write_string("CLUSTERING");
  w.key("subscriptionDataSet");
  w.begin_array();
  w.begin_object();
  w.key("subString");
  w.write_string("*");
  w.key("topic");
  w.write_string(topic);
  w.end_object();
  w.end_array();
  w.key("unitMode");
  w.write_bool(false);
  w.end_object();
  w.end_array();
  w.end_object();
  return w.take();
}

asio::awaitable<Result<std::vector<BrokerEntry>>> list_rocketmq_brokers(RocketMQSettings s) {
  const auto names = wire::rocketmq::parse_namesrv_addr(s.name_server_address);
  const std::string& host = names.first;
  const std::uint16_t port = names.second;
  // The cluster question goes to the name server itself, the only address known at this point.
  auto r = co_await call(s, host, port, request(106, 2));
  if (!r) co_return Err{std::move(r).error()};
  if (r->code != 0) co_return errf("Failed to get broker cluster info: {}", remark_or(*r, "Unknown error"));
  if (!r->body) co_return err("Empty response body");
  auto doc = parse_body(*r->body, "Failed to parse cluster info");
  if (!doc) co_return Err{std::move(doc).error()};
  std::vector<BrokerEntry> out;
  if (doc->is_object()) {
    auto table = doc->find("brokerAddrTable");
    if (table != doc->end() && table->is_object()) {
      // nlohmann keeps object keys sorted, so the brokers come out in name order and the "first
      // broker" used elsewhere is the one whose name sorts lowest.
      for (auto b = table->begin(); b != table->end(); ++b) {
        if (!b->is_object()) continue;
        auto addrs = b->find("brokerAddrs");
        if (addrs == b->end() || !addrs->is_object()) continue;
        for (auto a = addrs->begin(); a != addrs->end(); ++a) {
          // Takes one address per broker. Sorted keys put "0", the master, ahead of "1", so the
          // replica is used only when the master has no text address. A broker with neither is
          // left out.
          if ((a.key() == "0" || a.key() == "1") && a->is_string()) {
            out.push_back(BrokerEntry{b.key(), a->get<std::string>()});
            break;
          }
        }
      }
    }
  }
  if (out.empty()) co_return err("No brokers found in cluster");
  // Brokers register the addresses they see themselves at; the user reaches them at the host
  // the name server was configured with.
  for (auto& b : out) {
    // The last colon is the one before the port. With the name server at host mq, a broker
    // registered as broker-a:10911 becomes mq:10911; text without a colon is taken as the port
    // alone.
    const auto colon = b.address.rfind(':');
    const std::string port_text = colon == std::string::npos ? b.address : b.address.substr(colon + 1);
    b.address = host + ":" + port_text;
  }
  co_return out;
}

asio::awaitable<Result<std::vector<std::int32_t>>> get_rocketmq_topic_route(RocketMQSettings s, std::string topic) {
  // Only the success of this lookup matters here: a cluster without brokers fails before the route
  // is asked for. The route request itself goes to the name server.
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  const auto names = wire::rocketmq::parse_namesrv_addr(s.name_server_address);
  const std::string& host = names.first;
  const std::uint16_t port = names.second;
  auto r = co_await call(s, host, port, request(105, 4, topic_fields(topic)));
  if (!r) co_return Err{std::move(r).error()};
  if (r->code != 0) co_return errf("Failed to get topic route: {}", remark_or(*r, "Unknown error"));
  if (!r->body) co_return err("Empty response body for route");
  auto doc = parse_body(*r->body, "Failed to parse route");
  if (!doc) co_return Err{std::move(doc).error()};
  std::int32_t count = 0;
  if (doc->is_object()) {
    auto datas = doc->find("queueDatas");
    if (datas != doc->end() && datas->is_array()) {
      for (const auto& d : *datas) {
        std::int64_t v = 0;
        if (d.is_object()) {
          if (auto it = d.find("readQueueNums"); it != d.end()) v = as_int64(*it).value_or(0);
        }
        // Checked before the narrowing cast and before the ids are allocated, so an oversized
        // count fails instead of being cut or reserving a huge list.
        if (v > kMaxRouteQueues) {
          co_return errf("Failed to parse route: readQueueNums {} is more than {} queues", v, kMaxRouteQueues);
        }
        // Takes the largest count among the entries, not their sum, because queue ids start again
        // at 0 on each broker. Counts of 4 and 8 give ids 0 to 7. Missing, unreadable or negative
        // counts add nothing.
        count = std::max(count, static_cast<std::int32_t>(std::max<std::int64_t>(v, 0)));
      }
    }
  }
  std::vector<std::int32_t> ids;
  ids.reserve(std::max(count, 1));
  for (std::int32_t q = 0; q < count; ++q) ids.push_back(q);
  // A route without read queues still yields queue 0, so a successful result is never empty.
  if (ids.empty()) ids.push_back(0);
  co_return ids;
}

asio::awaitable<Result<std::int64_t>> get_rocketmq_max_offset(RocketMQSettings s, std::string host,
                                                              std::uint16_t port, std::string topic,
                                                              std::int32_t queue_id, std::int32_t opaque) {
  auto r = co_await call(s, std::move(host), port, request(30, opaque, max_offset_fields(topic, queue_id)));
  if (!r) co_return Err{std::move(r).error()};
  // The code is tested before answered_offset, which would fold a refusal into the same nullopt as
  // a missing field and lose the broker's remark.
  if (r->code != 0) co_return errf("Failed to get max offset: {}", remark_or(*r, ""));
  auto offset = answered_offset(r);
  if (!offset) co_return err("No offset in response");
  co_return *offset;
}

asio::awaitable<Result<std::vector<records::RocketMQMessage>>> pull_rocketmq_messages(
    RocketMQSettings s, std::string topic, std::int32_t queue_id, std::optional<std::int64_t> start_offset,
    std::optional<std::uint64_t> limit) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  const auto first = first_broker(*brokers);
  const std::string& host = first.first;
  const std::uint16_t port = first.second;
  // A failure here does not stop the pull. It only leaves the end of the queue unknown, so the
  // start is the caller's offset or 0.
  auto max = co_await get_rocketmq_max_offset(s, host, port, topic, queue_id, 5);
  const std::uint64_t max_msgs = limit.value_or(kDefaultLimit);
  // Clamped before the cast, as a limit above the signed maximum would otherwise become a negative
  // window and move the start past the end.
  const auto window = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_msgs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const bool has_max = max && *max > 0;
  std::int64_t offset = 0;
  if (start_offset) {
    // A negative start is raised to 0.
    offset = std::max<std::int64_t>(*start_offset, 0);
  } else if (has_max) {
    // Starts one window before the end to show the newest messages: a maximum of 120 with a limit
    // of 50 starts at 70, while a maximum of 30 gives -20 and is raised to 0.
    offset = std::max<std::int64_t>(saturating_sub(*max, window), 0);
  }
  // Nothing can lie at or after the maximum, so the answer is empty without a connection being
  // opened. A limit of 0 without a start offset also ends here when the maximum is known.
  if (has_max && offset >= *max) co_return std::vector<records::RocketMQMessage>{};

  // Heartbeat and pull share this connection, because the broker registers a consumer with the
  // connection its heartbeat came on. The heartbeat therefore has to go first.
  auto c = co_await wire::rocketmq::connect_rocketmq(s.proxy, host, port, s.deadlines);
  if (!c) co_return Err{std::move(c).error()};
  auto heartbeat = wire::rocketmq::encode_rocketmq_request(34, 50, {}, heartbeat_body(topic));
  auto sent = co_await wire::rocketmq::write_rocketmq_frame(*c, std::move(heartbeat), s.deadlines.heartbeat_write,
                                                            "Write heartbeat timed out", "Failed to write heartbeat");
  if (!sent) co_return Err{std::move(sent).error()};
  // The heartbeat's answer says nothing the pull needs, whatever its code.
  auto beat = co_await wire::rocketmq::read_rocketmq_response(*c, s.deadlines);
  // Only a failed read ends the pull at this point. Reading the answer also takes it off the
  // stream before the pull is sent.
  if (!beat) co_return Err{std::move(beat).error()};

  const ExtFields ext = pull_fields(topic, queue_id, offset, max_msgs);
  sent = co_await wire::rocketmq::write_rocketmq_frame(*c, wire::rocketmq::encode_rocketmq_request(11, 10, ext),
                                                       s.deadlines.pull_write, "Write pull request timed out",
                                                       "Failed to write pull request");
  if (!sent) co_return Err{std::move(sent).error()};
  // The count bounds the wait, so a broker that keeps sending unrelated frames cannot hold the
  // loop forever.
  for (int skipped = 0;; ++skipped) {
    if (skipped > kMaxForeignFrames) {
      co_return errf("Failed to pull messages: no answer to the pull request among {} frames", kMaxForeignFrames);
    }
    auto r = co_await wire::rocketmq::read_rocketmq_response(*c, s.deadlines);
    if (!r) co_return Err{std::move(r).error()};
    // 10 is the opaque the pull request was sent with. Frames with another value do not answer it
    // and are passed over.
    if (r->opaque != 10) continue;
    c->close();
    // These two codes give an empty batch even when the answer has a body, so the test stands
    // before the decoding.
    if (r->code == 21 || r->code == 201) co_return std::vector<records::RocketMQMessage>{};
    // The body is tried before the remaining codes are judged, so those codes matter only for an
    // answer without one.
    if (r->body) co_return wire::rocketmq::decode_rocketmq_messages(*r->body);
    // Found, nothing new, retry later: an empty batch. Any other code (no such topic, no
    // such queue, no permission) is the broker refusing.
    if (r->code == 0 || r->code == 19 || r->code == 20) co_return std::vector<records::RocketMQMessage>{};
    co_return errf("Failed to pull messages: {}", remark_or(*r, "Unknown error"));
  }
}

namespace {

// What one table listing of the first broker calls its failures.
struct TableTexts {
  // Plain pointers suffice because both tables below are built from string literals, which live as
  // long as the program.
  const char* key;     // "topicConfigTable"
  const char* failed;  // "Failed to get topics"
  const char* empty;   // "Empty response body for topics"
  const char* parse;   // "Failed to parse topics"
};

// The table object of the first broker's answer to `code`.
asio::awaitable<Result<json>> first_broker_table(RocketMQSettings s, std::int32_t code, std::int32_t opaque,
                                                 TableTexts texts) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  const auto first = first_broker(*brokers);
  auto r = co_await call(s, first.first, first.second, request(code, opaque));
  if (!r) co_return Err{std::move(r).error()};
  if (r->code != 0) co_return errf("{}: {}", texts.failed, remark_or(*r, "Unknown error"));
  if (!r->body) co_return err(texts.empty);
  auto doc = parse_body(*r->body, texts.parse);
  if (!doc) co_return Err{std::move(doc).error()};
  auto table = table_of(*doc, texts.key, texts.parse);
  if (!table) co_return Err{std::move(table).error()};
  // The result holds its own table, since `doc`, which the pointer refers into, ends with this
  // coroutine.
  co_return std::move(**table);
}

// The first text is looked up in the answer exactly as written; the others begin the failures
// shown to the user. A refusal with the remark "busy" reads "Failed to get topics: busy".
constexpr TableTexts kTopicTable{"topicConfigTable", "Failed to get topics", "Empty response body for topics",
                                 "Failed to parse topics"};
constexpr TableTexts kGroupTable{"subscriptionGroupTable", "Failed to get consumer groups",
                                 "Empty response body for consumer groups", "Failed to parse consumer groups"};

}  // namespace

asio::awaitable<Result<std::vector<records::RocketMQTopic>>> list_rocketmq_topics(RocketMQSettings s) {
  // 21 is a request code here, unrelated to the answer code 21 tested in the pull; the same holds
  // for 201 in the group listing.
  auto table = co_await first_broker_table(std::move(s), 21, 3, kTopicTable);
  if (!table) co_return Err{std::move(table).error()};
  std::vector<records::RocketMQTopic> out;
  for (auto t = table->begin(); t != table->end(); ++t) {
    if (is_reserved_topic(t.key())) continue;
    // Topic names are the table's keys. The numbers 8, 8 and 6 stand in only when a setting is
    // missing or not an integer.
    out.push_back(records::RocketMQTopic{t.key(), member_int32(*t, "readQueueNums", 8),
                                         member_int32(*t, "writeQueueNums", 8), member_int32(*t, "perm", 6)});
  }
  // Orders by bytes, so upper-case names come before lower-case ones.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.topic_name < b.topic_name; });
  co_return out;
}

asio::awaitable<Result<std::vector<records::RocketMQConsumerGroup>>> fetch_rocketmq_consumer_groups(
    RocketMQSettings s) {
  auto table = co_await first_broker_table(std::move(s), 201, 20, kGroupTable);
  if (!table) co_return Err{std::move(table).error()};
  std::vector<records::RocketMQConsumerGroup> out;
  for (auto g = table->begin(); g != table->end(); ++g) {
    // Only the key is used, so an entry is listed whatever its value holds.
    if (!is_reserved_group(g.key())) out.push_back(records::RocketMQConsumerGroup{g.key()});
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.group_name < b.group_name; });
  co_return out;
}

asio::awaitable<Result<std::vector<records::RocketMQQueueProgress>>> fetch_rocketmq_group_progress(
    RocketMQSettings s, std::string topic, std::string group) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  const auto first = first_broker(*brokers);
  const std::string& host = first.first;
  const std::uint16_t port = first.second;
  // This does its own broker lookup and can fail the whole call. Once the ids are known, a failed
  // offset request affects only its own row.
  auto ids = co_await get_rocketmq_topic_route(s, topic);
  if (!ids) co_return Err{std::move(ids).error()};
  std::vector<records::RocketMQQueueProgress> out;
  out.reserve(ids->size());
  for (std::size_t i = 0; i < ids->size(); ++i) {
    const std::int32_t q = (*ids)[i];
    // Sets the three requests of a queue apart by opaque: index 2 uses 32, 42 and 52. They are
    // awaited one after another, so the time taken grows with the number of queues.
    const auto n = static_cast<std::int32_t>(i);
    auto max = co_await get_rocketmq_max_offset(s, host, port, topic, q, 30 + n);
    auto min = co_await call(s, host, port, request(31, 40 + n, queue_fields(topic, q)));
    auto consumer = co_await call(s, host, port, request(14, 50 + n, consumer_offset_fields(group, topic, q)));
    records::RocketMQQueueProgress row;
    row.queue_id = q;
    // -1 marks an offset that could not be read, keeping the queue in the list rather than
    // dropping it.
    row.max_offset = max ? *max : -1;
    row.min_offset = answered_offset(min).value_or(-1);
    const auto committed = answered_offset(consumer);
    row.consumer_offset = committed.value_or(-1);
    // Needs both real offsets: 100 and 85 give a lag of 15. Working from the -1 marker instead
    // would show 101 for a group that has committed nothing.
    row.lag = max && committed ? saturating_sub(*max, *committed) : -1;
    out.push_back(row);
  }
  co_return out;
}

}  // namespace vn::kinds::rocketmq
