// `execute_dameng_query` of 5,000 rows x 10 columns from the fake peer (pre-encoded bytes)
// through a warm `varnitude serve --stdio`, against what it is made of: the wire client's own
// dm_query of the same result plus the bridge's round trip of `get_app_version`. One run prints
// both medians and their ratio.
//
//   bench_dameng_bridge [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bridge_client.h"
#include "peer.h"
#include "wire/dameng/client.h"

using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kRows = 5000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double millis(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 21;
  vn::wire::dameng::testing::Peer peer;
  const std::string statement = "SELECT BIG " + std::to_string(kRows);

  vn::testing::BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_LOG", "off"}});
  json config = {{"name", "bench"},   {"type", "dameng"},     {"host", "127.0.0.1"},
                 {"port", peer.port}, {"username", "SYSDBA"}, {"password", "secret"}};
  json created = bridge.call("create_data_source", {{"config", config}});
  if (!created.contains("ok")) {
    std::fprintf(stderr, "create_data_source failed: %s\n", created.dump().c_str());
    return 1;
  }
  const json args = {{"datasourceId", created["ok"]["id"]}, {"query", statement}};

  // Timed as raw lines, as the front end gets them: the answer is parsed (and checked) outside.
  const std::string line = json({{"id", 1}, {"cmd", "execute_dameng_query"}, {"args", args}}).dump();
  const std::string version_line = R"({"id":2,"cmd":"get_app_version"})";
  // The answer to a call: events the bridge emits meanwhile are passed over.
  auto answer_to = [&](std::string_view prefix) {
    for (;;) {
      auto got = bridge.read_line();
      if (!got || got->starts_with(prefix)) return got;
    }
  };
  std::vector<double> command, version, query;
  for (int i = 0; i < runs + 1; ++i) {  // the first round warms the peer's payload and the bridge
    std::optional<std::string> answer;
    const double ms = millis([&] {
      bridge.send_line(line);
      answer = answer_to(R"({"id":1,)");
    });
    const json parsed = answer ? json::parse(*answer, nullptr, false) : json();
    if (!parsed.is_object() || !parsed.contains("ok") ||
        parsed["ok"]["results"]["rows"].size() != static_cast<std::size_t>(kRows)) {
      std::fprintf(stderr, "execute_dameng_query failed: %.300s\n", answer.value_or("no answer").c_str());
      return 1;
    }
    const double rt = millis([&] {
      bridge.send_line(version_line);
      answer = answer_to(R"({"id":2,)");
    });
    if (i > 0) {
      command.push_back(ms);
      version.push_back(rt);
    }
  }

  vn::wire::dameng::DmClient client("127.0.0.1", peer.port);
  if (!vn::wire::dameng::dm_connect(client, "SYSDBA", "secret")) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  for (int i = 0; i < runs + 1; ++i) {
    bool good = false;
    const double ms = millis([&] {
      auto r = vn::wire::dameng::dm_query(client, statement, 5001);
      good = r && r->rows.size() == static_cast<std::size_t>(kRows);
    });
    if (!good) {
      std::fprintf(stderr, "dm_query failed\n");
      return 1;
    }
    if (i > 0) query.push_back(ms);
  }
  (void)vn::wire::dameng::dm_close(client);
  // What the command pays besides: a session opened and closed (it opens two, the probe's and the run's).
  std::vector<double> session;
  for (int i = 0; i < runs; ++i) {
    session.push_back(millis([&] {
      vn::wire::dameng::DmClient c("127.0.0.1", peer.port);
      if (vn::wire::dameng::dm_connect(c, "SYSDBA", "secret")) (void)vn::wire::dameng::dm_close(c);
    }));
  }
  bridge.finish();

  const double m_command = median(command), m_query = median(query), m_version = median(version);
  const double baseline = m_query + m_version;
  std::printf("execute_dameng_query %d rows x 10 columns through the bridge: median %.3f ms\n", kRows,
              m_command);
  std::printf("dm_query of the same result %.3f ms + get_app_version round trip %.3f ms = %.3f ms\n", m_query,
              m_version, baseline);
  std::printf("ratio %.2fx (goal <= 1.5x)\n", m_command / baseline);
  std::printf("for reference, one session opened, logged in and closed: median %.3f ms\n", median(session));
  return 0;
}
