#include "rocketmq/rocketmq_fake.h"

#include <set>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

namespace vn::testing {
namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

void put_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

std::string raw_frame(const std::string& header, const std::string& body) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(4 + header.size() + body.size()));
  put_u32(out, static_cast<std::uint32_t>(header.size()));
  return out + header + body;
}

std::string response_frame(int code, int opaque, std::optional<std::string> body, std::optional<std::string> remark,
                           std::map<std::string, std::string> ext) {
  nlohmann::json h = {{"code", code}, {"opaque", opaque}, {"flag", 1}, {"language", "JAVA"}, {"version", 0}};
  if (remark) h["remark"] = *remark;
  if (!ext.empty()) h["extFields"] = ext;
  return raw_frame(h.dump(), body.value_or(""));
}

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
  rec.append((r.sys_flag & 0x10) ? 20 : 8, '\x01');
  put_be(rec, static_cast<std::uint64_t>(r.stored), 8);
  rec.append((r.sys_flag & 0x20) ? 20 : 8, '\x02');
  put_be(rec, 0, 4);  // reconsume count
  put_be(rec, 0, 8);  // prepared transaction offset
  put_be(rec, static_cast<std::uint32_t>(r.body_length.value_or(static_cast<std::int32_t>(r.body.size()))), 4);
  rec += r.body;
  put_be(rec, r.topic.size(), r.magic == 0xDAA320AB ? 2 : 1);
  rec += r.topic;
  put_be(rec, r.properties.size(), 2);
  rec += r.properties;
  const std::uint32_t size = r.total_size.value_or(static_cast<std::uint32_t>(rec.size()));
  for (int i = 0; i < 4; ++i) rec[i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  return rec;
}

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

struct RocketMQFake::Impl {
  using Tcp = asio::ip::tcp;

  explicit Impl(Script s) : script(std::move(s)) {}

  Script script;
  mutable std::mutex mutex;
  std::vector<RemotingRequestSeen> requests;
  std::set<Tcp::socket*> live;  // the sockets of connections not yet ended
  std::atomic<int> next_connection{0};
  std::atomic<int> open{0};
  std::atomic<int> accepted{0};
  std::atomic<bool> stopped{false};
  asio::io_context io;
  Tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      std::error_code ec;
      Tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
        continue;
      }
      if (stopped) co_return;  // accepted as the fake stopped: the socket closes here
      ++accepted;
      ++open;
      asio::co_spawn(io, serve(std::move(socket), ++next_connection), asio::detached);
    }
  }

  asio::awaitable<void> serve(Tcp::socket socket, int connection) {
    {
      std::lock_guard lock(mutex);
      if (!stopped) live.insert(&socket);
    }
    struct Ended {
      Impl& impl;
      Tcp::socket& socket;
      ~Ended() {
        {
          std::lock_guard lock(impl.mutex);
          impl.live.erase(&socket);
        }
        std::error_code ignored;
        socket.close(ignored);
        --impl.open;
      }
    } ended{*this, socket};
    std::error_code ec;
    if (stopped) {
      socket.set_option(asio::socket_base::linger(true, 0), ec);
      co_return;
    }
    auto read = [&](void* data, std::size_t n) -> asio::awaitable<bool> {
      co_await asio::async_read(socket, asio::buffer(data, n), asio::redirect_error(asio::use_awaitable, ec));
      co_return !ec;
    };
    std::string frame;
    for (;;) {
      unsigned char word[4];
      if (!co_await read(word, 4)) co_return;
      const std::uint32_t length = (std::uint32_t{word[0]} << 24) | (std::uint32_t{word[1]} << 16) |
                                   (std::uint32_t{word[2]} << 8) | word[3];
      if (length < 4 || length > (1u << 24)) co_return;
      frame.resize(length);
      if (!co_await read(frame.data(), length)) co_return;
      const auto* b = reinterpret_cast<const unsigned char*>(frame.data());
      const std::size_t header_len = (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
      if (4 + header_len > length) co_return;
      RemotingRequestSeen seen;
      seen.connection = connection;
      seen.header = frame.substr(4, header_len);
      seen.body = frame.substr(4 + header_len);
      auto h = nlohmann::json::parse(seen.header, nullptr, false);
      if (h.is_object()) {
        seen.code = h.value("code", -1);
        seen.opaque = h.value("opaque", -1);
        if (h.contains("extFields") && h["extFields"].is_object()) {
          for (const auto& [k, v] : h["extFields"].items()) {
            seen.ext[k] = v.is_string() ? v.get<std::string>() : v.dump();
          }
        }
      }
      {
        std::lock_guard lock(mutex);
        requests.push_back(seen);
      }
      FakeAnswer a = script(seen);
      if (!a.bytes.empty()) {
        co_await asio::async_write(socket, asio::buffer(a.bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      if (a.close) co_return;
      if (a.stall) {
        // Neither read nor answer: only wait for the client to go.
        char sink[4096];
        while (!ec) {
          co_await socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return;
      }
    }
  }
};

RocketMQFake::RocketMQFake(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {
  using Tcp = Impl::Tcp;
  const Tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  impl_->acceptor.open(loopback.protocol());
  impl_->acceptor.set_option(Tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(loopback);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  for (int i = 0; i < 2; ++i) impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
}

RocketMQFake::~RocketMQFake() { stop(); }

std::uint16_t RocketMQFake::port() const { return impl_->port; }
int RocketMQFake::accepted() const { return impl_->accepted.load(); }
int RocketMQFake::open_connections() const { return impl_->open.load(); }

void RocketMQFake::stop() {
  Impl& i = *impl_;
  if (i.stopped.exchange(true)) return;
  i.io.stop();
  for (auto& t : i.threads) t.join();
  i.threads.clear();
  // No handler runs now: close the listener, reset every connection, and let each session see
  // its end (its pending read or write ends aborted) on this thread.
  std::error_code ignored;
  i.acceptor.close(ignored);
  {
    std::lock_guard lock(i.mutex);
    for (auto* socket : i.live) {
      socket->set_option(asio::socket_base::linger(true, 0), ignored);
      socket->close(ignored);
    }
  }
  i.io.restart();
  i.io.run();
}

std::vector<RemotingRequestSeen> RocketMQFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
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

std::int64_t number_of(const RemotingRequestSeen& q, const std::string& key) {
  const std::string text = ext_of(q, key);
  return text.empty() ? 0 : std::stoll(text);
}

}  // namespace

RocketMQFake::Script broker_script(FakeBrokerTables tables) {
  return [t = std::move(tables)](const RemotingRequestSeen& q) -> FakeAnswer {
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
    for (const auto& [broker, n] : it->second) {
      datas.push_back({{"brokerName", broker}, {"readQueueNums", n}, {"writeQueueNums", n}, {"perm", 6}});
    }
    return FakeAnswer{answer_to(q, 0, nlohmann::json{{"brokerDatas", nlohmann::json::array()}, {"queueDatas", datas}}.dump())};
  };
}

}  // namespace vn::testing
