#include "redis_fake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace vn::testing {
namespace {

// Reads one line ending in CRLF from the connection (byte by byte: the fake is small).
bool read_line(int fd, std::string& line) {
  line.clear();
  char c = 0;
  while (read_exact(fd, &c, 1)) {
    if (c == '\n' && !line.empty() && line.back() == '\r') {
      line.pop_back();
      return true;
    }
    line.push_back(c);
  }
  return false;
}

bool read_command(int fd, std::vector<std::string>& out) {
  out.clear();
  std::string line;
  if (!read_line(fd, line) || line.empty() || line[0] != '*') return false;
  const long n = std::strtol(line.c_str() + 1, nullptr, 10);
  for (long i = 0; i < n; ++i) {
    if (!read_line(fd, line) || line.empty() || line[0] != '$') return false;
    const long len = std::strtol(line.c_str() + 1, nullptr, 10);
    std::string arg(static_cast<std::size_t>(len) + 2, '\0');
    if (!read_exact(fd, arg.data(), arg.size())) return false;
    arg.resize(static_cast<std::size_t>(len));
    out.push_back(std::move(arg));
  }
  return true;
}

}  // namespace

RedisFake::RedisFake(Script script) : script_(std::move(script)), server_([this](int fd) { serve(fd); }) {}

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

void RedisFake::serve(int fd) {
  std::vector<std::string> command;
  while (read_command(fd, command)) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
    }
    Answer a = script_(command);
    if (a.kind == Answer::Kind::close) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (a.kind == Answer::Kind::silent) {
      std::string rest = read_to_end(fd);
      return;
    }
    if (!write_all(fd, a.bytes.data(), a.bytes.size())) return;
  }
}

}  // namespace vn::testing
