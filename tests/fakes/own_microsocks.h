#pragma once

// A microsocks of a test's own on a free loopback port, whose outgoing connections leave from
// `source` (say 127.0.0.2), so that the server behind it can tell which way a session came.
// Stopped by its process id (stop(), or at the end). `pid` stays -1 when microsocks could not be
// started.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace vn::testing {

struct OwnMicrosocks {
  explicit OwnMicrosocks(const std::string& source = "127.0.0.2") {
    for (int attempt = 0; attempt < 20 && pid <= 0; ++attempt) {
      port = free_port();
      if (port <= 0) continue;
      pid = ::fork();
      if (pid == 0) {
        const std::string p = std::to_string(port);
        ::execlp("microsocks", "microsocks", "-i", "127.0.0.1", "-p", p.c_str(), "-b", source.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (!wait_listening()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;  // lost the port, or no microsocks: another try
      }
    }
  }
  ~OwnMicrosocks() { stop(); }
  // Ends the proxy: its port refuses from here on.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  OwnMicrosocks(const OwnMicrosocks&) = delete;
  OwnMicrosocks& operator=(const OwnMicrosocks&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port); }

  pid_t pid = -1;
  int port = 0;

 private:
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int out = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      out = ntohs(a.sin_port);
    ::close(s);
    return out;
  }

  // Until a connection to the port is accepted, while the child still runs (at most 5 s).
  bool wait_listening() const {
    for (int i = 0; i < 250; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) return false;
      const int s = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

}  // namespace vn::testing
