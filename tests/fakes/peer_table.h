#pragma once

// What the tables of hostile peers share: the process's footprint before and after a row (its
// resident memory, its threads, its sockets), and a slow name service for a row that needs one
// (tests/support/slow_dns.c, preloaded into a child of the test program that runs the one case).
//
// A case that needs slow names starts with `if (!with_slow_names()) return;`: in the parent that
// runs the case again in a child with the shim and checks that it passed there; in the child it
// answers true and the case runs. Names that start with "slow." then take 5 s to look up.
//
// A table of phases (for_each_phase_row, at the end) runs one operation against a peer that
// turns hostile at one phase of a session, for every phase and every way of being hostile:
//
//   std::vector<PhaseRow> rows = phase_rows(kPhaseDeadline, [](Phase p, Hostile h) -> std::string {
//     if (p == Phase::commit) return "";                 // no row: the kind has no such phase
//     return p == Phase::statement ? "query timed out" : "connection timed out";
//   });
//   for_each_phase_row(rows, {
//       .peer = [&](const PhaseRow& row) { return std::make_shared<MyPeer>(row.phase, row.hostile); },
//       .operation = [&](const PhaseRow& row) { set_my_bounds(row.deadline); return run_it(); },
//   });
//
// Each row's peer lives until its operation has answered; the operation sets the kind's bounds to
// the row's deadline and answers the text it ended with. The row passes when the operation ended
// within its deadline and a margin, with one of the row's texts, and the footprint came back.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fake_server.h"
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

// The process's threads but the runtime's own, which start on demand and stay for the runtime's
// life. They are told by their names, all in one look: a runtime thread that is just starting
// still has the process's name and counts here, so the count is never lower than the truth (a
// count of all threads less the runtime's counter could be, while a thread the counter already
// holds was not yet made).
inline std::int64_t threads_but_the_runtimes() {
  std::int64_t n = 0;
  for (const std::string& name : thread_names()) {
    const bool runtime = name == "vn-runtime" || name == "vn-database" || name == "vn-client" || name == "vn-blocking";
    n += runtime ? 0 : 1;
  }
  return n;
}

// The process as a row of a table found it.
struct Footprint {
  std::int64_t rss_kib = proc_status_number("VmRSS:");
  std::int64_t threads = threads_but_the_runtimes();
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
    EXPECT_LT(peak - before.rss_kib, kRowMemoryKib)
        << "resident memory grew by " << (peak - before.rss_kib) << " KiB";
  }
  Footprint now;
  auto threads_left = [&] { return now.threads > before.threads + slow_waiting(); };
  for (int i = 0; i < 200 && (threads_left() || now.sockets > before.sockets); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    now = Footprint{};
  }
  std::string names;
  for (const std::string& name : thread_names()) names += (names.empty() ? "" : ", ") + name;
  EXPECT_FALSE(threads_left()) << now.threads << " threads (" << names << "), " << before.threads
                               << " before";
  EXPECT_LE(now.sockets, before.sockets) << "a socket was left";
}

// One row of a table: a peer (none: a row without a peer, such as a slow name) and the text its
// operations must answer with (a part of it; alternatives separated by " | ").
struct PeerRow {
  std::string name;
  FakeServer::Session peer;
  std::string text;
};

// The rows of an HTTP server of a data source that answers 200 with a body without end: one
// announced as huge, and one sent in chunks without its length, which only the reader's own bound
// ends. Each answers with `over_bound`.
inline std::vector<PeerRow> http_flood_rows(const std::string& over_bound) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  return {
      {"floods a reply", flood(head + "Content-Length: 900000000000\r\n\r\n[", std::string(4096, ' ')),
       over_bound},
      {"floods a reply without its length",
       flood(head + "Transfer-Encoding: chunked\r\n\r\n", "1000\r\n" + std::string(4096, ' ') + "\r\n"),
       over_bound},
  };
}

// The rows of a server that never answers as an HTTP server of a data source, and of a slow name:
// those that time out answer with `timed_out`; a body announced larger than a data source's may
// be ends at once.
inline std::vector<PeerRow> http_peer_rows(const std::string& timed_out) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  return {
      {"silent after accept", stay_silent(), timed_out},
      {"stalls mid-reply", answer_then_stall(head + "100\r\n\r\n[{\"na"), timed_out},
      http_flood_rows("the response body is larger than 268435456 bytes").front(),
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

// The phases of a session at which a peer can turn hostile, in the order a session passes them.
enum class Phase {
  greeting,   // the server's first words: its greeting, or its reply to the client's start-up
  login,      // its answer to the login
  statement,  // its answer to a statement
  commit,     // its answer to a commit
};
// What the peer does there.
enum class Hostile {
  silent,            // answers nothing, the connection held open
  stalls_mid_frame,  // the start of the reply (a frame's header and a few of its bytes), then nothing
  floods,            // a reply that never ends (announced as huge, its bytes without end)
  unrelated_frames,  // whole frames without end, none of them an answer (notices, unknown types)
};
inline constexpr Phase kPhases[] = {Phase::greeting, Phase::login, Phase::statement, Phase::commit};
inline constexpr Hostile kHostiles[] = {Hostile::silent, Hostile::stalls_mid_frame, Hostile::floods,
                                        Hostile::unrelated_frames};

inline std::string phase_name(Phase phase) {
  switch (phase) {
    case Phase::greeting:
      return "greeting";
    case Phase::login:
      return "login";
    case Phase::statement:
      return "statement";
    case Phase::commit:
      return "commit";
  }
  return "?";
}

inline std::string hostile_name(Hostile hostile) {
  switch (hostile) {
    case Hostile::silent:
      return "silent";
    case Hostile::stalls_mid_frame:
      return "stalls mid-frame";
    case Hostile::floods:
      return "floods";
    case Hostile::unrelated_frames:
      return "unrelated frames";
  }
  return "?";
}

// One row of a table of phases: the operation must end within `deadline` (and the table's margin)
// with `text` (a part of what it answers; alternatives separated by " | ").
struct PhaseRow {
  Phase phase;
  Hostile hostile;
  std::string text;
  std::chrono::milliseconds deadline;
  std::string name() const { return hostile_name(hostile) + " at " + phase_name(phase); }
};

// A row's deadline where nothing calls for another: short, and longer under the sanitizer's
// slowdown, where a login alone can take a few hundred milliseconds.
inline constexpr std::chrono::milliseconds kPhaseDeadline{kUnderAddressSanitizer ? 1500 : 300};

// The rows of every phase and every way of being hostile, in that order, each with `deadline` and
// the text `text_of` answers for it; a combination it answers "" for is left out.
template <class TextOf>
std::vector<PhaseRow> phase_rows(std::chrono::milliseconds deadline, TextOf text_of) {
  std::vector<PhaseRow> rows;
  for (Phase phase : kPhases) {
    for (Hostile hostile : kHostiles) {
      std::string text = text_of(phase, hostile);
      if (!text.empty()) rows.push_back(PhaseRow{phase, hostile, std::move(text), deadline});
    }
  }
  return rows;
}

struct PhaseTable {
  // Starts the peer that turns hostile at the row's phase; it is stopped when the last handle to
  // it goes, after the operation answered. (Null for a row that needs no peer of its own.)
  std::function<std::shared_ptr<void>(const PhaseRow&)> peer;
  // Sets the kind's bounds to the row's deadline, runs the operation that reaches the row's phase
  // and answers the text it ended with.
  std::function<std::string(const PhaseRow&)> operation;
  // What else must come back after a row (a kind's places for its calls, say), given up to two
  // seconds; none when null.
  std::function<bool()> settled;
  // Past the deadline, the time an operation may take to unwind and answer.
  std::chrono::milliseconds margin{1000};
};

// Runs every row of the table: its peer, its operation timed, the text checked, then the peer
// stopped and the footprint (memory within 64 MiB, threads, sockets) checked to come back.
inline void for_each_phase_row(const std::vector<PhaseRow>& rows, const PhaseTable& table) {
  for (const PhaseRow& row : rows) {
    SCOPED_TRACE(row.name());
    const Footprint before = start_row();
    {
      std::shared_ptr<void> peer = table.peer ? table.peer(row) : nullptr;
      const auto started = std::chrono::steady_clock::now();
      const std::string text = table.operation(row);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_LT(took, row.deadline + table.margin)
          << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_TRUE(answers_with(text, row.text)) << "answered: " << text << "\nexpected: " << row.text;
    }
    expect_footprint_back(before);
    if (table.settled) {
      bool back = table.settled();
      for (int i = 0; i < 200 && !back; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        back = table.settled();
      }
      EXPECT_TRUE(back) << "the kind's own state did not come back";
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
