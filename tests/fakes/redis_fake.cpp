/*
 * Reads Redis commands sent as arrays of bulk strings, logs them and sends back what the script
 * chooses. Each connection runs its own serve loop: read_command parses one command, the loop
 * appends it to the shared log under the mutex, then calls the script and acts on its answer.
 * Malformed input or a failed read or write ends the loop.
 */
#include "redis_fake.h"

#include <cstdlib>

namespace vn::testing {
namespace {

// Reads one line ending in CRLF from the connection (byte by byte: the fake is small, and what
// follows the command stays unread).
asio::awaitable<bool> read_line(FakeConnection& c, std::string& line) {
  line.clear();
  char ch = 0;
  for (;;) {
    const bool got = co_await c.read_exact(&ch, 1);
    if (!got) co_return false;
    if (ch == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      co_return true;
    }
    line.push_back(ch);
  }
}

asio::awaitable<bool> read_command(FakeConnection& c, std::vector<std::string>& out) {
  out.clear();
  std::string line;
  if (!co_await read_line(c, line) || line.empty() || line[0] != '*') co_return false;
  // "*0" gives an empty command and still counts as read, so a script must not index element 0
  // unchecked.
  const long n = std::strtol(line.c_str() + 1, nullptr, 10);
  for (long i = 0; i < n; ++i) {
    if (!co_await read_line(c, line) || line.empty() || line[0] != '$') co_return false;
    const long len = std::strtol(line.c_str() + 1, nullptr, 10);
    // The 2 extra bytes take in the CRLF behind the payload, so the next read_line starts on a
    // header: "$4" reads 6 bytes and keeps 4.
    std::string arg(static_cast<std::size_t>(len) + 2, '\0');
    if (!co_await c.read_exact(arg.data(), arg.size())) co_return false;
    arg.resize(static_cast<std::size_t>(len));
    out.push_back(std::move(arg));
  }
  co_return true;
}

}  // namespace

RedisFake::RedisFake(Script script)
    : script_(std::move(script)), server_([this](FakeConnection& c) { return serve(c); }) {}

std::vector<std::vector<std::string>> RedisFake::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::optional<RedisFake::Answer> RedisFake::setup_answer(const std::vector<std::string>& command) {
  if (command.empty()) return std::nullopt;
  if (command[0] == "AUTH" || command[0] == "SELECT") return bytes("+OK\r\n");
  if (command[0] == "PING") return bytes("+PONG\r\n");
  return std::nullopt;
}

asio::awaitable<void> RedisFake::serve(FakeConnection& c) {
  std::vector<std::string> command;
  for (;;) {
    const bool got = co_await read_command(c, command);
    if (!got) co_return;
    {
      // Released before the script runs, so a script may call commands() without deadlock.
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    Answer a = script_(command);
    if (a.kind == Answer::Kind::close) {
      std::error_code ignored;
      c.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
      co_return;
    }
    if (a.kind == Answer::Kind::silent) {
      co_await c.drain();
      co_return;
    }
    if (!co_await c.write(a.bytes)) co_return;
  }
}

}  // namespace vn::testing
