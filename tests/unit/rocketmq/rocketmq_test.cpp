/*
 * Runs the RocketMQ kind against fake name servers and brokers on local ports, from single
 * requests up to the commands and the metadata sync. Answers are scripted by request code: the
 * client asks the name server for the cluster (106) or a topic's route (105), then the brokers for
 * offsets, topics, groups or messages. The fakes record what they were sent, so the tests can
 * compare request order, opaques and connections as well as results. Several tests make a peer
 * stall, flood or disappear and expect a fixed error text, an end within a deadline and no
 * connection left open.
 */
#include <gtest/gtest.h>

#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "connect/error_kinds.h"
#include "connect_fixture.h"
#include "kinds/rocketmq/client.h"
#include "kinds/rocketmq/commands.h"
#include "kinds/rocketmq/connector.h"
#include "net/socks5_tunnel.h"
#include "peer_table.h"
#include "progress/progress.h"
#include "query/cancellation.h"
#include "rocketmq/rocketmq_fake.h"
#include "socks5_fake.h"
#include "wire/rocketmq/client.h"

namespace vn::kinds::rocketmq {
namespace {

using namespace std::chrono_literals;
using connect::testing::take;
using vn::testing::FakeAnswer;
using vn::testing::RemotingRequestSeen;
using vn::testing::response_frame;
using vn::testing::RocketMQFake;
using vn::testing::StoredRecord;
using vn::testing::stored_record;
using wire::rocketmq::RemotingDeadlines;
using wire::rocketmq::RemotingRequest;

using Handler = std::function<FakeAnswer(const RemotingRequestSeen&)>;

// Copies the request's opaque into the response, which is how the client tells its own answer from
// other frames on the same connection.
FakeAnswer answer(int code, const RemotingRequestSeen& q, std::optional<std::string> body = std::nullopt,
                  std::optional<std::string> remark = std::nullopt, std::map<std::string, std::string> ext = {}) {
  return FakeAnswer{response_frame(code, q.opaque, std::move(body), std::move(remark), std::move(ext))};
}

// An offset travels as decimal text in the extFields, with code 0 and no body.
FakeAnswer offset_answer(const RemotingRequestSeen& q, std::int64_t offset) {
  return answer(0, q, std::nullopt, std::nullopt, {{"offset", std::to_string(offset)}});
}

// A fake whose answers come from a table by request code; unknown codes get code 1.
class Scripted {
 public:
  // The lambda holds this object's address, so a Scripted has to stay where it was made.
  Scripted() : fake_([this](const RemotingRequestSeen& q) { return handle(q); }) {}
  // May be called while the fake is running. The lock guards the table against handle, and the new
  // handler answers from the next request on.
  void on(int code, Handler h) {
    std::lock_guard lock(mutex_);
    handlers_[code] = std::move(h);
  }
  RocketMQFake& fake() { return fake_; }
  std::uint16_t port() const { return fake_.port(); }

 private:
  // Copies the handler under the lock and calls it after the lock is released, so a running
  // handler neither blocks on() nor is destroyed when on() replaces it.
  FakeAnswer handle(const RemotingRequestSeen& q) {
    Handler h;
    {
      std::lock_guard lock(mutex_);
      auto it = handlers_.find(q.code);
      if (it != handlers_.end()) h = it->second;
    }
    return h ? h(q) : answer(1, q, std::nullopt, "unexpected request");
  }
  std::mutex mutex_;
  std::map<int, Handler> handlers_;
  // Declared last, so it starts after the mutex and the table exist and is destroyed before them.
  // Its callback uses both, so moving it up would break that.
  RocketMQFake fake_;
};

// A name server whose one broker (broker-a, registered at a container address with a slave
// beside it) is the fake broker.
class RocketMQ : public connect::testing::ConnectFixture {
 protected:
  void SetUp() override {
    ConnectFixture::SetUp();
    // The broker is registered under a container address that the test host does not serve. Only
    // the port is real, so the client must join it to the name server's host.
    names.on(106, [this](const RemotingRequestSeen& q) {
      return answer(0, q,
                    vn::testing::cluster_body({{"broker-a", {{"0", "172.17.0.3:" + std::to_string(broker.port())},
                                                             {"1", "172.17.0.4:2"}}}}));
    });
    // Two read queues give the default topic the queue ids 0 and 1.
    names.on(105, [](const RemotingRequestSeen& q) {
      return answer(0, q, R"({"brokerDatas":[],"queueDatas":[{"brokerName":"broker-a","readQueueNums":2}]})");
    });
  }
  void TearDown() override {
    // Tunnel tasks can outlive the call that started them, so they get time to end before the base
    // fixture is taken down.
    EXPECT_TRUE(settled([] { return net::live_tunnel_tasks().total() == 0; }));
    ConnectFixture::TearDown();
  }
  // Polls up to 500 times, 10 ms apart, about 5 seconds in all. The condition is evaluated once
  // more at the end, so a change during the last sleep still counts.
  static bool settled(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  }
  RocketMQSettings settings(std::optional<std::string> proxy = std::nullopt) {
    return settings_of(names.port(), std::move(proxy));
  }
  // Shortens the two read deadlines to 2 seconds, so a read that hangs by mistake fails soon.
  // Tests that need a stall to end faster or later set their own values on the result.
  static RocketMQSettings settings_of(std::uint16_t name_server, std::optional<std::string> proxy = std::nullopt) {
    RocketMQSettings s{"127.0.0.1:" + std::to_string(name_server), std::move(proxy), std::nullopt, {}};
    s.deadlines.read_length = 2s;
    s.deadlines.read_data = 2s;
    return s;
  }
  // Turns a success into "<ok>", so an operation that should have failed shows up as a plain text
  // mismatch.
  template <class T>
  std::string failure(Result<T> r) {
    return r ? std::string("<ok>") : r.error();
  }
  Scripted names;
  Scripted broker;
};

TEST_F(RocketMQ, ClientTextsForEveryWayAFrameCanGoWrong) {
  const std::string big_header = R"({"code":0,"opaque":1})";
  // Chosen by the test and read in the fake's handler while a call is running, hence atomic.
  std::atomic<int> mode{0};
  Scripted peer;
  peer.on(106, [&](const RemotingRequestSeen& q) -> FakeAnswer {
    switch (mode.load()) {
      case 0:
        // The four bytes are the length 0x01000001 = 16,777,217. No data follows, so the client
        // must refuse on the length alone.
        return {std::string("\x01\x00\x00\x01", 4)};  // 16 MiB + 1
      case 1:
        // The largest frame still accepted: the header-length word, the header and the body add up
        // to exactly 16 MiB.
        return {vn::testing::raw_frame(big_header, std::string((16u << 20) - 4 - big_header.size(), 'b'))};
      case 2:
        // The second member of the answer ends the connection after the bytes, and the third keeps
        // it open without sending more. Cases 2 to 5 pair these with nothing sent, or with 2 of 16
        // announced bytes, to fail in the length read or in the data read.
        return {"", true};
      case 3:
        return {std::string("\0\0\0\x10\0\0", 6), true};
      case 4:
        return {"", false, true};
      case 5:
        return {std::string("\0\0\0\x10\0\0", 6), false, true};
      case 6:
        // A complete frame of two bytes, too short for its own header-length word, so the decoder
        // reports it and not the reader.
        return {std::string("\0\0\0\x02\0\0", 6)};
      default:
        return answer(0, q);
    }
  });
  auto call = [&](int m) {
    mode = m;
    RemotingDeadlines d;
    // Only the two stalling cases get short deadlines; a short one for the 16 MiB answer could end
    // it before it has arrived.
    if (m == 4 || m == 5) {
      d.read_length = 300ms;
      d.read_data = 300ms;
    }
    return run(wire::rocketmq::send_rocketmq_request(std::nullopt, "127.0.0.1", peer.port(),
                                                     RemotingRequest{106, 1, {}, std::nullopt}, d));
  };
  EXPECT_EQ(failure(call(0)), "Response too large: 16777217 bytes");
  auto biggest = call(1);
  ASSERT_TRUE(biggest) << biggest.error();
  EXPECT_EQ(biggest->body->size(), (16u << 20) - 4 - big_header.size());
  EXPECT_EQ(failure(call(2)), "Failed to read response length: connection reset");
  EXPECT_EQ(failure(call(3)), "Failed to read response data: connection reset");
  EXPECT_EQ(failure(call(4)), "Read response length timed out");
  EXPECT_EQ(failure(call(5)), "Read response data timed out");
  EXPECT_EQ(failure(call(6)), "Invalid response: header extends beyond data");
  // The reset and the timeout must both count as connection errors, since the caller goes by the
  // text to tell a failed path from a server's refusal.
  for (int m : {2, 4}) EXPECT_TRUE(connect::is_connection_error(failure(call(m))));

  // Starting and stopping a server yields a port that was just free, so connecting to it is
  // refused. 111 is the Linux number for that error.
  vn::testing::FakeServer closed;
  const auto port = closed.port();
  closed.stop();
  auto refused = failure(run(wire::rocketmq::send_rocketmq_request(std::nullopt, "127.0.0.1", port,
                                                                   RemotingRequest{106, 1, {}, std::nullopt})));
  EXPECT_EQ(refused, "Failed to connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused (os error 111)");
  // A proxy that is gone: the tunnel's local end accepts, then the read meets the reset.
  auto dead = failure(run(wire::rocketmq::send_rocketmq_request("127.0.0.1:" + std::to_string(port), "127.0.0.1",
                                                                peer.port(), RemotingRequest{106, 1, {}, std::nullopt})));
  EXPECT_TRUE(connect::is_connection_error(dead)) << dead;
  EXPECT_TRUE(wire::rocketmq::is_remoting_transport_error(dead)) << dead;
}

TEST_F(RocketMQ, BrokersRouteAndTheFirstBroker) {
  names.on(106, [this](const RemotingRequestSeen& q) {
    return answer(0, q,
                  vn::testing::cluster_body({{"broker-b", {{"0", "172.17.0.9:1"}}},
                                             {"broker-a", {{"0", "172.17.0.3:" + std::to_string(broker.port())},
                                                           {"1", "172.17.0.4:2"}}}}));
  });
  auto brokers = take(run(list_rocketmq_brokers(settings())));
  ASSERT_EQ(brokers.size(), 2u);
  EXPECT_EQ(brokers[0], (BrokerEntry{"broker-a", "127.0.0.1:" + std::to_string(broker.port())}));
  EXPECT_EQ(brokers[1], (BrokerEntry{"broker-b", "127.0.0.1:1"}));
  const auto seen = names.fake().requests();
  ASSERT_EQ(seen.size(), 1u);
  // The listing needs a single request, with opaque 2.
  EXPECT_EQ(seen[0].opaque, 2);

  names.on(106, [](const RemotingRequestSeen& q) {
    // Broker a has only id 2, which is not used, so it drops out. Broker b has no master but a
    // slave with id 1, and its address "30911" without a colon is taken as a port.
    return answer(0, q, vn::testing::cluster_body({{"a", {{"2", "h:1"}}}, {"b", {{"1", "30911"}}}}));
  });
  brokers = take(run(list_rocketmq_brokers(settings())));
  EXPECT_EQ(brokers, (std::vector<BrokerEntry>{{"b", "127.0.0.1:30911"}}));
  names.on(106, [](const RemotingRequestSeen& q) {
    return answer(0, q, vn::testing::cluster_body({{"a", {{"2", "h:1"}}}}));
  });
  EXPECT_EQ(failure(run(list_rocketmq_brokers(settings()))), "No brokers found in cluster");
  // The route call looks up the cluster first, so it fails with the same text when no broker can
  // be used.
  EXPECT_EQ(failure(run(get_rocketmq_topic_route(settings(), "T"))), "No brokers found in cluster");
  names.on(106, [](const RemotingRequestSeen& q) { return answer(1, q, std::nullopt, "proxy refused"); });
  EXPECT_EQ(failure(run(list_rocketmq_brokers(settings()))), "Failed to get broker cluster info: proxy refused");
  // Code 0 without a body and code 0 with broken JSON are separate failures, each with its own
  // text.
  names.on(106, [](const RemotingRequestSeen& q) { return answer(0, q); });
  EXPECT_EQ(failure(run(list_rocketmq_brokers(settings()))), "Empty response body");
  names.on(106, [](const RemotingRequestSeen& q) { return answer(0, q, "{"); });
  EXPECT_EQ(failure(run(list_rocketmq_brokers(settings()))).rfind("Failed to parse cluster info: ", 0), 0u);

  names.on(106, [](const RemotingRequestSeen& q) {
    return answer(0, q, vn::testing::cluster_body({{"a", {{"0", "h:1"}}}}));
  });
  struct Route {
    std::string body;
    std::vector<std::int32_t> ids;
    std::string error;
  };
  // The largest readQueueNums among the entries decides: 8 and 4 give the ids 0 to 7. Zero,
  // negative and non-integer counts still leave queue 0. A count of 2147483647 must fail before a
  // list of two billion ids is built.
  const std::vector<Route> routes{
      {R"({"queueDatas":[{"readQueueNums":8},{"readQueueNums":4}]})", {0, 1, 2, 3, 4, 5, 6, 7}, ""},
      {R"({"queueDatas":[{"readQueueNums":0},{"readQueueNums":-3},{"readQueueNums":2.0}]})", {0}, ""},
      {R"({"brokerDatas":[]})", {0}, ""},
      {R"({"queueDatas":[{"readQueueNums":2147483647}]})", {}, "Failed to parse route: "},
  };
  for (const auto& r : routes) {
    // The handler keeps its own copy of the body, because it stays installed after this turn of
    // the loop.
    names.on(105, [body = r.body](const RemotingRequestSeen& q) { return answer(0, q, body); });
    auto ids = run(get_rocketmq_topic_route(settings(), "T"));
    if (r.error.empty()) {
      EXPECT_EQ(take(std::move(ids)), r.ids) << r.body;
    } else {
      EXPECT_EQ(failure(std::move(ids)).rfind(r.error, 0), 0u) << r.body;
    }
  }
  const auto last = names.fake().requests().back();
  EXPECT_EQ(last.code, 105);
  EXPECT_EQ(last.opaque, 4);
  EXPECT_EQ(last.ext, (std::map<std::string, std::string>{{"topic", "T"}}));
}

TEST_F(RocketMQ, PullChoosesTheOffsetAndReadsPastOtherFrames) {
  // Set by the test and read by the broker's handlers during a call, hence atomic.
  std::atomic<std::int64_t> max{120};
  std::atomic<int> pull_code{0};
  broker.on(30, [&](const RemotingRequestSeen& q) {
    // A negative max stands for a broker that answers with code 0 but no offset, so the client
    // does not know where the queue ends.
    return max < 0 ? answer(0, q) : offset_answer(q, max.load());
  });
  // A refused heartbeat must not stop the pull that follows it on the same connection.
  broker.on(34, [](const RemotingRequestSeen& q) { return answer(26, q, std::nullopt, "heartbeat refused"); });
  StoredRecord a;
  a.queue_offset = 70;
  a.body = "one";
  StoredRecord b = a;
  b.queue_offset = 71;
  b.body = "two";
  const std::string records = stored_record(a) + stored_record(b);
  broker.on(11, [&](const RemotingRequestSeen& q) {
    const int code = pull_code;
    std::optional<std::string> body;
    if (code == 0 || code == 21) body = records;
    // Two foreign frames come ahead of the real answer, the first with the heartbeat's own opaque
    // 50. The client has to read on until the opaque of its pull turns up.
    return FakeAnswer{response_frame(0, 50) + response_frame(0, 77, std::string("noise")) +
                      response_frame(code, q.opaque, body, code == 17 ? std::optional<std::string>("topic not exist")
                                                                      : std::nullopt)};
  });
  struct Case {
    std::int64_t max;
    std::optional<std::int64_t> start;
    std::optional<std::uint64_t> limit;
    std::optional<std::string> queue_offset;  // none: no pull connection
  };
  // Without a start the pull begins at max - limit, not below 0: 120 - 50 = 70, and 120 - 200
  // gives 0. A negative start becomes 0. A start at or past a known max, or a limit of 0, needs no
  // pull. With an unknown max a given start is used as it is, and no start means 0. No limit means
  // 50, and UINT64_MAX must not overflow the subtraction.
  const std::vector<Case> cases{
      {120, std::nullopt, 50, "70"},   {120, std::nullopt, 200, "0"},      {120, 30, 50, "30"},
      {120, -5, 50, "0"},              {120, 120, 50, std::nullopt},      {120, 500, 50, std::nullopt},
      {0, std::nullopt, 50, "0"},      {-1, std::nullopt, 50, "0"},       {-1, 500, 50, "500"},
      {120, std::nullopt, 0, std::nullopt},
      {120, std::nullopt, std::nullopt, "70"},
      {120, std::nullopt, UINT64_MAX, "0"},
  };
  for (const auto& c : cases) {
    max = c.max;
    const auto before = broker.fake().requests().size();
    auto messages = take(run(pull_rocketmq_messages(settings(), "T", 3, c.start, c.limit)));
    const auto seen = broker.fake().requests();
    // The fake keeps every request since it started, so only those added by this call are
    // compared.
    std::vector<RemotingRequestSeen> added(seen.begin() + static_cast<long>(before), seen.end());
    ASSERT_GE(added.size(), 1u);
    EXPECT_EQ(added[0].code, 30);
    EXPECT_EQ(added[0].opaque, 5);
    EXPECT_EQ(added[0].header.substr(0, 70), R"({"code":30,"extFields":{"committed":"true","queueId":"3","topic":"T"},)");
    // Without a pull, the offset question is the only request: neither the heartbeat nor its
    // connection is made.
    if (!c.queue_offset) {
      EXPECT_EQ(added.size(), 1u) << c.max;
      EXPECT_TRUE(messages.empty());
      continue;
    }
    ASSERT_EQ(added.size(), 3u);
    EXPECT_EQ(added[1].code, 34);
    EXPECT_EQ(added[1].opaque, 50);
    EXPECT_EQ(added[1].body,
              R"({"clientId":"Varnitude_Browse","consumerDataSet":[{"consumeFromWhere":"CONSUME_FROM_LAST_OFFSET",)"
              R"("consumeType":"CONSUME_PASSIVELY","groupName":"Varnitude_Browse","messageModel":"CLUSTERING",)"
              R"("subscriptionDataSet":[{"subString":"*","topic":"T"}],"unitMode":false}]})");
    // The heartbeat and the pull must share one connection, so that the broker knows the consumer
    // before it is asked for messages.
    EXPECT_EQ(added[2].connection, added[1].connection);
    EXPECT_EQ(added[2].opaque, 10);
    // The whole header is compared, so the fixed pull fields, their key order and the chosen
    // offset are all pinned. The limit goes out as given, even UINT64_MAX.
    EXPECT_EQ(added[2].header,
              R"({"code":11,"extFields":{"commitOffset":"0","consumerGroup":"Varnitude_Browse","expression":"*",)"
              R"("expressionType":"TAG","maxMsgNums":")" +
                  std::to_string(c.limit.value_or(50)) + R"(","queueId":"3","queueOffset":")" + *c.queue_offset +
                  R"(","subVersion":"0","suspendTimeoutMillis":"3000","sysFlag":"0","topic":"T"},"flag":0,)"
                  R"("language":"JAVA","opaque":10,"remark":null,"serializeTypeCurrentRPC":"JSON","version":46})");
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].body, "one");
    EXPECT_EQ(messages[1].queue_offset, 71);
  }
  max = 120;
  // These codes mean that there is nothing to show, not that the call failed. For 21 the handler
  // does send records, and they must be ignored.
  for (int code : {21, 19, 20, 201}) {
    pull_code = code;
    EXPECT_TRUE(take(run(pull_rocketmq_messages(settings(), "T", 0, 0, 10))).empty()) << code;
  }
  // The broker's remark becomes part of the error when there is one; code 18 brings none and gets
  // "Unknown error".
  pull_code = 17;
  EXPECT_EQ(failure(run(pull_rocketmq_messages(settings(), "T", 0, 0, 10))), "Failed to pull messages: topic not exist");
  pull_code = 18;
  EXPECT_EQ(failure(run(pull_rocketmq_messages(settings(), "T", 0, 0, 10))), "Failed to pull messages: Unknown error");

  // A peer that answers with other opaques for ever: bounded.
  broker.on(11, [](const RemotingRequestSeen&) {
    std::string chatter;
    // The loop includes its upper end and so sends one frame more than the client is ready to
    // skip.
    for (int i = 0; i <= kMaxForeignFrames; ++i) chatter += response_frame(0, 11);
    return FakeAnswer{chatter};
  });
  EXPECT_EQ(failure(run(pull_rocketmq_messages(settings(), "T", 0, 0, 10))).rfind("Failed to pull messages: ", 0), 0u);
  // A heartbeat that cannot be written in time.
  broker.on(34, [](const RemotingRequestSeen&) { return FakeAnswer{"", false, true}; });
  auto s = settings();
  s.deadlines.read_length = 200ms;
  EXPECT_EQ(failure(run(pull_rocketmq_messages(s, "T", 0, 0, 10))), "Read response length timed out");
}

// A broker that keeps the pull busy with other frames (here: a few, then silence under a long
// read deadline) is given up by the whole pull's deadline, and a user's cancel reaches the pull
// command while it waits.
TEST_F(RocketMQ, PullEndsAtItsOwnDeadlineAndByCancel) {
  broker.on(30, [](const RemotingRequestSeen& q) { return offset_answer(q, 120); });
  broker.on(34, [](const RemotingRequestSeen& q) { return answer(0, q); });
  broker.on(11, [](const RemotingRequestSeen&) {
    std::string chatter;
    for (int i = 0; i < 5; ++i) chatter += response_frame(0, 11);
    return FakeAnswer{chatter, false, true};
  });
  auto s = settings();
  // With 60 seconds for each read, only the 300 ms for the whole pull can end the call. A deadline
  // that started again with each frame would not show up here as the expected text.
  s.deadlines.read_length = 60s;
  s.pull_deadline = 300ms;
  EXPECT_EQ(failure(run(pull_rocketmq_messages(s, "T", 0, 0, 10))),
            "Failed to pull messages: timed out after 300 ms");
  // The timeout must also close the connection, not just return to the caller.
  EXPECT_TRUE(settled([this] { return broker.fake().open_connections() == 0; }));

  add_source("mq", "rocketmq", "127.0.0.1", names.port());
  // Started on the runtime with a future, so this thread stays free to cancel it.
  auto pull = asio::co_spawn(rt_.executor(), get_rocketmq_messages(ctx_, "mq", "T", 0, 0, 10), asio::use_future);
  // The cancel needs a registered run, so wait until the command has entered itself under the data
  // source.
  ASSERT_TRUE(settled([] { return query::query_cancellations().newest_run("mq").has_value(); }));
  query::query_cancellations().newest_run("mq")->cancel();
  EXPECT_EQ(failure(pull.get()), "查询已取消");
  // A cancelled command must take its own entry out of the registry again.
  EXPECT_EQ(query::query_cancellations().run_count("mq"), 0u);
  EXPECT_TRUE(settled([this] { return broker.fake().open_connections() == 0; }));
}

TEST_F(RocketMQ, ProgressTopicsAndGroups) {
  // Four queues, each missing something different: queue 1 has no min offset, queue 2 no max,
  // queue 3 no committed offset, and queue 0 has all three.
  names.on(105, [](const RemotingRequestSeen& q) {
    return answer(0, q, R"({"queueDatas":[{"readQueueNums":4}]})");
  });
  broker.on(30, [](const RemotingRequestSeen& q) {
    return q.ext.at("queueId") == "2" ? answer(1, q) : offset_answer(q, 100);
  });
  broker.on(31, [](const RemotingRequestSeen& q) {
    return q.ext.at("queueId") == "1" ? answer(0, q) : offset_answer(q, 5);
  });
  broker.on(14, [](const RemotingRequestSeen& q) {
    static const std::map<std::string, std::int64_t> committed{{"0", 40}, {"1", 100}, {"2", 10}};
    auto it = committed.find(q.ext.at("queueId"));
    return it == committed.end() ? answer(22, q) : offset_answer(q, it->second);
  });
  auto rows = take(run(fetch_rocketmq_group_progress(settings(), "T", "g1")));
  // The lag is max minus consumer offset: 100 - 40 = 60 for queue 0. Queue 1 lacks only its min,
  // which the lag does not need, so it is 100 - 100 = 0. Where the max or the consumer offset is
  // unknown, the lag is -1.
  EXPECT_EQ(vn::json::to_text(rows),
            R"([{"queue_id":0,"consumer_offset":40,"min_offset":5,"max_offset":100,"lag":60},)"
            R"({"queue_id":1,"consumer_offset":100,"min_offset":-1,"max_offset":100,"lag":0},)"
            R"({"queue_id":2,"consumer_offset":10,"min_offset":5,"max_offset":-1,"lag":-1},)"
            R"({"queue_id":3,"consumer_offset":-1,"min_offset":5,"max_offset":100,"lag":-1}])");
  std::vector<std::pair<int, int>> asked;
  for (const auto& q : broker.fake().requests()) asked.emplace_back(q.code, q.opaque);
  // Queues are asked in turn for max (30), min (31) and committed offset (14). The opaque is 30,
  // 40 or 50 plus the queue id, so queue 2 uses 32, 42 and 52.
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{30, 30}, {31, 40}, {14, 50}, {30, 31}, {31, 41}, {14, 51},
                                                     {30, 32}, {31, 42}, {14, 52}, {30, 33}, {31, 43}, {14, 53}}));
  EXPECT_EQ(broker.fake().requests()[2].ext,
            (std::map<std::string, std::string>{{"consumerGroup", "g1"}, {"queueId", "0"}, {"topic", "T"}}));
  names.on(105, [](const RemotingRequestSeen& q) { return answer(17, q, std::nullopt, "No topic route info"); });
  EXPECT_EQ(failure(run(fetch_rocketmq_group_progress(settings(), "T", "g1"))),
            "Failed to get topic route: No topic route info");

  broker.on(21, [](const RemotingRequestSeen& q) {
    std::string table = R"({"topicConfigTable":{)";
    // Mixes system names with near misses. DefaultCluster is matched whole, so DefaultCluster2
    // stays, and rmq_sys stays because the hidden prefix ends in an underscore. TBW1020 is hidden
    // together with TBW102.
    for (const char* t : {"TopicTest", "broker-a", "%RETRY%g1", "%DLQ%g1", "rmq_sys_wheel", "RMQ_SYS_TRANS",
                          "SCHEDULE_TOPIC_XXXX", "TBW102", "TBW1020", "DefaultCluster", "DefaultCluster_REPLY_TOPIC",
                          "BenchmarkTest", "OffsetMovedEvent", "SELF_TEST_TOPIC", "DefaultCluster2", "rmq_sys"}) {
      table += std::string("\"") + t + "\":{},";
    }
    // MyCluster tries the numbers: -1 is kept as an integer, while 7.0 is none and falls back to
    // the default perm 6. Topics with empty settings get 8, 8 and 6.
    table += R"("MyCluster":{"readQueueNums":16,"perm":7.0,"writeQueueNums":-1}},"dataVersion":{}})";
    return answer(0, q, table);
  });
  EXPECT_EQ(vn::json::to_text(take(run(list_rocketmq_topics(settings())))),
            R"([{"topic_name":"DefaultCluster2","read_queue_nums":8,"write_queue_nums":8,"perm":6},)"
            R"({"topic_name":"MyCluster","read_queue_nums":16,"write_queue_nums":-1,"perm":6},)"
            R"({"topic_name":"TopicTest","read_queue_nums":8,"write_queue_nums":8,"perm":6},)"
            R"({"topic_name":"broker-a","read_queue_nums":8,"write_queue_nums":8,"perm":6},)"
            R"({"topic_name":"rmq_sys","read_queue_nums":8,"write_queue_nums":8,"perm":6}])");
  // The group filter tells upper from lower case: CID_ONSAPI_OWNER is hidden and cid_lower is
  // kept.
  broker.on(201, [](const RemotingRequestSeen& q) {
    return answer(0, q, R"({"subscriptionGroupTable":{"CID_ONSAPI_OWNER":{},"TOOLS_CONSUMER":{},"FILTERSRV_G":{},)"
                        R"("SELF_TEST_C_GROUP":{},"orders_group":{},"cid_lower":{}}})");
  });
  EXPECT_EQ(vn::json::to_text(take(run(fetch_rocketmq_consumer_groups(settings())))),
            R"([{"group_name":"cid_lower"},{"group_name":"orders_group"}])");

  struct Table {
    int code;
    std::optional<std::string> body;
    std::string topics;
    std::string groups;
  };
  // An empty table is a valid empty list, while a missing table is an error. Confusing the two
  // would show a broken answer as a cluster without topics or groups.
  const std::vector<Table> tables{
      {0, R"({"topicConfigTable":{},"subscriptionGroupTable":{}})", "[]", "[]"},
      {0, R"({"dataVersion":{}})", "Failed to parse topics: the answer has no `topicConfigTable` object",
       "Failed to parse consumer groups: the answer has no `subscriptionGroupTable` object"},
      {0, std::nullopt, "Empty response body for topics", "Empty response body for consumer groups"},
      {1, std::nullopt, "Failed to get topics: Unknown error", "Failed to get consumer groups: Unknown error"},
  };
  for (const auto& t : tables) {
    Handler h = [t](const RemotingRequestSeen& q) { return answer(t.code, q, t.body); };
    broker.on(21, h);
    broker.on(201, h);
    auto topics = run(list_rocketmq_topics(settings()));
    // Puts the JSON of a success or the text of an error into one string, so a single column can
    // hold either.
    EXPECT_EQ(topics ? vn::json::to_text(*topics) : topics.error(), t.topics);
    auto groups = run(fetch_rocketmq_consumer_groups(settings()));
    EXPECT_EQ(groups ? vn::json::to_text(*groups) : groups.error(), t.groups);
  }
}

// Records of one queue: bodies "<tag><offset>" at the given offsets.
std::vector<StoredRecord> records_at(const std::string& topic, int queue, const std::string& tag,
                                     std::vector<std::int64_t> offsets) {
  std::vector<StoredRecord> out;
  for (auto o : offsets) {
    StoredRecord r;
    r.topic = topic;
    r.queue_id = queue;
    r.queue_offset = o;
    // The body names its origin, such as "a5", so a merged result shows which broker and offset
    // each message came from.
    r.body = tag + std::to_string(o);
    out.push_back(r);
  }
  return out;
}

std::vector<std::string> bodies(const std::vector<records::RocketMQMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.body);
  return out;
}

TEST_F(RocketMQ, EveryBrokerOfTheClusterIsReadAndMerged) {
  using vn::testing::FakeBrokerTables;
  using vn::testing::FakeQueue;
  FakeBrokerTables a;
  // Both brokers have orders, with 2 and 4 queues, and the group shared. The other topics and
  // groups are on one broker only, so the merge has to join and remove duplicates. TBW102 is a
  // system topic and must not appear.
  a.topics = {{"orders", 2}, {"only-a", 1}, {"TBW102", 8}};
  a.groups = {"billing", "CID_x", "shared"};
  a.queues[{"orders", 0}] = FakeQueue{records_at("orders", 0, "a", {0, 1, 2}), {{"billing", 1}}};
  a.queues[{"orders", 1}] = FakeQueue{records_at("orders", 1, "a", {5, 6}), {{"billing", 6}}};
  a.queues[{"only-a", 0}] = FakeQueue{records_at("only-a", 0, "x", {0}), {}};
  FakeBrokerTables b;
  b.topics = {{"orders", 4}, {"only-b", 1}};
  b.groups = {"shared", "audit"};
  b.queues[{"orders", 0}] = FakeQueue{records_at("orders", 0, "b", {0, 1, 2, 3}), {{"billing", 4}}};
  // billing has no committed offset here, though broker-a has one for the same queue id. That
  // makes the consumer offset of the whole queue unknown in the progress below.
  b.queues[{"orders", 1}] = FakeQueue{records_at("orders", 1, "b", {0}), {}};
  b.queues[{"orders", 2}] = FakeQueue{records_at("orders", 2, "b", {10, 11}), {{"billing", 10}}};
  b.queues[{"orders", 3}] = FakeQueue{{}, {{"billing", 0}}};
  RocketMQFake broker_a(vn::testing::broker_script(a));
  // Held by pointer so that this broker can be shut down in the last part of the test while
  // broker-a keeps running.
  auto broker_b = std::make_unique<RocketMQFake>(vn::testing::broker_script(b));
  // broker-a by its master; broker-b has only its slave registered (and an id no one reads).
  vn::testing::FakeCluster cluster;
  cluster.brokers = {{"broker-a", {{"0", "172.17.0.3:" + std::to_string(broker_a.port())}}},
                     {"broker-b", {{"1", "172.17.0.6:" + std::to_string(broker_b->port())}, {"2", "172.17.0.7:1"}}}};
  cluster.routes = {{"orders", {{"broker-a", 2}, {"broker-b", 4}}}, {"only-a", {{"broker-a", 1}}}};
  RocketMQFake name_server(vn::testing::name_server_script(cluster));
  const auto s = settings_of(name_server.port());

  // For orders the larger queue count is shown, 4, not the sum of 2 and 4.
  EXPECT_EQ(vn::json::to_text(take(run(list_rocketmq_topics(s)))),
            R"([{"topic_name":"only-a","read_queue_nums":1,"write_queue_nums":1,"perm":6},)"
            R"({"topic_name":"only-b","read_queue_nums":1,"write_queue_nums":1,"perm":6},)"
            R"({"topic_name":"orders","read_queue_nums":4,"write_queue_nums":4,"perm":6}])");
  EXPECT_EQ(vn::json::to_text(take(run(fetch_rocketmq_consumer_groups(s)))),
            R"([{"group_name":"audit"},{"group_name":"billing"},{"group_name":"shared"}])");
  EXPECT_EQ(take(run(get_rocketmq_topic_route(s, "orders"))), (std::vector<std::int32_t>{0, 1, 2, 3}));

  // A queue id both brokers hold: each broker's batch by its own offsets, in cluster order.
  EXPECT_EQ(bodies(take(run(pull_rocketmq_messages(s, "orders", 1, std::nullopt, 50)))),
            (std::vector<std::string>{"a5", "a6", "b0"}));
  // The limit holds for each broker on its own, so a limit of 2 can give four messages. Broker-a
  // starts at 3 - 2 = 1 and broker-b at 4 - 2 = 2.
  EXPECT_EQ(bodies(take(run(pull_rocketmq_messages(s, "orders", 0, std::nullopt, 2)))),
            (std::vector<std::string>{"a1", "a2", "b2", "b3"}));
  // Held by one broker only: the other is not asked.
  auto asked_of = [](const RocketMQFake& f, const std::string& topic, const std::string& queue) {
    int n = 0;
    // Requests without a topic or queueId, such as heartbeats, are checked with count first,
    // because at() would throw for them.
    for (const auto& q : f.requests()) n += q.ext.count("topic") && q.ext.at("topic") == topic &&
                                           q.ext.count("queueId") && q.ext.at("queueId") == queue;
    return n;
  };
  EXPECT_EQ(bodies(take(run(pull_rocketmq_messages(s, "orders", 2, 11, 50)))), (std::vector<std::string>{"b11"}));
  EXPECT_EQ(asked_of(broker_a, "orders", "2"), 0);
  EXPECT_EQ(bodies(take(run(pull_rocketmq_messages(s, "only-a", 0, std::nullopt, 50)))),
            (std::vector<std::string>{"x0"}));
  EXPECT_EQ(asked_of(*broker_b, "only-a", "0"), 0);
  EXPECT_EQ(failure(run(pull_rocketmq_messages(s, "gone", 0, std::nullopt, 50))),
            "Failed to get topic route: No topic route info in name server for the topic: gone");

  // Progress: the totals of the brokers holding each queue id; one unknown part makes it unknown.
  EXPECT_EQ(vn::json::to_text(take(run(fetch_rocketmq_group_progress(s, "orders", "billing")))),
            R"([{"queue_id":0,"consumer_offset":5,"min_offset":0,"max_offset":7,"lag":2},)"
            R"({"queue_id":1,"consumer_offset":-1,"min_offset":5,"max_offset":8,"lag":-1},)"
            R"({"queue_id":2,"consumer_offset":10,"min_offset":10,"max_offset":12,"lag":2},)"
            R"({"queue_id":3,"consumer_offset":0,"min_offset":0,"max_offset":0,"lag":0}])");
  EXPECT_EQ(asked_of(broker_a, "orders", "3"), 0);
  std::vector<std::pair<int, int>> on_b;
  for (const auto& q : broker_b->requests()) {
    if (q.ext.count("queueId") && q.ext.at("queueId") == "2" && q.code != 11) on_b.emplace_back(q.code, q.opaque);
  }
  // The first entry is the offset question of the earlier pull, with opaque 5. The other three
  // come from the progress call, whose opaques end in the queue id.
  EXPECT_EQ(on_b, (std::vector<std::pair<int, int>>{{30, 5}, {30, 32}, {31, 42}, {14, 52}}));

  // One broker that cannot be reached fails the lists, rather than showing the other's part
  // as the whole.
  const std::string b_port = std::to_string(broker_b->port());
  broker_b.reset();
  const std::string refused = "Failed to connect to 127.0.0.1:" + b_port + ": Connection refused (os error 111)";
  EXPECT_EQ(failure(run(list_rocketmq_topics(s))), refused);
  EXPECT_EQ(failure(run(fetch_rocketmq_consumer_groups(s))), refused);
}

TEST_F(RocketMQ, CancelWhileListingTopicsEndsTheSyncAndClosesItsConnections) {
  Scripted second;
  names.on(106, [&](const RemotingRequestSeen& q) {
    return answer(0, q, vn::testing::cluster_body({{"broker-a", {{"0", "10.0.0.3:" + std::to_string(broker.port())}}},
                                                   {"broker-b", {{"0", "10.0.0.4:" + std::to_string(second.port())}}}}));
  });
  const Handler topics = [](const RemotingRequestSeen& q) {
    return answer(0, q, R"({"topicConfigTable":{"t1":{},"t2":{}}})");
  };
  const Handler silent = [](const RemotingRequestSeen&) { return FakeAnswer{"", false, true}; };
  // The length word and half a header, then nothing more.
  const Handler slow = [](const RemotingRequestSeen& q) {
    // The 12 bytes are the total length, the header length and the first 4 bytes of the JSON.
    return FakeAnswer{answer(0, q, R"({"topicConfigTable":{}})").bytes.substr(0, 12), false, true};
  };
  // Names which broker stalls, how it does so and whether the connections go through the proxy.
  // The broker that does not stall answers with two topics.
  struct Case {
    const char* what;
    bool second_stalls;
    Handler stall;
    bool proxied;
  };
  const std::vector<Case> cases{
      {"first broker silent", false, silent, false},
      {"first broker slow, through a proxy", false, slow, true},
      {"second broker silent", true, silent, false},
      {"second broker slow, through a proxy", true, slow, true},
  };
  take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('mq', 'n', 'rocketmq', "
                      "'127.0.0.1', ?)",
                      {static_cast<int>(names.port())}));
  vn::testing::Socks5Fake vpn(vn::testing::Socks5Mode::relay);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    broker.on(21, c.second_stalls ? topics : c.stall);
    second.on(21, c.second_stalls ? c.stall : topics);
    RocketMQFake& stalling = c.second_stalls ? second.fake() : broker.fake();
    // Each case writes under its own batch id, so rows left by one case could not be mistaken for
    // another's.
    const std::string batch = "b" + std::to_string(++n);
    connect::ConnectionConfig config{"127.0.0.1", names.port()};
    if (c.proxied) config.socks5_proxy = vpn.address();
    auto connector = take(run(new_rocketmq_connector(config)));
    // Opens the progress entry from which the cancel signal is taken a few lines below; without
    // the entry there would be nothing to dereference.
    run(sync::start_sync_progress("mq", "n", "rocketmq"));
    connect::SyncRun sync_run;
    sync_run.datasource_id = "mq";
    sync_run.datasource_type = "rocketmq";
    sync_run.batch_id = batch;
    sync_run.pool = *pool_;
    sync_run.cancel_signal = *run(sync::get_cancel_signal("mq"));
    const auto asked_before = stalling.requests().size();
    // The sync blocks its caller until it ends, so it gets its own thread and this one can cancel
    // it.
    auto syncing = std::async(std::launch::async, [&] { return run(connector->sync_metadata(sync_run)); });
    // Cancelled while the stalling broker holds the request open.
    ASSERT_TRUE(settled([&] { return stalling.requests().size() > asked_before && stalling.open_connections() == 1; }));
    EXPECT_EQ(stalling.requests().back().code, 21);
    // After 200 ms the sync must still be running; otherwise the cancel would meet an operation
    // that had ended by itself.
    EXPECT_EQ(syncing.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(run(sync::cancel_sync_progress("mq")));
    ASSERT_EQ(syncing.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(failure(syncing.get()), "SYNC_CANCELLED");
    EXPECT_TRUE(settled([&] {
      return names.fake().open_connections() + broker.fake().open_connections() + second.fake().open_connections() ==
             0;
    }));
    // When the second broker stalls, the first has already delivered t1 and t2. Even those must
    // not be stored, because a cancelled sync writes nothing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE sync_batch_id = '" + batch + "'"), 0);
    auto progress = run(sync::read_sync_progress("mq"));
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->total_tables, 0u);
    EXPECT_EQ(progress->tables_synced, 0u);
  }
  // Two of the four cases use the proxy, and at least two connections must have gone through it.
  EXPECT_GE(vpn.requests().size(), 2u);
}

TEST_F(RocketMQ, CommandsSwitchModeOnlyForFailuresOnTheWay) {
  add_source("mq", "rocketmq", "127.0.0.1", names.port());
  // A data source of another kind gets the same text as an id that does not exist.
  add_source("k", "kafka", "127.0.0.1", names.port());
  // Port 70000 does not fit 16 bits and must be refused before a connection is tried.
  add_source("big", "rocketmq", "127.0.0.1", 70000);
  EXPECT_EQ(take(run(get_rocketmq_topic_queues(ctx_, "mq", "T"))), "[0,1]");
  EXPECT_EQ(failure(run(get_rocketmq_topics(ctx_, "k"))), "Data source not found or not RocketMQ type");
  EXPECT_EQ(failure(run(get_rocketmq_topics(ctx_, "nope"))), "Data source not found or not RocketMQ type");
  EXPECT_EQ(failure(run(get_rocketmq_topics(ctx_, "big"))), "端口号无效");

  // A server's refusal that names a proxy is still an answer: no switch, no retry.
  vn::testing::Socks5Fake vpn(vn::testing::Socks5Mode::relay);
  set_proxy(vpn.address());
  // The words "proxy connection refused" come from the broker itself. If the command judged by
  // such words alone, it would retry through the proxy and store the wrong mode.
  broker.on(21, [](const RemotingRequestSeen& q) { return answer(1, q, std::nullopt, "proxy connection refused"); });
  EXPECT_EQ(failure(run(get_rocketmq_topics(ctx_, "mq"))), "Failed to get topics: proxy connection refused");
  EXPECT_TRUE(vpn.requests().empty());
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'mq'"), "0");

  // A host only the proxy reaches: one retry through it, and the mode is kept.
  add_source("far", "rocketmq", "rocketmq.invalid", names.port());
  names.on(106, [this](const RemotingRequestSeen& q) {
    return answer(0, q, vn::testing::cluster_body({{"broker-a", {{"0", "10.9.9.9:" + std::to_string(broker.port())}}}}));
  });
  vn::testing::Socks5Fake routed(vn::testing::Socks5Mode::relay);
  set_proxy(routed.address());
  broker.on(201, [](const RemotingRequestSeen& q) { return answer(0, q, R"({"subscriptionGroupTable":{"g":{}}})"); });
  EXPECT_EQ(take(run(get_rocketmq_consumer_groups(ctx_, "far"))), R"([{"group_name":"g"}])");
  // The retry succeeded, so use_proxy is stored and later calls start with the proxy.
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'far'"), "1");
  EXPECT_EQ(routed.requests().size(), 2u);  // the name server, then the broker
  // Through a proxy that is gone, then direct: the second text, and no third try.
  vn::testing::FakeServer closed;
  const auto port = closed.port();
  closed.stop();
  set_proxy("127.0.0.1:" + std::to_string(port));
  auto both = failure(run(get_rocketmq_topics(ctx_, "far")));
  // The text names the host of the direct attempt, which came second. Both ways failed, so the
  // stored mode stays at 1.
  EXPECT_EQ(both.rfind("Failed to connect to rocketmq.invalid:", 0), 0u) << both;
  EXPECT_EQ(column("SELECT use_proxy FROM datasources WHERE id = 'far'"), "1");
}

TEST_F(RocketMQ, ConnectorProbeVersionAndSync) {
  auto connector = take(run(new_rocketmq_connector(connect::ConnectionConfig{"127.0.0.1", names.port()})));
  EXPECT_TRUE(take(run(connector->test_connection())));
  EXPECT_EQ(names.fake().requests().back().opaque, 1);
  // The version shown is the name of the cluster's broker, not a version number.
  EXPECT_EQ(take(run(connector->get_version())), "broker-a");
  EXPECT_EQ(connector->check_version_compatibility("4.9.7"), records::VersionCompatibility::supported);
  names.on(106, [](const RemotingRequestSeen& q) { return answer(1, q); });
  // A name server that answers with an error code makes the probe false. It is a value, not a
  // failure, since take unwraps it.
  EXPECT_FALSE(take(run(connector->test_connection())));

  names.on(106, [this](const RemotingRequestSeen& q) {
    return answer(0, q, vn::testing::cluster_body({{"broker-a", {{"0", "x:" + std::to_string(broker.port())}}}}));
  });
  broker.on(21, [](const RemotingRequestSeen& q) {
    std::string table = R"({"topicConfigTable":{"TBW102":{},"%RETRY%g":{})";
    // Adds t000 to t249, padded to three digits so that they sort by number. The doubled braces
    // are fmt's way of writing one brace.
    for (int i = 0; i < 250; ++i) table += fmt::format(R"(,"t{:03}":{{}})", i);
    return answer(0, q, table + "}}");
  });
  take(pool_->execute("INSERT INTO datasources (id, name, type, host, port) VALUES ('mq', 'n', 'rocketmq', '127.0.0.1', ?)",
                      {static_cast<int>(names.port())}));
  // The sync run needs a cancel signal, which exists only once the progress entry has been opened.
  run(sync::start_sync_progress("mq", "n", "rocketmq"));
  connect::SyncRun sync_run;
  sync_run.datasource_id = "mq";
  sync_run.datasource_type = "rocketmq";
  sync_run.batch_id = "b1";
  sync_run.pool = *pool_;
  sync_run.cancel_signal = *run(sync::get_cancel_signal("mq"));
  auto summary = take(run(connector->sync_metadata(sync_run)));
  EXPECT_EQ(summary.message, "同步完成：250 个 Topic");
  EXPECT_EQ(summary.object_count, 250u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM metadata_objects WHERE type = 'rocketmq_topic' AND path = name AND "
                  "parent_id IS NULL AND sync_batch_id = 'b1'"),
            250);
  // "%" and "T" both sort before "t", so a stored %RETRY%g or TBW102 would be the smallest name
  // here.
  EXPECT_EQ(column("SELECT MIN(name) FROM metadata_objects"), "t000");
  auto progress = run(sync::read_sync_progress("mq"));
  ASSERT_TRUE(progress);
  EXPECT_EQ(progress->tables_synced, 250u);

  // An answer without its table fails the sync, so the cached topics stay.
  broker.on(21, [](const RemotingRequestSeen& q) { return answer(0, q, "{}"); });
  EXPECT_EQ(failure(run(connector->sync_metadata(sync_run))),
            "Failed to parse topics: the answer has no `topicConfigTable` object");
}

// Name servers that never answer as one, and a name server's name that the name service is slow
// to give: each operation ends at the deadline of the step that meets the peer (plus a margin),
// the peak memory stays small, and no thread or socket is left.
// A broker that takes every offset request and never answers, under a long read deadline: the
// progress of its four queues ends at the call's own deadline, and a user's cancel reaches the
// progress command while it waits.
TEST_F(RocketMQ, ProgressEndsAtItsOwnDeadlineAndByCancel) {
  names.on(105, [](const RemotingRequestSeen& q) {
    return answer(0, q, R"({"brokerDatas":[],"queueDatas":[{"brokerName":"broker-a","readQueueNums":4}]})");
  });
  // Offsets that a broker refuses are shown as -1, so only silence keeps this call waiting.
  for (int code : {30, 31, 14}) broker.on(code, [](const RemotingRequestSeen&) { return FakeAnswer{"", false, true}; });
  auto s = settings();
  // Reads may take 60 seconds, which leaves the 300 ms for the whole call as the only limit that
  // can fire.
  s.deadlines.read_length = 60s;
  s.progress_deadline = 300ms;
  EXPECT_EQ(failure(run(fetch_rocketmq_group_progress(s, "T", "g1"))),
            "Failed to get consumer group progress: timed out after 300 ms");
  EXPECT_TRUE(settled([this] { return broker.fake().open_connections() == 0; }));

  add_source("mq", "rocketmq", "127.0.0.1", names.port());
  auto progress =
      asio::co_spawn(rt_.executor(), get_rocketmq_consumer_group_progress(ctx_, "mq", "g1", "T"), asio::use_future);
  ASSERT_TRUE(settled([] { return query::query_cancellations().newest_run("mq").has_value(); }));
  // Waits until the broker holds a connection, so the cancel arrives during an offset question and
  // not during the name server's part.
  ASSERT_TRUE(settled([this] { return broker.fake().open_connections() == 1; }));
  query::query_cancellations().newest_run("mq")->cancel();
  EXPECT_EQ(failure(progress.get()), "查询已取消");
  EXPECT_EQ(query::query_cancellations().run_count("mq"), 0u);
  EXPECT_TRUE(settled([this] { return broker.fake().open_connections() == 0; }));
}

TEST_F(RocketMQ, HostilePeersAndSlowNamesEndEveryOperationAtItsDeadline) {
  // Ends without checking anything where slow name lookups cannot be arranged.
  if (!vn::testing::with_slow_names()) return;
  // A frame that announces 64 bytes and sends two; a frame of nearly the largest size whose
  // bytes are no header, sent on for as long as it is read.
  const std::vector<vn::testing::PeerRow> rows = {
      {"silent after accept", vn::testing::stay_silent(), "Read response length timed out"},
      {"stalls mid-reply", vn::testing::answer_then_stall(std::string("\0\0\0\x40\0\0", 6)),
       "Read response data timed out"},
      {"floods a reply", vn::testing::flood(std::string("\x00\xff\xff\xf0", 4), std::string(4096, 'x')),
       "Failed to parse response header: "},
      {"slow name", {}, "Connection timed out to slow.example:9876"},
  };
  using Op = std::function<std::string(const RocketMQSettings&)>;
  // All three operations begin at the name server, so each meets the hostile peer in its first
  // exchange.
  const std::vector<std::pair<std::string, Op>> ops = {
      {"test_connection", [&](const RocketMQSettings& s) { return failure(run(probe_rocketmq_name_server(s))); }},
      {"topics", [&](const RocketMQSettings& s) { return failure(run(list_rocketmq_topics(s))); }},
      {"route", [&](const RocketMQSettings& s) { return failure(run(get_rocketmq_topic_route(s, "t"))); }},
  };
  const auto step = 1500ms;
  vn::testing::for_each_row(rows, ops, [&](const vn::testing::PeerRow& row, const std::string&, const Op& op,
                                          vn::testing::FakeServer* peer) {
    RocketMQSettings s = settings_of(peer ? peer->port() : 0);
    // The slow-name row has no peer. Its address replaces the one built with port 0, and 9876
    // appears again in the expected text.
    if (!peer) s.name_server_address = "slow.example:9876";
    s.deadlines.connect = s.deadlines.write = s.deadlines.read_length = s.deadlines.read_data = step;
    std::string text;
    const auto took = vn::testing::timed([&] { text = op(s); });
    EXPECT_TRUE(vn::testing::answers_with(text, row.text)) << text;
    // All steps have the same 1.5 seconds, so ending within one step plus a second shows that the
    // call did not wait out several of them.
    EXPECT_LT(took, step + 1s);
  });
  EXPECT_GE(vn::testing::slow_lookups(), 1);
  vn::testing::release_slow_names();
}

// Each way of being hostile in the session's first answer (the name server's), in a request (the
// broker's topic list) and at the equivalent of an acknowledgement (the broker's consumer offset of
// a group): the operation ends within its deadline, with the text its phase calls for. There is no
// login: each request carries its own signature.
TEST_F(RocketMQ, APeerHostileAtAnyPhaseIsLeftWithinTheDeadline) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  // Builds the misbehaving answer for one request. The silent, stalling and flooding kinds return
  // at once, and unrelated_frames leaves the switch to build its frames below.
  auto hostile = [](Hostile h, const RemotingRequestSeen& q) {
    switch (h) {
      case Hostile::silent:
        return FakeAnswer{"", false, true};
      case Hostile::stalls_mid_frame:
        return FakeAnswer{std::string("\0\0\0\x40\0\0", 6), false, true};
      case Hostile::floods:
        // One megabyte of an announced 16,777,200 bytes, after which the connection stays open and
        // the data read has to time out.
        return FakeAnswer{std::string("\x00\xff\xff\xf0", 4) + std::string(1 << 20, 'x'), false, true};
      case Hostile::unrelated_frames:
        break;
    }
    // Frames with the opaques of requests that were never sent.
    std::string frames;
    // Every opaque lies 1 to 2000 above the request's, so none matches it.
    for (int i = 1; i <= 2000; ++i) frames += response_frame(0, q.opaque + i, "{}");
    return FakeAnswer{frames, false, true};
  };
  // The sanitizer's deadline: the peer's 2,000 frames alone can take longer than 300 ms to come there.
  auto rows = vn::testing::phase_rows(vn::testing::kPhaseDeadline, [](Phase p, Hostile h) -> std::string {
    if (p == Phase::login) return "";
    // An offset that cannot be read is -1; the progress still answers.
    if (p == Phase::commit) return "consumer offset -1";
    switch (h) {
      case Hostile::silent:
        return "Read response length timed out";
      case Hostile::stalls_mid_frame:
        return "Read response data timed out";
      case Hostile::floods:
        // A frame of nearly the largest size: its first megabyte, then nothing.
        return "Read response data timed out | Failed to parse response header: ";
      case Hostile::unrelated_frames:
        // One request goes on each connection, and the frame that comes back is its answer
        // whatever its opaque: an empty one here.
        return p == Phase::greeting ? "No brokers found in cluster" : "Failed to parse topics: ";
    }
    return "";
  });
  const int broker_port = broker.port();
  vn::testing::PhaseTable table;
  // Installs fresh handlers for each row, so the hostile answer of the row before is gone. Nothing
  // is returned to keep alive, because the fakes belong to the fixture.
  table.peer = [&](const vn::testing::PhaseRow& row) -> std::shared_ptr<void> {
    const Hostile how = row.hostile;
    const Phase at = row.phase;
    // Captures by value, because the handlers run after this function has returned and row is only
    // borrowed.
    names.on(106, [=](const RemotingRequestSeen& q) {
      if (at == Phase::greeting) return hostile(how, q);
      return answer(0, q, vn::testing::cluster_body({{"broker-a", {{"0", "172.17.0.3:" + std::to_string(broker_port)}}}}));
    });
    broker.on(21, [=](const RemotingRequestSeen& q) {
      if (at == Phase::statement) return hostile(how, q);
      return answer(0, q, R"({"topicConfigTable":{"orders":{"readQueueNums":2,"writeQueueNums":2,"perm":6}}})");
    });
    // With max 2, min 0 and a committed offset of 1 the progress is complete, so a consumer offset
    // of -1 can only come from the hostile answer.
    broker.on(30, [](const RemotingRequestSeen& q) { return offset_answer(q, 2); });
    broker.on(31, [](const RemotingRequestSeen& q) { return offset_answer(q, 0); });
    broker.on(14, [=](const RemotingRequestSeen& q) {
      if (at == Phase::commit) return hostile(how, q);
      return offset_answer(q, 1);
    });
    return nullptr;
  };
  table.operation = [&](const vn::testing::PhaseRow& row) -> std::string {
    RocketMQSettings s = settings();
    // The progress reads the offsets of its two queues in turn, each within its own step: each gets
    // half the row's deadline, so that the call ends within it.
    const auto step = row.phase == Phase::commit ? row.deadline / 2 : row.deadline;
    s.deadlines.connect = s.deadlines.write = s.deadlines.read_length = s.deadlines.read_data = step;
    // The greeting and statement rows both list topics: the same call meets the hostile peer at
    // the name server or at the broker.
    if (row.phase != Phase::commit) return failure(run(list_rocketmq_topics(s)));
    auto progress = run(fetch_rocketmq_group_progress(s, "orders", "billing"));
    if (!progress) return progress.error();
    std::string text;
    // Writes one line per queue, in the wording the commit rows expect, so an offset that could
    // not be read appears as "consumer offset -1".
    for (const auto& q : *progress) text += "consumer offset " + std::to_string(q.consumer_offset) + "\n";
    return text;
  };
  vn::testing::for_each_phase_row(rows, table);
}

}  // namespace
}  // namespace vn::kinds::rocketmq
