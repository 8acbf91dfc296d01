#pragma once

// What the tables of hostile peers share: the process's footprint before and after a row (its
// resident memory, its threads, its sockets), and a slow name service for a row that needs one
// (tests/support/slow_dns.c, preloaded into a child of the test program that runs the one case).
//
// A case that needs slow names starts with `if (!with_slow_names()) return;`: in the parent that
// runs the case again in a child with the shim and checks that it passed there; in the child it
// answers true and the case runs. Names that start with "slow." then take 5 s to look up.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "runtime/runtime.h"
#include "slow_names.h"

namespace vn::testing {

// Lookups of slow names waiting now (0 without the shim): each holds the thread that asked.
inline int slow_waiting() {
  auto waiting = slow_names_function<int (*)()>("vn_slow_dns_waiting");
  return waiting != nullptr ? waiting() : 0;
}

// A number of /proc/self/status ("VmRSS:", "Threads:").
inline std::int64_t proc_status_number(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  }
  return -1;
}

// The names of the process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  return names;
}

// Threads of the process whose name starts with `prefix` (a library's own threads, by its names).
inline int threads_named(std::string_view prefix) {
  int n = 0;
  for (const std::string& name : thread_names()) n += name.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The process as a row of a table found it.
// Its threads leave out the runtime's own, which start on demand and stay for the runtime's life.
struct Footprint {
  std::int64_t rss_kib = proc_status_number("VmRSS:");
  std::int64_t threads =
      proc_status_number("Threads:") - static_cast<std::int64_t>(runtime::Runtime::live_threads());
  int sockets = open_sockets();
};

// The footprint at the start of a row; the peak of the resident memory starts again from here.
inline Footprint start_row() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return Footprint{};
}

inline constexpr std::int64_t kRowMemoryKib = 64 * 1024;

// After a row: the peak of the memory since start_row stayed within 64 MiB of `before`, and the
// threads and sockets the row made are gone (given a moment to unwind), but for the threads that
// still wait for the slow name service (the resolver's, which only a name service can end).
inline void expect_footprint_back(const Footprint& before) {
  const std::int64_t peak = proc_status_number("VmHWM:");
  if (!kUnderAddressSanitizer) {
    EXPECT_LT(peak - before.rss_kib, kRowMemoryKib) << "resident memory grew by " << (peak - before.rss_kib)
                                                    << " KiB";
  }
  Footprint now;
  auto threads_left = [&] { return now.threads > before.threads + slow_waiting(); };
  for (int i = 0; i < 200 && (threads_left() || now.sockets > before.sockets); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Footprint{};
  }
  std::string names;
  for (const std::string& name : thread_names()) names += (names.empty() ? "" : ", ") + name;
  EXPECT_FALSE(threads_left()) << now.threads << " threads (" << names << "), " << before.threads << " before";
  EXPECT_LE(now.sockets, before.sockets) << "a socket was left";
}

// One row of a table: a peer (none: a row without a peer, such as a slow name) and the text its
// operations must answer with (a part of it; alternatives separated by " | ").
struct PeerRow {
  std::string name;
  FakeServer::Session peer;
  std::string text;
};

// The rows of a server that never answers as an HTTP server of a data source, and of a slow name:
// those that time out answer with `timed_out`; a body announced larger than a data source's may
// be ends at once.
inline std::vector<PeerRow> http_peer_rows(const std::string& timed_out) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  return {
      {"silent after accept", stay_silent(), timed_out},
      {"stalls mid-reply", answer_then_stall(head + "100\r\n\r\n[{\"na"), timed_out},
      {"floods a reply", flood(head + "900000000000\r\n\r\n[", std::string(4096, ' ')),
       "the response body is larger than 268435456 bytes"},
      {"slow name", {}, timed_out},
  };
}

// Whether `text` holds one of the alternatives of a row's text.
inline bool answers_with(std::string_view text, std::string_view alternatives) {
  for (;;) {
    const auto bar = alternatives.find(" | ");
    if (text.find(alternatives.substr(0, bar)) != std::string_view::npos) return true;
    if (bar == std::string_view::npos) return false;
    alternatives.remove_prefix(bar + 3);
  }
}

// Every operation against every row, each with its own peer (given to `check` with the row and
// the operation's name, null for a row without one), traced by row and operation, the footprint
// checked after each.
template <class Op, class Check>
void for_each_row(const std::vector<PeerRow>& rows, const std::vector<std::pair<std::string, Op>>& ops,
                  Check check) {
  for (const PeerRow& row : rows) {
    for (const auto& [op_name, op] : ops) {
      SCOPED_TRACE(row.name + ", " + op_name);
      const Footprint before = start_row();
      {
        std::optional<FakeServer> peer;
        if (row.peer) peer.emplace(row.peer);
        check(row, op_name, op, peer ? &*peer : nullptr);
        if (peer) peer->stop();
      }
      expect_footprint_back(before);
    }
  }
}

// Runs `op` and answers how long it took.
inline std::chrono::steady_clock::duration timed(const std::function<void()>& op) {
  const auto started = std::chrono::steady_clock::now();
  op();
  return std::chrono::steady_clock::now() - started;
}

}  // namespace vn::testing
