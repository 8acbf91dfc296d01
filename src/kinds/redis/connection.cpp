#include "kinds/redis/connection.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "net/io_error.h"
#include "net/tcp_connect.h"
#include "runtime/race.h"

namespace vn::redis {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// The stop side of a deadline race that says when it was the one that ended the race: the
// losing request may still answer a value (its own "operation canceled").
asio::awaitable<void> expire_after(std::chrono::milliseconds timeout, std::shared_ptr<bool> expired) {
  co_await runtime::sleep_for(timeout);
  *expired = true;
}

bool is_select(const Command& c) {
  if (c.size() != 2 || c.front().size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::toupper(static_cast<unsigned char>(c.front()[i])) != "SELECT"[i]) return false;
  return true;
}

std::optional<std::uint16_t> db_number(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

RedisConnection::RedisConnection(LinkSettings settings)
    : settings_(std::move(settings)), reader_(settings_.limits), selected_(settings_.db) {}

RedisConnection::~RedisConnection() {
  close();
}

asio::awaitable<Result<std::unique_ptr<RedisConnection>>> RedisConnection::open(LinkSettings settings) {
  std::unique_ptr<RedisConnection> c(new RedisConnection(std::move(settings)));
  auto dialled = co_await c->dial();
  if (!dialled) co_return Err{std::move(dialled).error()};
  co_return c;
}

bool RedisConnection::is_open() const {
  return socket_.has_value() && socket_->is_open() && !in_step_;
}

void RedisConnection::close() {
  if (socket_) {
    std::error_code ignored;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_->close(ignored);
    socket_.reset();
  }
  reader_.reset();
  in_step_ = false;
}

asio::awaitable<Result<void>> RedisConnection::dial() {
  close();
  auto expired = std::make_shared<bool>(false);
  std::optional<Result<void>> r;
  try {
    r = co_await runtime::race(dial_steps(), expire_after(settings_.timeouts.connect, expired));
  } catch (...) {
    close();
    throw;
  }
  if (!r || (*expired && !*r)) {
    close();
    co_return Err{std::string(kConnectTimedOut)};
  }
  if (!*r) close();
  co_return std::move(*r);
}

asio::awaitable<Result<void>> RedisConnection::dial_steps() {
  auto sock = co_await net::tcp_connect(settings_.host, settings_.port);
  if (!sock) co_return Err{std::move(sock).error()};
  std::error_code ignored;
  sock->set_option(asio::ip::tcp::no_delay(true), ignored);
  socket_.emplace(std::move(*sock));
  std::vector<Command> setup;
  if (settings_.password) setup.push_back({"AUTH", *settings_.password});
  if (selected_) setup.push_back({"SELECT", std::to_string(*selected_)});
  if (settings_.ping_after_setup) setup.push_back({"PING"});
  if (setup.empty()) co_return Result<void>{};
  std::string request;
  for (const auto& c : setup) encode_command(c, request);
  auto replies = co_await exchange_io(std::move(request), setup.size());
  if (!replies) co_return Err{std::move(replies).error()};
  for (const Reply& r : *replies) {
    if (r.type() == ReplyType::error) co_return Err{std::string(r.root().bytes())};
  }
  in_step_ = false;
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<Reply>>> RedisConnection::exchange_io(std::string request,
                                                                         std::size_t replies) {
  in_step_ = true;
  std::error_code ec;
  co_await asio::async_write(*socket_, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Err{net::io_error_text(ec)};
  std::vector<Reply> out;
  out.reserve(replies);
  while (out.size() < replies) {
    auto got = reader_.next();
    if (!got) co_return Err{std::move(got).error()};
    if (*got) {
      out.push_back(std::move(**got));
      continue;
    }
    char* room = reader_.prepare(kReadChunk);
    const std::size_t n = co_await socket_->async_read_some(asio::buffer(room, kReadChunk),
                                                            asio::redirect_error(asio::use_awaitable, ec));
    reader_.commit(n);
    if (ec == asio::error::eof) co_return Err{std::string(kClosedByPeer)};
    if (ec) co_return Err{net::io_error_text(ec)};
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Reply>>> RedisConnection::exchange(std::string request,
                                                                      std::size_t replies) {
  if (!socket_ || !socket_->is_open() || in_step_) {
    auto restored = co_await dial();
    if (!restored) co_return Err{std::move(restored).error()};
  }
  auto expired = std::make_shared<bool>(false);
  std::optional<Result<std::vector<Reply>>> r;
  try {
    r = co_await runtime::race(exchange_io(std::move(request), replies),
                               expire_after(settings_.timeouts.reply, expired));
  } catch (...) {
    close();
    throw;
  }
  if (!r || (*expired && !*r)) {
    close();
    co_return Err{std::string(kReplyTimedOut)};
  }
  if (!*r) {
    close();
  } else {
    in_step_ = false;
  }
  co_return std::move(*r);
}

void RedisConnection::note_selects(const std::vector<Command>& commands, const std::vector<Reply>& replies) {
  for (std::size_t i = 0; i < commands.size() && i < replies.size(); ++i) {
    if (is_select(commands[i]) && replies[i].type() != ReplyType::error) {
      if (auto db = db_number(commands[i][1])) selected_ = *db;
    }
  }
}

asio::awaitable<Result<Reply>> RedisConnection::command(Command command) {
  std::string request;
  encode_command(command, request);
  auto replies = co_await exchange(std::move(request), 1);
  if (!replies) co_return Err{std::move(replies).error()};
  Reply reply = std::move(replies->front());
  if (reply.type() == ReplyType::error) co_return Err{std::string(reply.root().bytes())};
  if (is_select(command)) {
    if (auto db = db_number(command[1])) selected_ = *db;
  }
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> RedisConnection::pipeline(std::vector<Command> commands) {
  if (commands.empty()) co_return std::vector<Reply>{};
  std::string request;
  for (const auto& c : commands) encode_command(c, request);
  auto replies = co_await exchange(std::move(request), commands.size());
  if (!replies) co_return Err{std::move(replies).error()};
  note_selects(commands, *replies);
  co_return std::move(*replies);
}

}  // namespace vn::redis
