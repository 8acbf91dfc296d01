#pragma once

// The programs a whole-command benchmark times: this build, and beside it the program that
// VN_BASELINE_EXE names (an earlier build, say). With two, every case runs on both in turns in the
// same run (round by round, each program first in every other round), so a change in the
// machine's load falls on both alike; each case prints both medians and the ratio this build / baseline
// beside its peer's figure.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_figures.h"
#include "bridge_client.h"

namespace vn::testing {

// The second program to time, when VN_BASELINE_EXE names one.
inline std::optional<std::string> baseline_exe() {
  const char* v = std::getenv("VN_BASELINE_EXE");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

struct Program {
  std::string label;  // "this build" or "baseline"
  std::string exe;
};

// This build (the benchmark's compile-time program), then the baseline when one is named.
inline std::vector<Program> programs_to_time(const std::string& ours) {
  std::vector<Program> out{{"this build", ours}};
  if (auto base = baseline_exe()) out.push_back({"baseline", *base});
  return out;
}

// The order in which the programs take round `round`: this build first in even rounds, the
// baseline first in odd ones. Whatever a place in the round costs (the first after the peer's run
// or after the previous round meets a server and caches in the state that left them) then falls on
// both alike: with the same program on both sides, a fixed order gave the first one a median some
// 10% slower in the PostgreSQL benchmark.
inline std::vector<std::size_t> turns(std::size_t programs, long round) {
  std::vector<std::size_t> order;
  for (std::size_t k = 0; k < programs; ++k) order.push_back(round % 2 == 0 ? k : programs - 1 - k);
  return order;
}

// The answer of a program that has no such command ("Command <name> not found"): an older build
// the benchmark's setup asks for something it lacks.
inline bool lacks_command(const nlohmann::json& answer) {
  if (!answer.contains("err") || !answer["err"].is_string()) return false;
  const std::string e = answer["err"].get<std::string>();
  return e.rfind("Command ", 0) == 0 && e.size() > 10 && e.compare(e.size() - 10, 10, " not found") == 0;
}

// A call of a benchmark's setup: its answer, or nothing when the program has no such command (an
// older build); that is said on the error output, and the benchmark leaves the program out.
inline std::optional<nlohmann::json> setup_call(BridgeClient& bridge, const Program& program,
                                                const std::string& cmd,
                                                const nlohmann::json& args = nlohmann::json::object()) {
  nlohmann::json answer = bridge.call(cmd, args);
  if (!lacks_command(answer)) return answer;
  std::fprintf(stderr, "%s (%s) has no %s: it is left out of this benchmark\n", program.label.c_str(),
               program.exe.c_str(), cmd.c_str());
  return std::nullopt;
}

// Waits until the sync that creating source `id` starts has ended, so that it does not run beside
// the timed calls: its progress entry completed, failed or gone, or none seen within two seconds.
// The events it sent meanwhile are dropped.
inline void wait_for_first_sync(BridgeClient& bridge, const std::string& id) {
  bool seen = false;
  for (int i = 0; i < 24'000; ++i) {
    const nlohmann::json progress =
        bridge.call("get_sync_progress", {{"id", id}}).value("ok", nlohmann::json());
    if (!progress.is_null()) {
      const std::string status = progress.value("status", "");
      if (status != "queued" && status != "in_progress" && status != "paused") break;
      seen = true;
    } else if (seen || i >= 80) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  bridge.others.clear();
}

// One program's bridge, its log at level info (written to its error output) going to a file of its
// own under /tmp so that the benchmark can read lines of it back, and a data source made in it.
struct LoggedSource {
  Program program;
  std::string log_path;
  std::unique_ptr<BridgeClient> bridge;
  std::string id;
};

// For each program to time, a logging bridge and the source `config` made in it, once the sync
// that its creation starts has ended; a program without create_data_source is left out.
inline std::vector<LoggedSource> logged_sources(const std::string& ours, const nlohmann::json& config) {
  std::vector<LoggedSource> out;
  for (const Program& p : programs_to_time(ours)) {
    char path[] = "/tmp/vn-bench-log-XXXXXX";
    const int log_fd = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(log_fd, 2);
    auto bridge =
        std::make_unique<BridgeClient>(p.exe, std::map<std::string, std::string>{{"VARNITUDE_LOG", "info"}});
    ::dup2(saved, 2);
    ::close(saved);
    ::close(log_fd);
    auto made = setup_call(*bridge, p, "create_data_source", {{"config", config}});
    if (!made) {
      bridge.reset();
      ::unlink(path);
      continue;
    }
    const std::string id = (*made)["ok"]["id"];
    wait_for_first_sync(*bridge, id);
    out.push_back({p, path, std::move(bridge), id});
  }
  return out;
}

// One case's timings, one list per program, and why a program has none (it lacks a command).
class Beside {
 public:
  explicit Beside(const std::vector<Program>& programs)
      : programs_(programs), ms_(programs.size()), missing_(programs.size()) {}

  void add(std::size_t program, double ms) { ms_[program].push_back(ms); }
  // The program cannot run this case: its figures are left out and the reason printed instead.
  void leave_out(std::size_t program, std::string why) { missing_[program] = std::move(why); }
  bool left_out(std::size_t program) const { return !missing_[program].empty(); }
  const std::vector<double>& of(std::size_t program) const { return ms_[program]; }
  double median_of(std::size_t program) const { return median(ms_[program]); }

  // "this build 12.30 ms, baseline 11.80 ms, this build / baseline 1.04"; only this build's figure
  // when no baseline is named.
  std::string text(const char* unit = "ms", int precision = 2) const {
    std::string out;
    char buf[160];
    for (std::size_t k = 0; k < programs_.size(); ++k) {
      if (k > 0) out += ", ";
      if (left_out(k)) {
        out += programs_[k].label + " left out (" + missing_[k] + ")";
        continue;
      }
      std::snprintf(buf, sizeof buf, "%s %.*f %s", programs_[k].label.c_str(), precision, median_of(k), unit);
      out += buf;
    }
    if (programs_.size() == 2 && !left_out(0) && !left_out(1) && median_of(1) > 0) {
      std::snprintf(buf, sizeof buf, ", this build / baseline %.2f", median_of(0) / median_of(1));
      out += buf;
    }
    return out;
  }

 private:
  std::vector<Program> programs_;
  std::vector<std::vector<double>> ms_;
  std::vector<std::string> missing_;
};

}  // namespace vn::testing
