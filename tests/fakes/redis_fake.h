#pragma once

// A scripted Redis peer for replies no real server sends: every command that arrives (an
// array of bulk strings) is handed to the script, which answers raw bytes, stays silent, or
// closes the connection. It records the commands in arrival order.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.h"

namespace vn::testing {

class RedisFake {
 public:
  struct Answer {
    enum class Kind { bytes, silent, close } kind = Kind::bytes;
    std::string bytes;
  };
  static Answer bytes(std::string b) { return Answer{Answer::Kind::bytes, std::move(b)}; }
  static Answer silent() { return Answer{Answer::Kind::silent, {}}; }
  static Answer close() { return Answer{Answer::Kind::close, {}}; }

  using Script = std::function<Answer(const std::vector<std::string>& command)>;
  explicit RedisFake(Script script);

  std::uint16_t port() const { return server_.port(); }
  std::vector<std::vector<std::string>> commands() const;
  int accepted() const { return server_.accepted(); }
  void stop() { server_.stop(); }

  // The usual answers of a healthy server to the connection set-up (AUTH, SELECT, PING);
  // nullopt for any other command.
  static std::optional<Answer> setup_answer(const std::vector<std::string>& command);

 private:
  asio::awaitable<void> serve(FakeConnection& c);
  Script script_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> commands_;
  FakeServer server_;
};

}  // namespace vn::testing
