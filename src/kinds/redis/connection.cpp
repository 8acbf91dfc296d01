/*
 * Runs one socket to a Redis server, from dialling and set-up through requests to closing. command
 * and pipeline encode their commands and pass the bytes to exchange, which dials first when the
 * link is unusable and then runs exchange_io under a reply deadline. in_step_ is set while replies
 * are outstanding and cleared once all are read or the socket is closed, so leftover bytes can't
 * answer a later request. selected_ follows each accepted SELECT and is what dial_steps replays
 * after a loss.
 */
#include "kinds/redis/connection.h"

#include <cctype>
#include <charconv>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "net/io_error.h"
#include "net/step_deadline.h"
#include "net/tcp_connect.h"
#include "runtime/race.h"
#include "runtime/strand.h"

namespace vn::redis {
namespace {

// Room asked of the reader for each read; a longer reply takes several passes of the loop in
// exchange_io.
constexpr std::size_t kReadChunk = 64 * 1024;

// Both codes mean "wait and try again"; they are separate values on some platforms.
bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Matches the name in any case and with exactly one argument. The length check comes first, so the
// loop can index six characters.
bool is_select(const Command& c) {
  if (c.size() != 2 || c.front().size() != 6) return false;
  for (std::size_t i = 0; i < 6; ++i)
    if (std::toupper(static_cast<unsigned char>(c.front()[i])) != "SELECT"[i]) return false;
  return true;
}

// The whole text must be a number that fits 16 bits: "12" gives 12, while "", "12x", "-1" and
// "70000" give nothing, and the caller then leaves selected_ alone.
std::optional<std::uint16_t> db_number(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// A TLS 1.2 ClientHello of no cipher the server takes: a TLS server answers it with an alert
// record (or its hello), a Redis server with an error reply.
constexpr unsigned char kTlsHello[] = {
    0x16, 0x03, 0x01, 0x00, 0x2d,                    // handshake record, 45 bytes
    0x01, 0x00, 0x00, 0x29,                          // client hello, 41 bytes
    0x03, 0x03,                                      // TLS 1.2
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // random
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
    0x00,                                            // no session id
    0x00, 0x02, 0x00, 0x00,                          // one cipher suite: none
    0x01, 0x00,                                      // no compression
};

// The link ended before any reply came: the peer closed or reset it.
bool closed_unanswered(const std::error_code& ec) {
  // The code alone only says that the link ended; exchange_io adds the test that no reply and no
  // stray bytes came before it.
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

// substr cuts the count to what is there, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The space after MOVED and ASK keeps longer words that begin alike from matching. The server's
// message stays whole behind the prefix, and other messages pass through unchanged.
std::string server_error_text(std::string_view message) {
  if (starts_with(message, "MOVED ") || starts_with(message, "ASK ") || starts_with(message, "CLUSTERDOWN"))
    return std::string(kClusterNotSupported) + ": the server runs in cluster mode and answered " +
           std::string(message);
  return std::string(message);
}

// Works on a socket of its own, so socket_ and the reader keep their state. A failure of any step
// counts as "no", and the caller then reports the error it already had. It sets no deadline
// itself: it runs inside exchange_io, under that step's deadline.
asio::awaitable<bool> RedisConnection::speaks_only_tls() {
  auto sock = co_await net::tcp_connect(settings_.host, settings_.port);
  if (!sock) co_return false;
  std::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(kTlsHello, sizeof kTlsHello),
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // Nothing more comes: a peer that is no TLS server and waits for the rest of a line ends too.
  sock->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  // Two bytes decide: the record type and the major version. A Redis error reply starts with '-',
  // which is neither record type.
  unsigned char head[2] = {};
  co_await asio::async_read(*sock, asio::buffer(head, sizeof head), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // An alert or a handshake record of TLS 1.0 to 1.3.
  co_return (head[0] == 0x15 || head[0] == 0x16) && head[1] == 0x03;
}

// settings_ is declared before reader_ and selected_, so both read the member already filled, not
// the moved-from argument. Seeding selected_ here lets the first dial and a later one choose the
// database the same way.
RedisConnection::RedisConnection(LinkSettings settings)
    : settings_(std::move(settings)), reader_(settings_.limits), selected_(settings_.db) {}

RedisConnection::~RedisConnection() {
  close();
}

// A failed dial drops the object on return, so a caller only gets a link whose set-up succeeded.
asio::awaitable<Result<std::unique_ptr<RedisConnection>>> RedisConnection::open(LinkSettings settings) {
  std::unique_ptr<RedisConnection> c(new RedisConnection(std::move(settings)));
  auto dialled = co_await c->dial();
  if (!dialled) co_return Err{std::move(dialled).error()};
  co_return c;
}

// Judges local state only: a peer that has gone unnoticed still counts as open. An unfinished
// exchange counts as closed, since exchange would dial again.
bool RedisConnection::is_open() const {
  return socket_.has_value() && socket_->is_open() && !in_step_;
}

// May be called repeatedly. The reader is emptied because half a reply from the old socket would
// corrupt the first reply on the next. selected_ is kept on purpose, so the next dial returns to
// the same database.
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
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A caller on no strand gets the whole dial run again on one; nothing has been touched before
  // this point.
  if (runtime::strand_of(executor) == nullptr) co_return co_await runtime::on_strand(dial());
  close();
  net::StepDeadline deadline(settings_.timeouts.connect);
  std::optional<Result<void>> r;
  try {
    r = co_await net::within(deadline, dial_steps(deadline));
  } catch (...) {
    // A cancel arrives as an exception: the socket must not outlive the half-done set-up.
    close();
    throw;
  }
  // No result means the deadline ended the step. An error that came once the deadline had passed
  // is reported as the time-out too, since it is probably just its effect; a success is kept even
  // then.
  if (!r || (!*r && deadline.passed())) {
    close();
    co_return Err{std::string(kConnectTimedOut)};
  }
  if (!*r) close();
  co_return std::move(*r);
}

// Leaves the socket in place on failure; dial closes it.
asio::awaitable<Result<void>> RedisConnection::dial_steps(net::StepDeadline& deadline) {
  std::error_code ec;
  // The frame's connect: the resolver for a name (an address needs no lookup), the step's
  // deadline ending either.
  auto sock = co_await net::tcp_connect(settings_.host, settings_.port);
  if (!sock) co_return Err{std::move(sock).error()};
  socket_.emplace(std::move(*sock));
  // Counts per socket: a new one has to prove again that it speaks plain Redis before the TLS
  // probe is ruled out.
  answered_ = false;
  reader_.bound_replies(kSmallReply);
  // Writes and reads that cannot go at once say so instead of blocking the thread.
  socket_->non_blocking(true, ec);
  if (ec) co_return Err{net::io_error_text(ec)};
  std::vector<Command> setup;
  // The order matters: a server with a password refuses SELECT and PING until AUTH has passed.
  // With a password, database 3 and the ping wanted, three commands go in one write and three
  // replies are awaited.
  if (settings_.password && !settings_.password->empty()) setup.push_back({"AUTH", *settings_.password});
  if (selected_) setup.push_back({"SELECT", std::to_string(*selected_)});
  if (settings_.ping_after_setup) setup.push_back({"PING"});
  if (setup.empty()) co_return Result<void>{};
  std::string request;
  for (const auto& c : setup) encode_command(c, request);
  auto replies = co_await exchange_io(request, setup.size(), deadline);
  if (!replies) co_return Err{std::move(replies).error()};
  for (const Reply& r : *replies) {
    // One refusal fails the dial, so a link never stays up on the wrong database.
    if (r.type() == ReplyType::error) co_return Err{server_error_text(r.root().bytes())};
  }
  in_step_ = false;
  co_return Result<void>{};
}

// Sets in_step_ and leaves it set, even on success; dial_steps and exchange clear it once they
// accept the result.
asio::awaitable<Result<std::vector<Reply>>> RedisConnection::exchange_io(const std::string& request,
                                                                         std::size_t replies,
                                                                         net::StepDeadline& deadline) {
  in_step_ = true;
  std::error_code ec;
  std::size_t sent = 0;
  // A failed write adds nothing to sent, so the waiting write below resumes at the first byte not
  // yet taken.
  while (sent < request.size() && !ec)
    sent += socket_->write_some(asio::buffer(request.data() + sent, request.size() - sent), ec);
  if (would_block(ec)) {
    ec.clear();
    co_await asio::async_write(*socket_, asio::buffer(request.data() + sent, request.size() - sent),
                               asio::redirect_error(asio::use_awaitable, ec));
  }
  // A server that takes only TLS drops the link at its first plain-text request.
  auto dropped = [&]() -> asio::awaitable<bool> {
    // One earlier reply, or any buffered byte, shows that the peer speaks plain text, and the
    // probe is skipped.
    if (!closed_unanswered(ec) || answered_ || reader_.buffered() != 0) co_return false;
    co_return co_await speaks_only_tls();
  };
  if (ec && co_await dropped()) co_return Err{std::string(kTlsOnly)};
  if (ec) co_return Err{net::io_error_text(ec)};
  std::vector<Reply> out;
  out.reserve(replies);
  // The first reply is not there yet when the request has just gone; later bytes of a long
  // reply often are.
  bool waited = false;
  while (out.size() < replies) {
    // Complete replies already buffered are taken before the socket is read, so the replies of a
    // pipeline that arrived together need one read.
    auto got = reader_.next();
    if (!got) co_return Err{std::move(got).error()};
    if (*got) {
      // A push (out of band: an invalidation, a message) answers no command. It is passed over;
      // a peer that sends nothing else ends at the deadline.
      if ((**got).type() == ReplyType::push) {
        if (co_await deadline.pace()) co_return Err{std::string(kReplyTimedOut)};
        continue;
      }
      out.push_back(std::move(**got));
      answered_ = true;
      continue;
    }
    // A peer that keeps sending never lets the read wait: the deadline is checked here.
    if (co_await deadline.pace()) co_return Err{std::string(kReplyTimedOut)};
    char* room = reader_.prepare(kReadChunk);
    std::size_t n = 0;
    // Once a read has waited, later ones first take what the socket already holds and wait only if
    // it is empty.
    if (waited) n = socket_->read_some(asio::buffer(room, kReadChunk), ec);
    if (!waited || would_block(ec)) {
      ec.clear();
      n = co_await socket_->async_read_some(asio::buffer(room, kReadChunk),
                                            asio::redirect_error(asio::use_awaitable, ec));
      waited = true;
    }
    // Every prepare is matched by a commit, with 0 when the read failed, and before the error is
    // looked at, so dropped sees the true buffered count.
    reader_.commit(n);
    if (ec && co_await dropped()) co_return Err{std::string(kTlsOnly)};
    // Replies already parsed are discarded here: the request fails as a whole.
    if (ec == asio::error::eof) co_return Err{std::string(kClosedByPeer)};
    if (ec) co_return Err{net::io_error_text(ec)};
  }
  co_return out;
}

asio::awaitable<Result<std::vector<Reply>>> RedisConnection::exchange(std::string request, std::size_t replies,
                                                                      std::uint64_t max_reply) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (runtime::strand_of(executor) == nullptr)
    co_return co_await runtime::on_strand(exchange(std::move(request), replies, max_reply));
  // in_step_ still set means an earlier exchange never finished, so its replies could still arrive
  // on this socket; only a new one is in step.
  if (!socket_ || !socket_->is_open() || in_step_) {
    auto restored = co_await dial();
    if (!restored) co_return Err{std::move(restored).error()};
  }
  // Set after the dial, which leaves the small set-up bound on the reader. The reply deadline also
  // starts here, so time spent redialling does not count against it.
  reader_.bound_replies(max_reply);
  net::StepDeadline deadline(settings_.timeouts.reply);
  std::optional<Result<std::vector<Reply>>> r;
  try {
    r = co_await net::within(deadline, exchange_io(request, replies, deadline));
  } catch (...) {
    close();
    throw;
  }
  if (!r || (!*r && deadline.passed())) {
    close();
    co_return Err{std::string(kReplyTimedOut)};
  }
  // After a failure the position in the reply stream is unknown, so the socket goes. A server's
  // error reply is no failure here: it is an ordinary Reply and the link stays open.
  if (!*r) {
    close();
  } else {
    in_step_ = false;
  }
  co_return std::move(*r);
}

// Pairs command and reply by index, and the last accepted SELECT wins: SELECT 2 accepted, then
// SELECT 99 refused, leaves 2.
void RedisConnection::note_selects(const std::vector<Command>& commands, const std::vector<Reply>& replies) {
  for (std::size_t i = 0; i < commands.size() && i < replies.size(); ++i) {
    if (is_select(commands[i]) && replies[i].type() != ReplyType::error) {
      if (auto db = db_number(commands[i][1])) selected_ = *db;
    }
  }
}

asio::awaitable<Result<Reply>> RedisConnection::command(Command command, std::uint64_t max_reply) {
  std::string request;
  encode_command(command, request);
  auto replies = co_await exchange(std::move(request), 1, max_reply);
  if (!replies) co_return Err{std::move(replies).error()};
  Reply reply = std::move(replies->front());
  // Returns before the SELECT check, so a refused SELECT leaves selected_ as it was.
  if (reply.type() == ReplyType::error) co_return Err{server_error_text(reply.root().bytes())};
  if (is_select(command)) {
    if (auto db = db_number(command[1])) selected_ = *db;
  }
  co_return reply;
}

asio::awaitable<Result<std::vector<Reply>>> RedisConnection::pipeline(std::vector<Command> commands,
                                                                      std::uint64_t max_reply) {
  // With nothing to send, a lost link is not even redialled.
  if (commands.empty()) co_return std::vector<Reply>{};
  std::string request;
  for (const auto& c : commands) encode_command(c, request);
  auto replies = co_await exchange(std::move(request), commands.size(), max_reply);
  if (!replies) co_return Err{std::move(replies).error()};
  note_selects(commands, *replies);
  co_return std::move(*replies);
}

}  // namespace vn::redis
