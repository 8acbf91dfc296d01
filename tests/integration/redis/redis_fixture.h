#pragma once

// A real local database with saved Redis sources, the servers of tests/servers/with-servers.sh
// by their variables, and a connection of our own to seed data.

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixture.h"
#include "kinds/redis/client.h"
#include "net/proxy_address.h"
#include "test_env.h"

namespace vn::redis::testing {

using registry::testing::take;

using vn::testing::env;

class RedisFixture : public registry::testing::RegistryFixture {
 protected:
  void TearDown() override {
    run(net::write_socks5_proxy_addr(std::nullopt));
    RegistryFixture::TearDown();
  }

  void add_source(const std::string& id, const std::string& host, long long port,
                  std::optional<std::string> password = std::nullopt, int use_proxy = 0,
                  const std::string& type = "redis") {
    take(
        pool_->execute("INSERT INTO datasources (id, name, type, host, port, password, use_proxy, status) "
                       "VALUES (?, ?, ?, ?, ?, "
                       "?, ?, 'connected')",
                       {id, "name-" + id, type, host, port, password, use_proxy}));
  }

  RedisAccess access() {
    RedisAccess a;
    a.registry = ctx_;
    a.timeouts = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)};
    return a;
  }

  // A connection of our own to the server, on database `db`.
  std::unique_ptr<RedisConnection> seed_connection(const std::string& host, const std::string& port,
                                                   std::optional<std::uint16_t> db = {},
                                                   std::optional<std::string> password = {}) {
    LinkSettings s;
    s.host = host;
    s.port = static_cast<std::uint16_t>(std::stoi(port));
    s.db = db;
    s.password = std::move(password);
    return take(run(RedisConnection::open(s)));
  }
  void seed(RedisConnection& c, std::vector<Command> commands) {
    auto replies = take(run(c.pipeline(std::move(commands))));
    for (const Reply& r : replies) EXPECT_FALSE(r.root().is_error()) << r.root().bytes();
  }

  // Starts `op` on the runtime and hands back its future.
  template <class T>
  std::future<T> start(asio::awaitable<T> op) {
    return asio::co_spawn(rt_.executor(), std::move(op), asio::use_future);
  }

  int use_proxy_of(const std::string& id) {
    return std::stoi(column("SELECT use_proxy FROM datasources WHERE id = ?", {id}));
  }
};

}  // namespace vn::redis::testing

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

namespace vn::redis::testing {

// A redis-server of the test's own (for what the harness's servers lack), stopped by its pid. An
// argument "{port}" stands for its port (the server listens there unless the arguments say
// otherwise, "--port 0 --tls-port {port}" say), "{bus}" for a second free port (a cluster node's
// bus, which is otherwise its port plus 10000, past the last port for a port above 55535).
class OwnRedisServer {
 public:
  explicit OwnRedisServer(std::vector<std::string> extra) {
    port_ = free_port();
    for (std::string& a : extra) {
      if (const auto at = a.find("{port}"); at != std::string::npos) a.replace(at, 6, std::to_string(port_));
      if (const auto at = a.find("{bus}"); at != std::string::npos) a.replace(at, 5, std::to_string(free_port()));
    }
    std::vector<std::string> args = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save",       "",       "--appendonly",        "no",     "--dir",
                                     "/tmp"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::freopen("/dev/null", "w", stdout);
      ::execvp("redis-server", argv.data());
      ::_exit(127);
    }
  }
  ~OwnRedisServer() { stop(); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }
  bool started() const { return pid_ > 0; }
  // Waits until the server takes connections (up to 4 s).
  bool accepting() const {
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  static std::uint16_t free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vn::redis::testing
