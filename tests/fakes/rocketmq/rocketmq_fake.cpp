/*
 * Speaks the server side of RocketMQ's remoting protocol from scripts and fixed tables. The serve
 * loop reads a length-prefixed frame, splits it into header and body, logs the request under the
 * mutex and hands it to the script, whose bytes it writes back before closing, stalling or reading
 * on. broker_script and name_server_script are ready-made scripts that switch on the request code
 * and build their replies through answer_to, response_frame and raw_frame. Record and cluster
 * bodies are assembled by hand because they need exact bytes, wrong ones included.
 */
#include "rocketmq/rocketmq_fake.h"

#include <nlohmann/json.hpp>

namespace vn::testing {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// Writes the low `width` bytes of v, highest first, and drops anything above them: 258 in width 4
// becomes 00 00 01 02.
void put_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string raw_frame(const std::string& header, const std::string& body) {
  std::string out;
  // The length word does not count itself, only the header-length word and what follows: a 10-byte
  // header with a 5-byte body gives 19, then 10.
  put_u32(out, static_cast<std::uint32_t>(4 + header.size() + body.size()));
  put_u32(out, static_cast<std::uint32_t>(header.size()));
  return out + header + body;
}

std::string response_frame(int code, int opaque, std::optional<std::string> body, std::optional<std::string> remark,
                           std::map<std::string, std::string> ext) {
  // Flag 1 marks the frame as a response; the client pairs it with its request by `opaque`.
  nlohmann::json h = {{"code", code}, {"opaque", opaque}, {"flag", 1}, {"language", "JAVA"}, {"version", 0}};
  if (remark) h["remark"] = *remark;
  if (!ext.empty()) h["extFields"] = ext;
  return raw_frame(h.dump(), body.value_or(""));
}

// Lays the fields out in a fixed order with no padding, so a reader finds each one only by adding
// up the widths before it. Changing a width here shifts everything after it.
std::string stored_record(const StoredRecord& r) {
  std::string rec;
  put_be(rec, 0, 4);  // size, set below
  put_be(rec, r.magic, 4);
  put_be(rec, 0, 4);  // body crc
  put_be(rec, static_cast<std::uint32_t>(r.queue_id), 4);
  put_be(rec, 0, 4);  // flag
  put_be(rec, static_cast<std::uint64_t>(r.queue_offset), 8);
  put_be(rec, 0, 8);  // physical offset
  put_be(rec, r.sys_flag, 4);
  put_be(rec, static_cast<std::uint64_t>(r.born), 8);
  // A host is an address plus a 4-byte port: 8 bytes for IPv4, 20 for IPv6. The flag bits must
  // agree with the lengths written, as a reader has nothing else to go by.
  rec.append((r.sys_flag & 0x10) ? 20 : 8, '\x01');
  put_be(rec, static_cast<std::uint64_t>(r.stored), 8);
  rec.append((r.sys_flag & 0x20) ? 20 : 8, '\x02');
  put_be(rec, 0, 4);  // reconsume count
  put_be(rec, 0, 8);  // prepared transaction offset
  // An override changes only this number; the body below is still written whole, which lets a test
  // send a length that disagrees with the bytes.
  put_be(rec, static_cast<std::uint32_t>(r.body_length.value_or(static_cast<std::int32_t>(r.body.size()))), 4);
  rec += r.body;
  // The magic decides the width of the topic length. With a 1-byte length the topic must stay
  // within 255 bytes, or the high bits are lost.
  put_be(rec, r.topic.size(), r.magic == 0xDAA320AB ? 2 : 1);
  rec += r.topic;
  put_be(rec, r.properties.size(), 2);
  rec += r.properties;
  // The size is known only now, so it is patched over the 4 zero bytes at the front. It counts
  // itself: a default record (empty body, topic "T") comes to 92.
  const std::uint32_t size = r.total_size.value_or(static_cast<std::uint32_t>(rec.size()));
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  return rec;
}

// Built as text because the bare ids (0:"addr") are not valid JSON, which the JSON library would
// not write. Names and addresses go in unescaped, so they must hold no quotes or backslashes.
std::string cluster_body(const std::map<std::string, std::map<std::string, std::string>>& brokers) {
  std::string out = R"({"brokerAddrTable":{)";
  bool first = true;
  for (const auto& [name, ids] : brokers) {
    if (!first) out += ",";
    first = false;
    out += "\"" + name + "\":{\"brokerName\":\"" + name + "\",\"brokerAddrs\":{";
    bool first_id = true;
    for (const auto& [id, addr] : ids) {
      if (!first_id) out += ",";
      first_id = false;
      out += id + ":\"" + addr + "\"";
    }
    out += "}}";
  }
  return out + R"(},"clusterAddrTable":{"DefaultCluster":["broker-a"]}})";
}

RocketMQFake::RocketMQFake(Script script)
    : script_(std::move(script)), server_([this](FakeConnection& c) { return serve(c); }) {}

asio::awaitable<void> RocketMQFake::serve(FakeConnection& c) {
  std::string frame;
  for (;;) {
    unsigned char word[4];
    if (!co_await c.read_exact(word, 4)) co_return;
    const std::uint32_t length = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                                 (std::uint32_t{word[2]} << 8) | word[3];
    // The length must cover at least the header-length word read from b[0..3] below; the upper
    // bound, 16 MiB, keeps a bad word from causing a huge allocation.
    if (length < 4 || length > (1u << 24)) co_return;
    frame.resize(length);
    if (!co_await c.read_exact(frame.data(), length)) co_return;
    const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
    // The top byte of this word is the serialization type, so the header length is only the lower
    // 24 bits.
    const std::size_t header_len = (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
    if (4 + header_len > length) co_return;
    RemotingRequestSeen seen;
    seen.connection = c.number();
    seen.header = frame.substr(4, header_len);
    seen.body = frame.substr(4 + header_len);
    // With exceptions off, a header that is not JSON yields a non-object. The request is still
    // logged and answered, with code and opaque left at 0; an object that lacks them gives -1.
    auto h = nlohmann::json::parse(seen.header, nullptr, false);
    if (h.is_object()) {
      seen.code = h.value("code", -1);
      seen.opaque = h.value("opaque", -1);
      if (h.contains("extFields") && h["extFields"].is_object()) {
        for (const auto& [k, v] : h["extFields"].items()) {
          // Non-string values are kept as their JSON text, so 5 and "5" both read as "5" in
          // scripts.
          seen.ext[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
      }
    }
    {
      // Logged before the script answers, so a client holding the reply finds its request in
      // requests(). The lock ends with this block, leaving the script free to call requests() or
      // codes().
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
    }
    const FakeAnswer a = script_(seen);
    if (!a.bytes.empty()) {
      const bool sent = co_await c.write(a.bytes);
      if (!sent) co_return;
    }
    if (a.close) co_return;
    if (a.stall) {
      // Neither read nor answer: only wait for the client to go.
      co_await c.drain();
      co_return;
    }
  }
}

std::vector<RemotingRequestSeen> RocketMQFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<int> RocketMQFake::codes() const {
  std::vector<int> out;
  for (const auto& r : requests()) out.push_back(r.code);
  return out;
}

namespace {

std::string answer_to(const RemotingRequestSeen& q, int code, std::optional<std::string> body = std::nullopt,
                      std::optional<std::string> remark = std::nullopt, std::map<std::string, std::string> ext = {}) {
  return response_frame(code, q.opaque, std::move(body), std::move(remark), std::move(ext));
}

std::string ext_of(const RemotingRequestSeen& q, const std::string& key) {
  auto it = q.ext.find(key);
  return it == q.ext.end() ? std::string() : it->second;
}

// A missing or empty field counts as 0; other text must start with a number, since stoll throws if
// it does not.
std::int64_t number_of(const RemotingRequestSeen& q, const std::string& key) {
  const std::string text = ext_of(q, key);
  return text.empty() ? 0 : std::stoll(text);
}

}  // namespace

RocketMQFake::Script broker_script(FakeBrokerTables tables) {
  return [t = std::move(tables)](const RemotingRequestSeen& q) -> FakeAnswer {
    // Points into the tables the lambda owns, which stay unchanged as the lambda is not mutable.
    // It is null when the topic and queue id pair is unknown, so each queue case checks it first.
    const FakeQueue* queue = nullptr;
    if (auto it = t.queues.find({ext_of(q, "topic"), static_cast<int>(number_of(q, "queueId"))}); it != t.queues.end())
      queue = &it->second;
    auto offset = [&](std::int64_t v) {
      return FakeAnswer{answer_to(q, 0, std::nullopt, std::nullopt, {{"offset", std::to_string(v)}})};
    };
    const FakeAnswer not_held{answer_to(q, 17, std::nullopt, "topic[" + ext_of(q, "topic") + "] not exist")};
    switch (q.code) {
      case 21: {
        nlohmann::json table = nlohmann::json::object();
        for (const auto& [name, n] : t.topics) {
          table[name] = {{"topicName", name}, {"readQueueNums", n}, {"writeQueueNums", n}, {"perm", 6}};
        }
        return FakeAnswer{answer_to(q, 0, nlohmann::json{{"topicConfigTable", table}}.dump())};
      }
      case 201: {
        nlohmann::json table = nlohmann::json::object();
        for (const auto& g : t.groups) table[g] = {{"groupName", g}};
        return FakeAnswer{answer_to(q, 0, nlohmann::json{{"subscriptionGroupTable", table}}.dump())};
      }
      case 30:
        if (!queue) return not_held;
        // The max offset is one past the last record: offsets 5, 6, 7 give 8 here and 5 for the
        // min below. An empty queue gives 0 for both.
        return offset(queue->records.empty() ? 0 : queue->records.back().queue_offset + 1);
      case 31:
        if (!queue) return not_held;
        return offset(queue->records.empty() ? 0 : queue->records.front().queue_offset);
      case 14: {
        if (!queue) return not_held;
        auto it = queue->committed.find(ext_of(q, "consumerGroup"));
        if (it == queue->committed.end()) return FakeAnswer{answer_to(q, 22, std::nullopt, "Not found")};
        return offset(it->second);
      }
      case 34:
        return FakeAnswer{answer_to(q, 0)};
      case 11: {
        if (!queue) return not_held;
        const std::int64_t from = number_of(q, "queueOffset");
        const auto most = static_cast<std::size_t>(number_of(q, "maxMsgNums"));
        std::string body;
        std::size_t n = 0;
        for (const auto& r : queue->records) {
          // Relies on ascending offsets to pick the earliest matches: from 6 with a limit of 1,
          // offsets 5, 6, 7 yield just 6. A missing maxMsgNums means a limit of 0, hence code 19.
          if (r.queue_offset < from || n == most) continue;
          body += stored_record(r);
          ++n;
        }
        if (n == 0) return FakeAnswer{answer_to(q, 19)};
        return FakeAnswer{answer_to(q, 0, body)};
      }
      default:
        return FakeAnswer{answer_to(q, 1, std::nullopt, "unexpected request")};
    }
  };
}

RocketMQFake::Script name_server_script(FakeCluster cluster) {
  return [c = std::move(cluster)](const RemotingRequestSeen& q) -> FakeAnswer {
    if (q.code == 106) return FakeAnswer{answer_to(q, 0, cluster_body(c.brokers))};
    if (q.code != 105) return FakeAnswer{answer_to(q, 1, std::nullopt, "unexpected request")};
    const std::string topic = ext_of(q, "topic");
    auto it = c.routes.find(topic);
    if (it == c.routes.end()) {
      return FakeAnswer{answer_to(q, 17, std::nullopt, "No topic route info in name server for the topic: " + topic)};
    }
    nlohmann::json datas = nlohmann::json::array();
    // One entry per broker serving the topic. brokerDatas stays empty in the reply, so broker
    // addresses come only from the cluster table.
    for (const auto& [broker, n] : it->second) {
      datas.push_back({{"brokerName", broker}, {"readQueueNums", n}, {"writeQueueNums", n}, {"perm", 6}});
    }
    return FakeAnswer{answer_to(q, 0, nlohmann::json{{"brokerDatas", nlohmann::json::array()}, {"queueDatas", datas}}.dump())};
  };
}

}  // namespace vn::testing
