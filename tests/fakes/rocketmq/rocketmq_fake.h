#pragma once

// A fake RocketMQ name server or broker for the tests and benchmarks: it reads remoting request
// frames, logs each (with the connection it came on) and answers by the test's script. The script
// decides per request: frames to send (any bytes, well-formed or not), then close, stall, or read
// on. Helpers build response frames and stored-message records byte by byte.
//
// It is a FakeServer: the scripts run on its two threads and must not block.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_server.h"

namespace vn::testing {

struct RemotingRequestSeen {
  int connection = 0;  // 1 for the first connection the fake accepted
  int code = 0;
  int opaque = 0;
  std::map<std::string, std::string> ext;
  std::string header;  // the header bytes as sent
  std::string body;
};

struct FakeAnswer {
  std::string bytes;   // written as they are
  bool close = false;  // close the connection after writing
  bool stall = false;  // write, then neither read nor answer again until the client goes
};

// A response frame; the header is written compactly with `remark` and `extFields` when given.
std::string response_frame(int code, int opaque, std::optional<std::string> body = std::nullopt,
                           std::optional<std::string> remark = std::nullopt,
                           std::map<std::string, std::string> ext = {});
// Any header bytes and body behind a correct length word and header-length word.
std::string raw_frame(const std::string& header, const std::string& body);

struct StoredRecord {
  std::int32_t queue_id = 0;
  std::int64_t queue_offset = 0;
  std::int64_t born = 0;
  std::int64_t stored = 0;
  std::string body;
  std::string topic = "T";
  std::string properties;
  std::uint32_t sys_flag = 0;  // 0x10 / 0x20: 20-byte born / store host
  std::uint32_t magic = 0xDAA320A7;
  std::optional<std::int32_t> body_length;  // written in place of body.size() when set
  std::optional<std::uint32_t> total_size;  // written in place of the real size when set
};
std::string stored_record(const StoredRecord& r);

class RocketMQFake {
 public:
  using Script = std::function<FakeAnswer(const RemotingRequestSeen&)>;
  explicit RocketMQFake(Script script);
  std::uint16_t port() const { return server_.port(); }
  std::string address() const { return server_.address(); }
  // Closes the listener and resets every open connection.
  void stop() { server_.stop(); }
  int accepted() const { return server_.accepted(); }
  std::vector<RemotingRequestSeen> requests() const;
  std::vector<int> codes() const;
  // Connections accepted and not yet ended by either side.
  int open_connections() const { return server_.open_connections(); }

 private:
  asio::awaitable<void> serve(FakeConnection& c);
  Script script_;
  mutable std::mutex mutex_;
  std::vector<RemotingRequestSeen> requests_;
  FakeServer server_;  // last: stopped before the members its sessions use go
};

// A cluster-info body: brokers by name, each with its id -> address map, ids written bare.
std::string cluster_body(const std::map<std::string, std::map<std::string, std::string>>& brokers);

// One queue of a fake broker: its records (their queue offsets ascending, the first being the
// queue's min offset) and the offsets groups committed.
struct FakeQueue {
  std::vector<StoredRecord> records;
  std::map<std::string, std::int64_t> committed;
};

// What a fake broker holds, fixed when it starts.
struct FakeBrokerTables {
  std::map<std::string, int> topics;  // name -> read and write queue count
  std::vector<std::string> groups;
  std::map<std::pair<std::string, int>, FakeQueue> queues;  // (topic, queue id)
};

// A broker answering from its tables: topic configurations (21), groups (201), max, min and
// consumer offsets (30, 31, 14: code 17 for a queue it does not hold, 22 for an offset no one
// committed), the heartbeat (34) and pulls (11: up to maxMsgNums records from queueOffset on,
// code 19 when there are none, 17 for a queue it does not hold). Other codes get code 1.
RocketMQFake::Script broker_script(FakeBrokerTables tables);

// A name server: the cluster table (106) and the routes (105), each topic with its read-queue
// count per broker name (code 17 for a topic it has no route of).
struct FakeCluster {
  std::map<std::string, std::map<std::string, std::string>> brokers;      // name -> id -> address
  std::map<std::string, std::vector<std::pair<std::string, int>>> routes;  // topic -> (broker, count)
};
RocketMQFake::Script name_server_script(FakeCluster cluster);

}  // namespace vn::testing
