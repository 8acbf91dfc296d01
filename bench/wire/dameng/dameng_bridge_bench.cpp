// `execute_dameng_query` of 5,000 rows x 10 columns from the fake peer (pre-encoded bytes)
// through a warm `varnitude serve --stdio`, against what it is made of: the wire client's own
// dm_query of the same result plus the bridge's round trip of `get_app_version`. One run prints
// both medians and their ratio; with further programs named, they take turns in the same run
// (say, a build from before a change) and each is set against the same baseline. The processor
// time each bridge spends on a command and its round trip is given too: on a loaded machine it
// varies far less than the elapsed time.
//
//   bench_dameng_bridge [runs] [varnitude ...]

#include <time.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "bridge_client.h"
#include "peer.h"
#include "wire/dameng/client.h"

using nlohmann::json;
using vn::testing::median;
using vn::testing::time_ms;

namespace {

constexpr int kRows = 5000;

struct BridgeFigures {
  double command = 0;
  double version = 0;
  double cpu = 0;  // the bridge's processor time for one command and one round trip
};

// The processor time `pid` has used so far (all its threads), in milliseconds; 0 when unknown.
double cpu_ms(int pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// One warm bridge with a Dameng source at the peer, timed round by round.
class TimedBridge {
 public:
  TimedBridge(const std::string& exe, std::uint16_t port, const std::string& statement)
      : bridge_(exe, {{"VARNITUDE_LOG", "off"}}) {
    json config = {{"name", "bench"}, {"type", "dameng"},     {"host", "127.0.0.1"},
                   {"port", port},    {"username", "SYSDBA"}, {"password", "secret"}};
    json created = bridge_.call("create_data_source", {{"config", config}});
    if (!created.contains("ok")) {
      std::fprintf(stderr, "create_data_source failed: %s\n", created.dump().c_str());
      return;
    }
    const json args = {{"datasourceId", created["ok"]["id"]}, {"query", statement}};
    line_ = json({{"id", 1}, {"cmd", "execute_dameng_query"}, {"args", args}}).dump();
  }

  // One command and one round trip, timed as raw lines as the front end gets them (the answer is
  // parsed and checked outside the timing); false when the command failed.
  bool round(bool keep) {
    if (line_.empty()) return false;
    const double cpu_before = cpu_ms(bridge_.pid());
    std::optional<std::string> answer;
    const double ms = time_ms([&] {
      bridge_.send_line(line_);
      answer = answer_to(R"({"id":1,)");
    });
    const json parsed = answer ? json::parse(*answer, nullptr, false) : json();
    if (!parsed.is_object() || !parsed.contains("ok") ||
        parsed["ok"]["results"]["rows"].size() != static_cast<std::size_t>(kRows)) {
      std::fprintf(stderr, "execute_dameng_query failed: %.300s\n", answer.value_or("no answer").c_str());
      return false;
    }
    const double rt = time_ms([&] {
      bridge_.send_line(R"({"id":2,"cmd":"get_app_version"})");
      answer = answer_to(R"({"id":2,)");
    });
    const double cpu = cpu_ms(bridge_.pid()) - cpu_before;
    if (keep) {
      command_.push_back(ms);
      version_.push_back(rt);
      cpu_.push_back(cpu);
    }
    return true;
  }

  BridgeFigures figures() {
    bridge_.finish();
    return {median(command_), median(version_), median(cpu_)};
  }

 private:
  // The answer to a call: events the bridge emits meanwhile are passed over.
  std::optional<std::string> answer_to(std::string_view prefix) {
    for (;;) {
      auto got = bridge_.read_line();
      if (!got || got->starts_with(prefix)) return got;
    }
  }

  vn::testing::BridgeClient bridge_;
  std::string line_;
  std::vector<double> command_, version_, cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::stoi(argv[1])) : 21;
  std::vector<std::string> programs;
  for (int i = 2; i < argc; ++i) programs.emplace_back(argv[i]);
  if (programs.empty()) programs.emplace_back(VARNITUDE_EXE);
  vn::wire::dameng::testing::Peer peer;
  const std::string statement = "SELECT BIG " + std::to_string(kRows);

  // The programs take turns round by round, so a change in the machine's load falls on each alike.
  std::vector<std::unique_ptr<TimedBridge>> bridges;
  for (const auto& exe : programs) bridges.push_back(std::make_unique<TimedBridge>(exe, peer.port, statement));
  for (int i = 0; i < runs + 1; ++i) {  // the first round warms the peer's payload and the bridges
    for (auto& b : bridges) {
      if (!b->round(i > 0)) return 1;
    }
  }
  std::vector<BridgeFigures> figures;
  for (auto& b : bridges) figures.push_back(b->figures());

  vn::wire::dameng::DmClient client("127.0.0.1", peer.port);
  if (!vn::wire::dameng::dm_connect(client, "SYSDBA", "secret")) {
    std::fprintf(stderr, "login failed\n");
    return 1;
  }
  std::vector<double> query;
  for (int i = 0; i < runs + 1; ++i) {
    bool good = false;
    const double ms = time_ms([&] {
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
  // For reference: a session opened, logged in and closed.
  std::vector<double> session;
  for (int i = 0; i < runs; ++i) {
    session.push_back(time_ms([&] {
      vn::wire::dameng::DmClient c("127.0.0.1", peer.port);
      if (vn::wire::dameng::dm_connect(c, "SYSDBA", "secret")) (void)vn::wire::dameng::dm_close(c);
    }));
  }

  const double m_query = median(query);
  for (std::size_t i = 0; i < programs.size(); ++i) {
    const double baseline = m_query + figures[i].version;
    std::printf("%s\n  execute_dameng_query %d rows x 10 columns through the bridge: median %.3f ms\n",
                programs[i].c_str(), kRows, figures[i].command);
    std::printf("  dm_query of the same result %.3f ms + get_app_version round trip %.3f ms = %.3f ms\n",
                m_query, figures[i].version, baseline);
    std::printf("  ratio %.2fx (goal <= 1.5x)\n", figures[i].command / baseline);
    std::printf("  the bridge's processor time for the command and the round trip: median %.3f ms\n",
                figures[i].cpu);
  }
  std::printf("for reference, one session opened, logged in and closed: median %.3f ms\n", median(session));
  return 0;
}
