#pragma once

// Drives a real `varnitude serve --stdio` child process over its pipes, the way scripts
// and the front end's stand-in do.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vn::testing {

class BridgeClient {
 public:
  // Starts `exe serve --stdio` with `env` added to the environment. Without VARNITUDE_DATA_DIR and
  // XDG_DATA_HOME in `env`, both point into a fresh folder removed with the client.
  explicit BridgeClient(const std::filesystem::path& exe, std::map<std::string, std::string> env = {});
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  void send_line(const std::string& line);
  // Writes bytes as they are (no line end added).
  void send_bytes(std::string_view bytes);
  // Next output line, or nullopt at end of output or after the time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Sends {"id":N,"cmd":...,"args":...} and returns the answer line for that id as JSON
  // (events and other answers that arrive meanwhile are kept in `others`). Throws when no line
  // arrives within `timeout`.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> others;

  // Closes the input and waits for the exit code.
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes this side's reading end of the child's output, as a client that went away does.
  void close_output();
  // Waits for the child to end without closing its input: its exit code, 128 + the signal
  // that ended it, or -1 after the time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int pid() const { return pid_; }
  // Asks for a pipe of `bytes` for the child's output: a client reading long answers may widen it
  // (an answer of that size goes over in one turn), a test of a reader that falls behind narrows
  // it (the child widens its output pipe when it starts); false when the system refuses.
  bool resize_output(int bytes);

 private:
  int pid_ = -1;
  int in_fd_ = -1;   // child's stdin
  int out_fd_ = -1;  // child's stdout
  std::string buffer_;
  std::size_t begin_ = 0;    // start of the unread part of buffer_
  std::size_t scanned_ = 0;  // buffer_ holds no line end before this
  long next_id_ = 1;
  std::filesystem::path own_dir_;  // removed with the client
};

// Copies the program into a fresh folder, so a test can place conf/ or data/ beside it.
std::filesystem::path copy_program_to_temp(const std::filesystem::path& exe, const std::string& tag);

}  // namespace vn::testing
