// A mock Kafka cluster as a process, for tests and benchmarks that drive the program from
// outside. Usage:
//   vn_kafka_mock [--brokers N] [--topic NAME:PARTITIONS[:RECORDS:BYTES]]...
// Prints the bootstrap list on one line, then serves until its standard input ends or it gets
// SIGTERM or SIGINT.

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "kafka_cluster.h"

namespace {

volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::string> topics;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--brokers" && i + 1 < argc) {
      brokers = std::atoi(argv[++i]);
    } else if (a == "--topic" && i + 1 < argc) {
      topics.push_back(argv[++i]);
    } else {
      std::cerr << "usage: vn_kafka_mock [--brokers N] [--topic NAME:PARTITIONS[:RECORDS:BYTES]]...\n";
      return 2;
    }
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  try {
    vn::testing::KafkaCluster cluster(brokers);
    for (const auto& t : topics) {
      auto parts = split(t, ':');
      const int partitions = parts.size() > 1 ? std::atoi(parts[1].c_str()) : 1;
      cluster.create_topic(parts[0], partitions);
      if (parts.size() > 3) {
        for (int p = 0; p < partitions; ++p)
          cluster.fill(parts[0], p, std::atoi(parts[2].c_str()), std::strtoul(parts[3].c_str(), nullptr, 10));
      }
    }
    std::cout << cluster.bootstraps() << std::endl;
    while (stop == 0) {
      pollfd in{STDIN_FILENO, POLLIN, 0};
      if (::poll(&in, 1, 200) > 0) {
        char buf[256];
        if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "vn_kafka_mock: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
