// A documents search of 1,000 hits of 1 KiB `_source` each through `varnitude serve --stdio`,
// against a `curl` process fetching the same answer plus the bridge's bare round trip. One run,
// medians and the ratio printed.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "http_peer.h"

namespace {

using nlohmann::json;

using vn::testing::median;
using vn::testing::time_ms;

}  // namespace

// Times three series one after the other: curl against the scripted peer, bare bridge calls, then
// the search through the bridge. The RabbitMQ part reuses the same bridge and runs only when its
// port is in the environment. Failed calls are reported on stderr, but their times still count in
// the medians.
int main() {
  constexpr int kRuns = 15;
  json hits = json::array();
  // Each message is one letter repeated 1,000 times, chosen by i % 26: hit 0 is all 'a', hit 27
  // all 'b'.
  for (int i = 0; i < 1000; ++i)
    hits.push_back({{"_index", "logs"},
                    {"_id", std::to_string(i)},
                    {"_score", 1.0},
                    {"_source", {{"message", std::string(1000, 'a' + i % 26)}, {"n", i}}}});
  const json answer = {{"hits", {{"total", {{"value", 1000}, {"relation", "eq"}}}, {"hits", hits}}}};
  vn::testing::HttpPeer peer({{"POST /logs/_search", {{{"body", answer}}}}});
  // Asks for 1,000 hits from the start, the same size the bridge search passes below.
  const std::string url =
      "http://127.0.0.1:" + std::to_string(peer.port()) + "/logs/_search?from=0&size=1000";

  std::vector<double> curl_ms;
  for (int i = 0; i < kRuns; ++i) {
    const std::string cmd =
        "curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -d '{}' '" + url + "'";
    // std::system starts a shell that runs curl, so process start-up is part of each figure.
    curl_ms.push_back(time_ms([&] {
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
    }));
  }

  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"}});
  json config = {{"name", "bench"}, {"type", "elasticsearch"}, {"host", "127.0.0.1"}, {"port", peer.port()}};
  // The search names its source by id, so the source has to be created first; this is outside the
  // timings.
  const std::string id = bridge.call("create_data_source", {{"config", config}})["ok"]["id"];
  std::vector<double> trip_ms, search_ms;
  // A command that needs no data source, so its time stands for the cost of the bridge protocol
  // itself.
  for (int i = 0; i < kRuns; ++i) trip_ms.push_back(time_ms([&] { bridge.call("get_app_version"); }));
  for (int i = 0; i < kRuns; ++i) {
    search_ms.push_back(time_ms([&] {
      json r = bridge.call("search_elasticsearch_documents",
                           {{"id", id}, {"index", "logs"}, {"query", "a"}, {"size", 1000}});
      if (!r.contains("ok")) std::fprintf(stderr, "search failed: %s\n", r.dump().c_str());
    }));
  }
  const double curl = median(curl_ms), trip = median(trip_ms), search = median(search_ms);
  std::printf("documents search, 1,000 hits x 1 KiB _source (%d runs, medians)\n", kRuns);
  std::printf("  curl process           %8.2f ms\n", curl);
  std::printf("  bridge round trip      %8.2f ms\n", trip);
  std::printf("  search via the bridge  %8.2f ms\n", search);
  // The round trip is added to curl's time because the search pays for both. With curl at 10 ms, a
  // trip of 0.5 ms and a search of 12 ms, the ratio is 12 / 10.5 = 1.14.
  std::printf("  ratio search / (curl + round trip) = %.2f (target <= 1.5)\n", search / (curl + trip));

  // get_rabbitmq_queues over 1,000 queues of the real server (under tests/servers/with-servers.sh).
  const char* port = std::getenv("VN_TEST_RABBITMQ_PORT");
  // The port alone decides whether this part runs; host, user and password must be set along with
  // it.
  if (port != nullptr) {
    const std::string host = std::getenv("VN_TEST_RABBITMQ_HOST");
    const std::string user = std::getenv("VN_TEST_RABBITMQ_USER");
    const std::string password = std::getenv("VN_TEST_RABBITMQ_PASSWORD");
    // Declares bench-0 to bench-999 in the default vhost "/", written %2F in the path. It is
    // doubled to %%2F because Python's % formatting turns %% into one percent sign; the curl
    // command below is not formatted and has it once. urlopen raises on an HTTP error, which gives
    // the non-zero exit status tested next.
    const std::string make =
        "python3 -c 'import base64, sys, urllib.request\n"
        "auth = \"Basic \" + base64.b64encode(sys.argv[3].encode()).decode()\n"
        "for i in range(1000):\n"
        "    r = urllib.request.Request(\"http://%s:%s/api/queues/%%2F/bench-%d\" % (sys.argv[1], "
        "sys.argv[2], i), "
        "data=b\"{}\", method=\"PUT\")\n"
        "    r.add_header(\"Authorization\", auth)\n"
        "    r.add_header(\"Content-Type\", \"application/json\")\n"
        "    urllib.request.urlopen(r).read()' " +
        host + " " + port + " '" + user + ":" + password + "'";
    if (std::system(make.c_str()) != 0) std::fprintf(stderr, "queue set-up failed\n");
    const std::string list = "curl -s -o /dev/null -u '" + user + ":" + password + "' 'http://" + host + ":" +
                             port + "/api/queues/%2F'";
    std::vector<double> mq_curl, mq_bridge;
    for (int i = 0; i < kRuns; ++i)
      mq_curl.push_back(time_ms([&] {
        if (std::system(list.c_str()) != 0) std::fprintf(stderr, "curl failed\n");
      }));
    // The environment gives the port as text; stoi makes it a JSON number, as in the first
    // source's config.
    json mq = {{"name", "mq"},     {"type", "rabbitmq"},  {"host", host}, {"port", std::stoi(port)},
               {"username", user}, {"password", password}};
    const std::string mq_id = bridge.call("create_data_source", {{"config", mq}})["ok"]["id"];
    for (int i = 0; i < kRuns; ++i)
      mq_bridge.push_back(time_ms([&] {
        json r = bridge.call("get_rabbitmq_queues", {{"id", mq_id}});
        if (!r.contains("ok")) std::fprintf(stderr, "listing failed: %s\n", r.dump().c_str());
      }));
    const double c = median(mq_curl), b = median(mq_bridge);
    std::printf("get_rabbitmq_queues, 1,000 queues, real server (%d runs, medians)\n", kRuns);
    std::printf("  curl process           %8.2f ms\n", c);
    std::printf("  via the bridge         %8.2f ms\n", b);
    // Unlike the search ratio, this one divides by curl's time alone, so the bridge's round trip
    // counts against the bridge.
    std::printf("  ratio bridge / curl = %.2f (target <= 1.5)\n", b / c);
  } else {
    std::printf("get_rabbitmq_queues: no RabbitMQ server (run under tests/servers/with-servers.sh)\n");
  }
  // Outside the branch, so the bridge is finished whether or not the RabbitMQ part ran.
  bridge.finish();
  return 0;
}
