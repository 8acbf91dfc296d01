/*
 * Reads brokers, topics, consumer groups, messages and consumer progress from a RocketMQ cluster
 * over its remoting protocol. Nearly every operation starts with list_rocketmq_brokers(), which
 * asks the name server for the brokers; the topic's route then tells which of them hold a queue
 * id, and those brokers are asked one after another. Listings and pulls fail as a whole when one
 * broker fails, while progress shows an offset it could not learn as -1. The message pull and the
 * progress query each run under one overall deadline. Nothing is kept between calls: settings come
 * in by value, and the helper coroutines borrow them from the caller's frame.
 */
#include "kinds/rocketmq/client.h"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "json/writer.h"
#include "net/step_deadline.h"
#include "wire/rocketmq/message.h"

namespace vn::kinds::rocketmq {
namespace {

using nlohmann::json;
using wire::rocketmq::ExtFields;
using wire::rocketmq::RemotingRequest;
using wire::rocketmq::RocketMQRemotingResponse;

// Used by pull_batch() when the caller gives no limit; it applies to each broker asked, not to the
// total.
constexpr std::int64_t kDefaultLimit = 50;

std::string remark_or(const RocketMQRemotingResponse& r, std::string_view fallback) {
  return r.remark ? *r.remark : std::string(fallback);
}

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_int64(const json& v) {
  // Unsigned values are tested first because is_number_integer() is true for them as well, and one
  // above the signed maximum would then turn negative.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Keeps the low 32 bits and wraps rather than clamps: 4294967297 becomes 1.
std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The fallback covers a value that is no object, a missing key, and a member that is not an
// integer of 64 signed bits. An integer that is merely too wide for 32 bits is cut by low32()
// instead.
std::int32_t member_int32(const json& object, const char* key, std::int32_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  auto v = as_int64(*it);
  return v ? low32(*v) : fallback;
}

// The body of an answer that must carry one: quoted, parsed.
Result<json> parse_body(const std::string& body, std::string_view failure) {
  auto doc = vn::json::parse(wire::rocketmq::quote_json_keys(body));
  if (!doc) return errf("{}: {}", failure, doc.error());
  return std::move(*doc);
}

// The table object of a broker's answer, taken out of it; its absence is a failure, not an
// empty table.
Result<json> take_table(json& doc, const char* key, std::string_view failure) {
  if (doc.is_object()) {
    // The table is moved out, so `doc` must not be read for this key afterwards.
    auto it = doc.find(key);
    if (it != doc.end() && it->is_object()) return std::move(*it);
  }
  return errf("{}: the answer has no `{}` object", failure, key);
}

// `s` is held by reference across the suspension, so the caller has to await this call while its
// settings are alive. The same holds for the other helpers here that take references.
asio::awaitable<Result<RocketMQRemotingResponse>> call(const RocketMQSettings& s, std::string host,
                                                       std::uint16_t port, RemotingRequest request) {
  co_return co_await wire::rocketmq::send_rocketmq_request(s.proxy, std::move(host), port, std::move(request),
                                                           s.deadlines);
}

// An `offset` from an answer with code 0.
std::optional<std::int64_t> answered_offset(const Result<RocketMQRemotingResponse>& r) {
  // A failed request, a refusing code, a missing field and an unreadable number all come out as
  // nullopt, so callers see just known or unknown.
  if (!r || r->code != 0) return std::nullopt;
  auto it = r->extFields.find("offset");
  if (it == r->extFields.end()) return std::nullopt;
  return wire::rocketmq::parse_offset_text(it->second);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Overflow with a negative b means the true result lies above the range, otherwise below it:
  // subtracting -1 from the maximum stays at the maximum.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // The reverse of saturating_sub(): only adding a negative number can fall below the range.
  return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// A total over the brokers holding one queue id; unknown as soon as one part is.
class OffsetSum {
 public:
  // Once total_ is empty it stays empty, whatever is added later. Parts 100, unknown, 50 therefore
  // give an unknown total and not 150, which would pass for the whole.
  void add(std::optional<std::int64_t> part) {
    if (total_ && part) {
      total_ = saturating_add(*total_, *part);
    } else {
      total_.reset();
    }
  }
  // Unknown is shown as -1. With no parts added the total is 0.
  std::int64_t value() const { return total_.value_or(-1); }

 private:
  std::optional<std::int64_t> total_ = 0;
};

// These names match only as a whole, so a topic called DefaultClusterOrders is still listed; the
// entries of the prefix list below also hide every longer name that starts with them.
constexpr std::array<std::string_view, 3> kReservedTopicNames{"DefaultCluster", "BenchmarkTest",
                                                              "DefaultCluster_REPLY_TOPIC"};
constexpr std::array<std::string_view, 8> kReservedTopicPrefixes{
    "TBW102", "SELF_TEST", "rmq_sys_", "RMQ_SYS_", "OffsetMoved", "SCHEDULE_TOPIC_", "%RETRY%", "%DLQ%"};
constexpr std::array<std::string_view, 4> kReservedGroupPrefixes{"CID_", "TOOLS_", "FILTERSRV_", "SELF_TEST_"};

template <class List>
bool starts_with_any(std::string_view name, const List& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return name.starts_with(p); });
}

// The extension fields of each request, built outside the coroutines.
ExtFields topic_fields(const std::string& topic) { return ExtFields{{"topic", topic}}; }

ExtFields queue_fields(const std::string& topic, std::int32_t queue_id) {
  return ExtFields{{"topic", topic}, {"queueId", std::to_string(queue_id)}};
}

// Differs from the plain queue fields by `committed`; the minimum offset request in
// group_progress() goes without it.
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

// The group and the "*" expression are the same ones heartbeat_body() announces, so a change to
// either has to be made in both places. Numbers travel as text, like all extension fields.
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

RemotingRequest request(std::int32_t code, std::int32_t opaque, ExtFields ext = {}) {
  return RemotingRequest{code, opaque, std::move(ext), std::nullopt};
}

}  // namespace

bool is_reserved_topic(std::string_view name) {
  return std::find(kReservedTopicNames.begin(), kReservedTopicNames.end(), name) != kReservedTopicNames.end() ||
         starts_with_any(name, kReservedTopicPrefixes);
}

bool is_reserved_group(std::string_view name) { return starts_with_any(name, kReservedGroupPrefixes); }

// Announces one consumer group, kBrowseGroup, subscribed to `topic` with the filter "*".
// pull_from_broker() sends it ahead of the pull on the same connection, and the pull names that
// same group.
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

// Gives one address for each broker name, in the byte order of the names, since the JSON object
// keeps its keys sorted. A successful result is never empty, and holders_of() and pull_batch()
// rely on that when they take the first broker.
asio::awaitable<Result<std::vector<BrokerEntry>>> list_rocketmq_brokers(RocketMQSettings s) {
  const auto names = wire::rocketmq::parse_namesrv_addr(s.name_server_address);
  const std::string& host = names.first;
  const std::uint16_t port = names.second;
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
      for (auto b = table->begin(); b != table->end(); ++b) {
        if (!b->is_object()) continue;
        auto addrs = b->find("brokerAddrs");
        if (addrs == b->end() || !addrs->is_object()) continue;
        for (auto a = addrs->begin(); a != addrs->end(); ++a) {
          // Keys come in sorted order, so "0" is taken ahead of "1" when a broker has both. A
          // broker with neither is left out of the list.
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
    // Only the port survives: with a name server at host mq, a broker registered as node1:10911
    // becomes mq:10911. An address without a colon is taken to be the port itself.
    const auto colon = b.address.rfind(':');
    const std::string port_text = colon == std::string::npos ? b.address : b.address.substr(colon + 1);
    b.address = host + ":" + port_text;
  }
  co_return out;
}

namespace {

// A topic's route: the largest read-queue count, and each broker's own.
struct RouteQueues {
  std::int32_t count = 0;
  std::map<std::string, std::int32_t> by_broker;
};

// The route request alone (the name server, code 105).
asio::awaitable<Result<RouteQueues>> ask_topic_route(const RocketMQSettings& s, const std::string& topic) {
  const auto names = wire::rocketmq::parse_namesrv_addr(s.name_server_address);
  auto r = co_await call(s, names.first, names.second, request(105, 4, topic_fields(topic)));
  if (!r) co_return Err{std::move(r).error()};
  if (r->code != 0) co_return errf("Failed to get topic route: {}", remark_or(*r, "Unknown error"));
  if (!r->body) co_return err("Empty response body for route");
  auto doc = parse_body(*r->body, "Failed to parse route");
  if (!doc) co_return Err{std::move(doc).error()};
  RouteQueues route;
  if (doc->is_object()) {
    auto datas = doc->find("queueDatas");
    if (datas != doc->end() && datas->is_array()) {
      for (const auto& d : *datas) {
        std::int64_t v = 0;
        if (d.is_object()) {
          // A missing or non-integer count is treated as 0, and a negative one is raised to 0
          // below.
          if (auto it = d.find("readQueueNums"); it != d.end()) v = as_int64(*it).value_or(0);
        }
        // Checked before the cast to 32 bits, and it also bounds the list that queue_ids() builds
        // from a number the server sent.
        if (v > kMaxRouteQueues) {
          co_return errf("Failed to parse route: readQueueNums {} is more than {} queues", v, kMaxRouteQueues);
        }
        const auto n = static_cast<std::int32_t>(std::max<std::int64_t>(v, 0));
        route.count = std::max(route.count, n);
        if (auto b = d.find("brokerName"); b != d.end() && b->is_string()) {
          auto& own = route.by_broker[b->get<std::string>()];
          // A broker listed more than once keeps its largest count.
          own = std::max(own, n);
        }
      }
    }
  }
  co_return route;
}

// The cluster check the route makes first, then the route.
asio::awaitable<Result<RouteQueues>> topic_route(const RocketMQSettings& s, const std::string& topic) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  co_return co_await ask_topic_route(s, topic);
}

// A count of 4 gives 0, 1, 2, 3. A count of 0 still gives queue 0, so callers have at least one
// queue to ask about.
std::vector<std::int32_t> queue_ids(const RouteQueues& route) {
  std::vector<std::int32_t> ids;
  ids.reserve(std::max(route.count, 1));
  for (std::int32_t q = 0; q < route.count; ++q) ids.push_back(q);
  if (ids.empty()) ids.push_back(0);
  return ids;
}

// The brokers, in cluster order, whose own part of the route has queue id `q`; a queue id no
// broker claims is asked of the first broker.
std::vector<BrokerEntry> holders_of(const std::vector<BrokerEntry>& brokers, const RouteQueues& route,
                                    std::int32_t q) {
  std::vector<BrokerEntry> out;
  for (const auto& b : brokers) {
    auto it = route.by_broker.find(b.name);
    // Queue ids start at 0, so a broker with n queues holds 0 to n-1. With 4 queues on one broker
    // and 8 on another, queue 2 is held by both, queue 5 by the second alone, and queue 9 by
    // neither, which falls to the first broker below.
    if (it != route.by_broker.end() && it->second > q) out.push_back(b);
  }
  if (out.empty()) out.push_back(brokers.front());
  return out;
}

}  // namespace

asio::awaitable<Result<std::vector<std::int32_t>>> get_rocketmq_topic_route(RocketMQSettings s, std::string topic) {
  auto route = co_await topic_route(s, topic);
  if (!route) co_return Err{std::move(route).error()};
  co_return queue_ids(*route);
}

// Unlike answered_offset() alone, this keeps the reason of a failure: the transport error, the
// broker's remark, or the missing offset.
asio::awaitable<Result<std::int64_t>> get_rocketmq_max_offset(RocketMQSettings s, std::string host,
                                                              std::uint16_t port, std::string topic,
                                                              std::int32_t queue_id, std::int32_t opaque) {
  auto r = co_await call(s, std::move(host), port, request(30, opaque, max_offset_fields(topic, queue_id)));
  if (!r) co_return Err{std::move(r).error()};
  if (r->code != 0) co_return errf("Failed to get max offset: {}", remark_or(*r, ""));
  auto offset = answered_offset(r);
  if (!offset) co_return err("No offset in response");
  co_return *offset;
}

namespace {

using Messages = std::vector<records::RocketMQMessage>;
using wire::rocketmq::RocketMQMessageBatch;

// One broker's batch of the queue, added to `out`: its max offset, the offset rule, then the
// heartbeat and the pull on one connection.
asio::awaitable<Result<void>> pull_from_broker(const RocketMQSettings& s, const BrokerEntry& broker,
                                               const std::string& topic, std::int32_t queue_id,
                                               std::optional<std::int64_t> start_offset, std::uint64_t max_msgs,
                                               RocketMQMessageBatch& out) {
  const auto address = wire::rocketmq::parse_broker_addr(broker.address);
  const std::string& host = address.first;
  const std::uint16_t port = address.second;
  auto max = co_await get_rocketmq_max_offset(s, host, port, topic, queue_id, 5);
  // The limit is unsigned, so it is capped to the signed range before it is subtracted from an
  // offset.
  const auto window = static_cast<std::int64_t>(
      std::min<std::uint64_t>(max_msgs, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  // An unknown maximum does not end the pull; neither does a maximum of 0. The pull then begins at
  // start_offset, or at 0 when none was given.
  const bool has_max = max && *max > 0;
  std::int64_t offset = 0;
  if (start_offset) {
    offset = std::max<std::int64_t>(*start_offset, 0);
  } else if (has_max) {
    // Without a start the newest messages are wanted: a maximum of 120 and a limit of 50 start at
    // 70, while a maximum of 30 would give -20 and starts at 0.
    offset = std::max<std::int64_t>(saturating_sub(*max, window), 0);
  }
  // The maximum is one past the last message, so a start at or beyond it has nothing to read and
  // no connection is opened for the pull.
  if (has_max && offset >= *max) co_return ok();

  auto c = co_await wire::rocketmq::connect_rocketmq(s.proxy, host, port, s.deadlines);
  if (!c) co_return Err{std::move(c).error()};
  auto heartbeat = wire::rocketmq::encode_rocketmq_request(34, 50, {}, heartbeat_body(topic));
  auto sent = co_await wire::rocketmq::write_rocketmq_frame(*c, std::move(heartbeat), s.deadlines.heartbeat_write,
                                                            "Write heartbeat timed out", "Failed to write heartbeat");
  if (!sent) co_return Err{std::move(sent).error()};
  // The heartbeat's answer says nothing the pull needs, whatever its code.
  auto beat = co_await wire::rocketmq::read_rocketmq_response(*c, s.deadlines);
  if (!beat) co_return Err{std::move(beat).error()};

  // The heartbeat's answer is read before this request goes out, so that it is not left in the
  // stream ahead of the pull's own answer.
  const ExtFields ext = pull_fields(topic, queue_id, offset, max_msgs);
  sent = co_await wire::rocketmq::write_rocketmq_frame(*c, wire::rocketmq::encode_rocketmq_request(11, 10, ext),
                                                       s.deadlines.pull_write, "Write pull request timed out",
                                                       "Failed to write pull request");
  if (!sent) co_return Err{std::move(sent).error()};
  for (int skipped = 0;; ++skipped) {
    // Bounds the skipping, so a broker that keeps sending unrelated frames cannot hold the loop
    // forever.
    if (skipped > kMaxForeignFrames) {
      co_return errf("Failed to pull messages: no answer to the pull request among {} frames", kMaxForeignFrames);
    }
    auto r = co_await wire::rocketmq::read_rocketmq_response(*c, s.deadlines);
    if (!r) co_return Err{std::move(r).error()};
    // 10 is the opaque number this pull was sent with, and an answer repeats its request's number;
    // a frame with any other number belongs to something else.
    if (r->opaque != 10) continue;
    c->close();
    // These codes end the pull with nothing added, before the body is looked at.
    if (r->code == 21 || r->code == 201) co_return ok();
    if (r->body) co_return out.add(std::move(*r->body));
    // Found, nothing new, retry later: an empty batch. Any other code (no such topic, no
    // such queue, no permission) is the broker refusing.
    if (r->code == 0 || r->code == 19 || r->code == 20) co_return ok();
    co_return errf("Failed to pull messages: {}", remark_or(*r, "Unknown error"));
  }
}

// Every holder is asked for up to max_msgs messages from its own copy of the queue id, so a limit
// of 50 with two holders can bring 100. A given start_offset is likewise applied to each broker's
// own offsets. The first broker that fails discards what the earlier ones gave.
asio::awaitable<Result<RocketMQMessageBatch>> pull_batch(RocketMQSettings s, std::string topic, std::int32_t queue_id,
                                                         std::optional<std::int64_t> start_offset,
                                                         std::optional<std::uint64_t> limit) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  // A queue id names that queue on every broker that holds the topic with that many queues:
  // the route tells which, when there is more than one broker to choose from.
  std::vector<BrokerEntry> holders{brokers->front()};
  // With a single broker there is nothing to choose, so the route request is saved.
  if (brokers->size() > 1) {
    auto route = co_await ask_topic_route(s, topic);
    if (!route) co_return Err{std::move(route).error()};
    holders = holders_of(*brokers, *route, queue_id);
  }
  const std::uint64_t max_msgs = limit.value_or(kDefaultLimit);
  RocketMQMessageBatch out;
  for (const auto& broker : holders) {
    auto pulled = co_await pull_from_broker(s, broker, topic, queue_id, start_offset, max_msgs, out);
    if (!pulled) co_return Err{std::move(pulled).error()};
  }
  co_return out;
}

}  // namespace

asio::awaitable<Result<RocketMQMessageBatch>> pull_rocketmq_message_batch(RocketMQSettings s, std::string topic,
                                                                          std::int32_t queue_id,
                                                                          std::optional<std::int64_t> start_offset,
                                                                          std::optional<std::uint64_t> limit) {
  // Read before `s` is moved into the coroutine, because the timeout text needs it afterwards.
  const auto budget = s.pull_deadline;
  auto pulled = co_await net::within(budget, pull_batch(std::move(s), std::move(topic), queue_id, start_offset, limit));
  // An empty outer result means the deadline passed; the pull's own success or failure is the
  // inner result, returned as it is below.
  if (!pulled) co_return errf("Failed to pull messages: timed out after {} ms", budget.count());
  co_return std::move(*pulled);
}

asio::awaitable<Result<Messages>> pull_rocketmq_messages(RocketMQSettings s, std::string topic, std::int32_t queue_id,
                                                         std::optional<std::int64_t> start_offset,
                                                         std::optional<std::uint64_t> limit) {
  auto batch = co_await pull_rocketmq_message_batch(std::move(s), std::move(topic), queue_id, start_offset, limit);
  if (!batch) co_return Err{std::move(batch).error()};
  co_return batch->messages();
}

namespace {

// What one table listing of the first broker calls its failures.
struct TableTexts {
  const char* key;     // "topicConfigTable"
  const char* failed;  // "Failed to get topics"
  const char* empty;   // "Empty response body for topics"
  const char* parse;   // "Failed to parse topics"
};

// The table object of every broker's answer to `code`, in cluster order. One broker that
// cannot be read fails the whole: a part shown as the whole would hide what it leaves out.
asio::awaitable<Result<std::vector<json>>> broker_tables(RocketMQSettings s, std::int32_t code, std::int32_t opaque,
                                                         TableTexts texts) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  std::vector<json> tables;
  tables.reserve(brokers->size());
  for (const auto& broker : *brokers) {
    const auto address = wire::rocketmq::parse_broker_addr(broker.address);
    auto r = co_await call(s, address.first, address.second, request(code, opaque));
    if (!r) co_return Err{std::move(r).error()};
    if (r->code != 0) co_return errf("{}: {}", texts.failed, remark_or(*r, "Unknown error"));
    if (!r->body) co_return err(texts.empty);
    auto doc = parse_body(*r->body, texts.parse);
    if (!doc) co_return Err{std::move(doc).error()};
    auto table = take_table(*doc, texts.key, texts.parse);
    if (!table) co_return Err{std::move(table).error()};
    // Only the table is kept; the rest of each broker's document is dropped before the next broker
    // is asked.
    tables.push_back(std::move(*table));
  }
  co_return tables;
}

constexpr TableTexts kTopicTable{"topicConfigTable", "Failed to get topics", "Empty response body for topics",
                                 "Failed to parse topics"};
constexpr TableTexts kGroupTable{"subscriptionGroupTable", "Failed to get consumer groups",
                                 "Empty response body for consumer groups", "Failed to parse consumer groups"};

}  // namespace

// Reserved topics are left out. The map both merges a topic found on several brokers and puts the
// result in order.
asio::awaitable<Result<std::vector<records::RocketMQTopic>>> list_rocketmq_topics(RocketMQSettings s) {
  auto tables = co_await broker_tables(std::move(s), 21, 3, kTopicTable);
  if (!tables) co_return Err{std::move(tables).error()};
  // By name, in byte order. A topic on several brokers counts the most queues any of them
  // gives it (as its queue ids do) and keeps the first broker's permission.
  std::map<std::string, records::RocketMQTopic> merged;
  for (const auto& table : *tables) {
    for (auto t = table.begin(); t != table.end(); ++t) {
      if (is_reserved_topic(t.key())) continue;
      // Members a broker leaves out take the defaults given here, 8 queues each way and permission
      // 6.
      records::RocketMQTopic topic{t.key(), member_int32(*t, "readQueueNums", 8),
                                   member_int32(*t, "writeQueueNums", 8), member_int32(*t, "perm", 6)};
      // `topic` is copied rather than moved, since its counts are still needed when the name is
      // already there. With 4 read queues on the first broker and 8 on the second, the entry ends
      // with 8.
      auto [at, fresh] = merged.try_emplace(t.key(), topic);
      if (!fresh) {
        at->second.read_queue_nums = std::max(at->second.read_queue_nums, topic.read_queue_nums);
        at->second.write_queue_nums = std::max(at->second.write_queue_nums, topic.write_queue_nums);
      }
    }
  }
  std::vector<records::RocketMQTopic> out;
  out.reserve(merged.size());
  for (auto& [name, topic] : merged) out.push_back(std::move(topic));
  co_return out;
}

asio::awaitable<Result<std::vector<records::RocketMQConsumerGroup>>> fetch_rocketmq_consumer_groups(
    RocketMQSettings s) {
  auto tables = co_await broker_tables(std::move(s), 201, 20, kGroupTable);
  if (!tables) co_return Err{std::move(tables).error()};
  // The set drops a group that several brokers report and leaves the names in byte order.
  std::set<std::string> names;
  for (const auto& table : *tables) {
    for (auto g = table.begin(); g != table.end(); ++g) {
      if (!is_reserved_group(g.key())) names.insert(g.key());
    }
  }
  std::vector<records::RocketMQConsumerGroup> out;
  out.reserve(names.size());
  for (const auto& name : names) out.push_back(records::RocketMQConsumerGroup{name});
  co_return out;
}

namespace {

// Brokers and route must be readable or the whole query fails. After that, a failed offset request
// only makes the figures that depend on it unknown for that queue. The requests run one at a time,
// three for each holder of each queue, so the time grows with both numbers; the caller's deadline
// bounds it.
asio::awaitable<Result<std::vector<records::RocketMQQueueProgress>>> group_progress(RocketMQSettings s,
                                                                                   std::string topic,
                                                                                   std::string group) {
  auto brokers = co_await list_rocketmq_brokers(s);
  if (!brokers) co_return Err{std::move(brokers).error()};
  auto route = co_await topic_route(s, topic);
  if (!route) co_return Err{std::move(route).error()};
  const std::vector<std::int32_t> ids = queue_ids(*route);
  std::vector<records::RocketMQQueueProgress> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::int32_t q = ids[i];
    const auto n = static_cast<std::int32_t>(i);
    // A queue id held by several brokers shows their totals: its lag is the whole backlog.
    OffsetSum max_total, min_total, consumer_total, lag_total;
    const std::vector<BrokerEntry> holders = holders_of(*brokers, *route, q);
    for (const auto& broker : holders) {
      const auto address = wire::rocketmq::parse_broker_addr(broker.address);
      const std::string& host = address.first;
      const std::uint16_t port = address.second;
      auto max = co_await get_rocketmq_max_offset(s, host, port, topic, q, 30 + n);
      auto min = co_await call(s, host, port, request(31, 40 + n, queue_fields(topic, q)));
      auto consumer = co_await call(s, host, port, request(14, 50 + n, consumer_offset_fields(group, topic, q)));
      const auto committed = answered_offset(consumer);
      max_total.add(max ? std::optional<std::int64_t>(*max) : std::nullopt);
      min_total.add(answered_offset(min));
      consumer_total.add(committed);
      // Lag is worked out for each broker and then summed, because offsets of different brokers
      // are unrelated. Maxima 120 and 80 with 100 and 50 consumed give lags 20 and 30, so 50 in
      // total. If the second broker's consumed offset is unknown, consumed and lag both show -1
      // while the maximum still shows 200.
      lag_total.add(max && committed ? std::optional<std::int64_t>(saturating_sub(*max, *committed)) : std::nullopt);
    }
    out.push_back(records::RocketMQQueueProgress{q, consumer_total.value(), min_total.value(), max_total.value(),
                                                 lag_total.value()});
  }
  co_return out;
}

}  // namespace

// Puts one time limit over the whole walk of the queues. Figures already gathered are not returned
// when it runs out: the caller gets the timeout error instead.
asio::awaitable<Result<std::vector<records::RocketMQQueueProgress>>> fetch_rocketmq_group_progress(
    RocketMQSettings s, std::string topic, std::string group) {
  const auto budget = s.progress_deadline;
  auto progress = co_await net::within(budget, group_progress(std::move(s), std::move(topic), std::move(group)));
  if (!progress) co_return errf("Failed to get consumer group progress: timed out after {} ms", budget.count());
  co_return std::move(*progress);
}

}  // namespace vn::kinds::rocketmq
