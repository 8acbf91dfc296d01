/*
 * Forks and execs the program with pipes on its standard input and output, then takes the first
 * line it prints as the broker list, so a constructed object has addresses to connect to. Single
 * addresses and ports are cut from that list by position. Holding the write end of the child's
 * input keeps it serving; stopping closes that end, sends SIGTERM and reaps the child.
 */
#pragma once

// Starts the mock cluster program (vn_kafka_mock) as a child process and stops it by its pid.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vn::testing {

class KafkaProcess {
 public:
  KafkaProcess(const std::string& program, const std::vector<std::string>& args) {
    int out[2];
    int in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') bootstraps_ += c;
    ::close(out[0]);
    // A failed exec exits without printing, so the read ends with an empty list. The child is
    // reaped here because no destructor runs after a constructor throws.
    if (bootstraps_.empty()) {
      stop();
      throw std::runtime_error("the mock cluster did not start");
    }
  }
  ~KafkaProcess() { stop(); }
  KafkaProcess(const KafkaProcess&) = delete;
  KafkaProcess& operator=(const KafkaProcess&) = delete;

  const std::string& bootstraps() const { return bootstraps_; }
  std::string broker_address(int id) const {
    std::size_t start = 0;
    for (int i = 1; i < id; ++i) start = bootstraps_.find(',', start) + 1;
    return bootstraps_.substr(start, bootstraps_.find(',', start) - start);
  }
  unsigned broker_port(int id) const {
    const std::string a = broker_address(id);
    return static_cast<unsigned>(std::stoul(a.substr(a.rfind(':') + 1)));
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string bootstraps_;
};

}  // namespace vn::testing
