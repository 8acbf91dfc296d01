#pragma once

// An HTTP server of a data source that turns hostile in the head of its answer (the phase of a
// connection test) or in its body (a listing, a read of messages), for the tables of phases of the
// HTTP kinds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "fake_server.h"
#include "peer_table.h"

namespace vn::testing {

// Reads a request (its head, and as many body bytes as its Content-Length says), then answers as
// `hostile` says: in the head when `in_head`, else after a whole head of a JSON answer.
inline asio::awaitable<void> hostile_http_answer(FakeConnection& c, bool in_head, Hostile hostile) {
  std::string head;
  char ch = 0;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (!co_await c.read_exact(&ch, 1)) co_return;
    head.push_back(ch);
  }
  std::size_t body = 0;
  for (std::string key : {"Content-Length: ", "content-length: "}) {
    if (auto at = head.find(key); at != std::string::npos) body = std::stoul(head.substr(at + key.size()));
  }
  std::string request_body(body, '\0');
  if (body > 0 && !co_await c.read_exact(request_body.data(), body)) co_return;
  // Every text a write sends is a named one: the coroutine keeps no temporary across a wait.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  std::string first;
  std::string unit;  // sent again and again after `first`, when not empty
  switch (hostile) {
    case Hostile::silent:
      if (!in_head) first = ok + "Content-Length: 100\r\n\r\n";
      break;
    case Hostile::stalls_mid_frame:
      first = in_head ? "HTTP/1.1 200 OK\r\nContent-Ty" : ok + "Content-Length: 100\r\n\r\n[{\"na";
      break;
    case Hostile::floods:
      // A header line, or a body in chunks, without end.
      first = in_head ? "HTTP/1.1 200 OK\r\nX-Without-End: " : ok + "Transfer-Encoding: chunked\r\n\r\n";
      unit = in_head ? std::string(4096, 'x') : "1000\r\n" + std::string(4096, ' ') + "\r\n";
      break;
    case Hostile::unrelated_frames:
      // Interim answers (100 Continue), none of them the answer, without end.
      for (int i = 0; i < 64; ++i) unit += "HTTP/1.1 100 Continue\r\n\r\n";
      break;
  }
  if (!first.empty() && !co_await c.write(first)) co_return;
  if (unit.empty()) {
    co_await c.drain();
    co_return;
  }
  // Paced: flat out, an idle machine sends a data source's whole body bound within a short
  // deadline, and the row would end at that bound instead.
  co_await send_paced(c, "", std::move(unit));
}

inline std::shared_ptr<FakeServer> hostile_http_peer(bool in_head, Hostile hostile) {
  return std::make_shared<FakeServer>(
      [in_head, hostile](FakeConnection& c) { return hostile_http_answer(c, in_head, hostile); });
}

// The table of phases of an HTTP kind, with deadlines of 300 ms: no login (the credentials go
// with every request), a commit phase only when `with_commit`. `operation` runs the row's
// operation against a peer on `port` (hostile in its head at the greeting, in its body after).
inline void for_each_http_phase_row(bool with_commit,
                                    const std::function<std::string(const PhaseRow&, std::uint16_t port)>& operation) {
  auto rows = phase_rows(std::chrono::milliseconds(300), [with_commit](Phase p, Hostile h) -> std::string {
    if (p == Phase::login || (p == Phase::commit && !with_commit)) return "";
    // The transport's own bounds end a head at once: a header line over 100 KB (its word for
    // that is "Out of memory"), heads over 300 KB, interim ones included.
    if (h == Hostile::unrelated_frames) return "Too large response headers";
    if (h == Hostile::floods && p == Phase::greeting) return "Out of memory";
    return "timed out after 300 ms";
  });
  std::shared_ptr<FakeServer> peer;  // the row's, until its operation takes its port
  PhaseTable table;
  table.peer = [&](const PhaseRow& row) -> std::shared_ptr<void> {
    peer = hostile_http_peer(row.phase == Phase::greeting, row.hostile);
    return peer;
  };
  table.operation = [&](const PhaseRow& row) { return operation(row, std::exchange(peer, nullptr)->port()); };
  for_each_phase_row(rows, table);
}

}  // namespace vn::testing
