// A connection's own socket look and stop, and the per-call pool that hands connections out.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mariadb/mysql.h>

#include <mutex>
#include <optional>
#include <utility>

#include "kinds/mysql/client.h"
#include "kinds/mysql/failure.h"

namespace vn::kinds::mysql {

Connection::Connection(st_mysql* handle) : handle_(handle), thread_id_(mysql_thread_id(handle)) {
  // The library closes its descriptor when the connection fails, and the number may then be
  // reused by another socket: a stop from another thread goes through a descriptor of our own.
  my_socket fd = mysql_get_socket(handle);
  if (fd >= 0) stop_fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

Connection::~Connection() {
  if (kept_ != nullptr) mysql_stmt_close(kept_);
  mysql_close(handle_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Connection::keep_statement(st_mysql_stmt* stmt) {
  if (kept_ != nullptr) mysql_stmt_close(kept_);
  kept_ = stmt;
}

void Connection::shut_down_socket() {
  if (stop_fd_ >= 0) ::shutdown(stop_fd_, SHUT_RDWR);
}

bool Connection::socket_quiet() const {
  if (stop_fd_ < 0) return false;
  pollfd p{stop_fd_, POLLIN, 0};
  // Between requests the server sends nothing: anything readable is its end, a reset, or bytes
  // that put the connection out of step. A failed look counts the same.
  return ::poll(&p, 1, 0) == 0;
}

ClientFailure Connection::failure() const {
  return failure_of(handle_, handle_->host ? handle_->host : "", handle_->port);
}

std::optional<unsigned> Connection::server_status() const {
  unsigned status = 0;
  if (mariadb_get_infov(handle_, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return std::nullopt;
  return status;
}

Result<void> Connection::execute(std::string_view sql, ClientFailure* failure) {
  if (auto settled = settle(failure); !settled) return settled;
  if (mysql_real_query(handle_, sql.data(), sql.size()) != 0) {
    ClientFailure f = this->failure();
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  }
  // A statement that unexpectedly gives rows: read and drop them.
  if (MYSQL_RES* r = mysql_store_result(handle_)) mysql_free_result(r);
  return ok();
}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), broken_);
}

bool Pool::open(ClientFailure& failure) {
  auto lease = acquire(&failure);
  return static_cast<bool>(lease);
}

Result<Pool::Lease> Pool::acquire(ClientFailure* failure, const ConnectionSeen& seen) {
  auto stopped = [failure] {
    ClientFailure f{"the statement was stopped", false};
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        conn = std::move(idle_.back());
        idle_.pop_back();
      } else if (open_ >= kMaxPoolConnections) {
        ClientFailure f{"pool timed out while waiting for an open connection", false};
        if (failure != nullptr) *failure = f;
        return Err{f.text};
      } else {
        ++open_;
      }
    }
    if (conn && conn->poisoned()) {
      // Its statement was stopped after it came back: the stop may still reach it.
      std::lock_guard lock(mutex_);
      --open_;
      continue;
    }
    if (conn) {
      if (seen && !seen(conn)) {
        Lease(shared_from_this(), std::move(conn)).discard();
        return stopped();
      }
      const bool fit = clock_() - conn->idle_since < kFreshConnection ? conn->socket_quiet()
                                                                      : mysql_ping(conn->handle()) == 0;
      if (fit) return Lease(shared_from_this(), std::move(conn));
      const bool was_stopped = conn->poisoned();
      {
        std::lock_guard lock(mutex_);
        --open_;
      }
      if (was_stopped) return stopped();
      continue;
    }
    ClientFailure f;
    std::unique_ptr<Connection> fresh = open_connection(settings_, f);
    if (!fresh) {
      std::lock_guard lock(mutex_);
      --open_;
      if (failure != nullptr) *failure = f;
      return Err{f.text};
    }
    Lease lease(shared_from_this(), std::shared_ptr<Connection>(std::move(fresh)));
    if (seen && !seen(lease.shared())) {
      lease.discard();
      return stopped();
    }
    return lease;
  }
}

void Pool::give_back(std::shared_ptr<Connection> conn, bool broken) {
  std::lock_guard lock(mutex_);
  if (broken || conn->poisoned()) {
    --open_;
    return;  // closed when the last holder lets go
  }
  conn->idle_since = clock_();
  idle_.push_back(std::move(conn));
}

}  // namespace vn::kinds::mysql
