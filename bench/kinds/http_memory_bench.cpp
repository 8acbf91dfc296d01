// Memory of large HTTP replies through `varnitude serve --stdio`: an Elasticsearch index list, a
// raw query answer and a RabbitMQ queue list of about SIZE MB each (default 250), served from a
// file by the scripted HTTP peer, and the connection tests of both kinds (a test, then a version
// read) against a server that gives such a body to every request of the root path or the
// overview, and the two listings called right after the source was created, when its first sync
// lists the same. Each case runs in a fresh bridge process and prints its resident memory before the
// call, its peak (VmHWM) and its resident memory five seconds after the reply. A browse call is
// made once the new source's first sync has ended, so the figures are the call's own; a test is
// of settings that are not saved, with no sync.
//
//   http_memory_bench [SIZE_MB [CASE...]]
//     CASE: indices, dsl, queues, es-test, mq-test, indices-at-create, queues-at-create (default: all)

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "http_peer.h"

namespace {

using nlohmann::json;
using vn::testing::status_kb;

// Writes `open`, then `element(i)` for i = 0, 1, ... joined by commas until the file holds at
// least `bytes`, then `close`.
template <class Element>
std::size_t write_list(const std::filesystem::path& path, std::size_t bytes, const std::string& open,
                       Element element, const std::string& close) {
  std::ofstream out(path, std::ios::binary);
  std::size_t size = open.size();
  out << open;
  std::string piece;
  for (std::size_t i = 0; size + close.size() < bytes; ++i) {
    piece = (i == 0 ? "" : ",") + element(i);
    out << piece;
    size += piece.size();
  }
  out << close;
  return size + close.size();
}

std::string index_element(std::size_t i) {
  const std::string n = std::to_string(i);
  return R"({"health":"green","status":"open","index":"logs-)" + n + R"(","uuid":"Qm9vdGgtSW5kZXgtVXVpZA)" +
         n + R"(","pri":"1","rep":"1","docs.count":")" + std::to_string(i * 37 % 100000) +
         R"(","docs.deleted":"0","store.size":"5.2mb","pri.store.size":"5.2mb","dataset.size":"5.2mb"})";
}

std::string hit_element(std::size_t i) {
  const std::string n = std::to_string(i);
  return R"({"_index":"logs","_id":")" + n +
         R"(","_score":1.0,"_source":{"ts":"2024-01-01T00:00:00Z","message":"request served in )" + n +
         R"( ms by the upstream pool after one retry","level":"info","host":"web-12","n":)" + n +
         R"(,"tags":["edge","http"],"http":{"status":200,"method":"GET","path":"/api/items/)" + n + R"("}}})";
}

std::string queue_element(std::size_t i) {
  const std::string n = std::to_string(i);
  return R"({"arguments":{"x-queue-type":"classic"},"auto_delete":false,"consumer_capacity":0,)"
         R"("consumer_utilisation":0,"consumers":)" +
         std::to_string(i % 3) +
         R"(,"durable":true,"effective_policy_definition":{},"exclusive":false,"memory":10820,)"
         R"("message_bytes":0,"messages":)" +
         std::to_string(i % 1000) +
         R"(,"messages_details":{"rate":0.0},"messages_ready":0,"messages_unacknowledged":0,)"
         R"("name":"orders-)" +
         n + R"(","node":"rabbit@broker-1","reductions":5123,"state":"running","type":"classic","vhost":"/"})";
}

struct Figures {
  long before_kb = 0;
  long peak_kb = 0;
  long after_kb = 0;
  std::size_t reply_bytes = 0;
  bool ok = false;
};

// `after_sync`: the call waits for the new source's first sync to end; otherwise it is sent right
// after the source was created, as a user opening a new source does, and meets its first check
// and sync.
Figures run_case(const json& config, const std::string& cmd, json args, bool after_sync) {
  Figures f;
  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"}});
  (void)bridge.call("get_environments");  // measured once the start is over
  if (!after_sync) f.before_kb = status_kb(bridge.pid(), "VmRSS:");
  if (cmd == "test_connection_with_config") {
    args["config"] = config;
  } else {
    const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
    args["id"] = id;
    // The creation's check and first sync run in the background; the call is measured once they
    // are over, alone (the peer answers the sync's own listing with an empty one).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (after_sync && bridge.call("get_data_source", {{"id", id}})["ok"]["lastSyncStatus"].is_null() &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (after_sync) f.before_kb = status_kb(bridge.pid(), "VmRSS:");
  bridge.send_line(json{{"id", 1000}, {"cmd", cmd}, {"args", args}}.dump());
  while (auto line = bridge.read_line(std::chrono::minutes(3))) {
    if (line->rfind(R"({"id":1000,)", 0) != 0) continue;
    f.reply_bytes = line->size();
    f.ok = line->rfind(R"({"id":1000,"ok":)", 0) == 0;
    if (!f.ok) std::fprintf(stderr, "%s failed: %.300s\n", cmd.c_str(), line->c_str());
    break;
  }
  f.peak_kb = status_kb(bridge.pid(), "VmHWM:");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  f.after_kb = status_kb(bridge.pid(), "VmRSS:");
  bridge.finish(std::chrono::minutes(1));
  return f;
}

void print(const char* what, std::size_t body, const Figures& f) {
  const double mb = 1e6 / 1024;  // kB per MB
  std::printf("%-22s body %7.1f MB  reply %7.1f MB  RSS before %7.1f MB  peak %7.1f MB  after 5 s %7.1f MB"
              "  (peak - before) / body = %.2f%s\n",
              what, static_cast<double>(body) / 1e6, static_cast<double>(f.reply_bytes) / 1e6,
              static_cast<double>(f.before_kb) / mb, static_cast<double>(f.peak_kb) / mb,
              static_cast<double>(f.after_kb) / mb,
              static_cast<double>(f.peak_kb - f.before_kb) * 1024 / static_cast<double>(body),
              f.ok ? "" : "  FAILED");
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size_mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 250;
  std::vector<std::string> cases(argv + std::min(argc, 2), argv + argc);
  if (cases.empty())
    cases = {"indices", "dsl", "queues", "es-test", "mq-test", "indices-at-create", "queues-at-create"};
  const std::size_t bytes = size_mb * 1000 * 1000;
  char tmpl[] = "/tmp/vn-http-memory-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  for (const std::string& c : cases) {
    const std::filesystem::path file = dir / (c + ".json");
    std::size_t body = 0;
    std::string route;
    json config;
    std::string cmd;
    json args = json::object();
    const bool at_create = c.ends_with("-at-create");
    const std::string kind_case = at_create ? c.substr(0, c.size() - std::strlen("-at-create")) : c;
    if (kind_case == "indices") {
      body = write_list(file, bytes, "[", index_element, "]");
      route = "GET /_cat/indices";
      cmd = "get_elasticsearch_indices";
      config = {{"name", "es"}, {"type", "elasticsearch"}};
    } else if (c == "dsl") {
      body = write_list(file, bytes,
                        R"({"took":12,"timed_out":false,"_shards":{"total":1,"successful":1,"skipped":0,)"
                        R"("failed":0},"hits":{"total":{"value":10000,"relation":"gte"},"max_score":1.0,"hits":[)",
                        hit_element, "]}}");
      route = "POST /logs/_search";
      cmd = "search_elasticsearch_dsl";
      config = {{"name", "es"}, {"type", "elasticsearch"}};
      args = {{"index", "logs"}, {"body", R"({"query":{"match_all":{}},"size":10000})"}};
    } else if (kind_case == "queues") {
      body = write_list(file, bytes, "[", queue_element, "]");
      route = "GET /api/queues/%2F";
      cmd = "get_rabbitmq_queues";
      config = {{"name", "mq"}, {"type", "rabbitmq"}, {"username", "guest"}, {"password", "guest"}};
    } else if (c == "es-test") {
      body = write_list(file, bytes, "[", index_element, "]");
      route = "GET /";
      cmd = "test_connection_with_config";
      config = {{"name", "es"}, {"type", "elasticsearch"}};
    } else if (c == "mq-test") {
      body = write_list(file, bytes, "[", queue_element, "]");
      route = "GET /api/overview";
      cmd = "test_connection_with_config";
      config = {{"name", "mq"}, {"type", "rabbitmq"}, {"username", "guest"}, {"password", "guest"}};
    } else {
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
      continue;
    }
    // A route the sync also lists answers it first, with an empty list.
    json answers = {{{"mode", "file"}, {"path", file.string()}}};
    if (c == "indices" || c == "queues") answers.insert(answers.begin(), json{{"body", json::array()}});
    // The new source's first check of a listed kind reads the root path or the overview.
    std::map<std::string, json> script = {{route, answers}};
    if (at_create)
      script[kind_case == "indices" ? "GET /" : "GET /api/overview"] = json::array({json{{"body", "{}"}}});
    vn::testing::HttpPeer peer(script);
    config["host"] = "127.0.0.1";
    config["port"] = peer.port();
    const std::string label = cmd == "test_connection_with_config" ? "test (" + c + ")"
                              : at_create                          ? cmd + " at create"
                                                                   : cmd;
    print(label.c_str(), body, run_case(config, cmd, args, !at_create));
    std::filesystem::remove(file);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
