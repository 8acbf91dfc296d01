/*
 * Drives a database session over a framed request-and-reply protocol: open the transport, log in,
 * run statements, commit, close. Each step sends a frame and reads its reply before the next one
 * goes out, since replies are told apart by their order on the connection. DmClient carries what
 * the steps share: the state, the server key and header word from the login, the text encoding and
 * the transport. A reply abandoned halfway marks the transport out_of_step, and closing then sends
 * nothing more.
 */
#include "wire/dameng/client.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/size_text.h"
#include "text/utf8.h"
#include "wire/dameng/transport.h"

namespace vn::wire::dameng {
namespace {

// The frame is built whole before writing, so the header and payload go out in one dm_write_all
// call.
DmOutcome<void> send_frame(DmClient& c, std::uint8_t type, std::uint32_t word, ByteView payload) {
  const Bytes frame = dm_build_frame(type, word, payload);
  return dm_write_all(c, frame);
}

DmError query_error(std::string text) {
  return DmError::of(DmErrorKind::Query, std::move(text));
}

// The most of a server's error text that is kept; the rest of a longer one is read and dropped.
constexpr std::uint64_t kMostErrorText = 16 * 1024;

// The error of a negative execute reply; its payload is read only as far as the text goes.
DmOutcome<DmError> execute_failure(DmClient& c, const DmFrameHeader& h) {
  // Starts from a text with just the code and replaces it when the payload holds a message: 16
  // bytes of head, whose last four give the length w. A zero length, or one running past the
  // payload, keeps the plain text.
  const std::uint64_t size = h.payload_size();
  std::string text = fmt::format("response_code={}", h.resp_code);
  if (size >= 16) {
    const Bytes head = DM_TRY(dm_read_payload(c, 16));
    const std::uint64_t w = dm_u32(&head[12]);
    std::uint64_t read = 16;
    // w is widened to 64 bits, so 16 + w cannot wrap. With size 40 and w 20, 36 bytes are read and
    // 4 skipped.
    if (w != 0 && 16 + w <= size) {
      const std::uint64_t kept = std::min(w, kMostErrorText);
      const Bytes message = DM_TRY(dm_read_payload(c, kept));
      // The bytes may not be UTF-8, and the cap can cut a character in two; the lossy conversion
      // turns either into replacement characters.
      text = fmt::format("{}: {}", h.resp_code, text::to_utf8_lossy(text::as_chars(message)));
      if (kept < w) text += fmt::format(" (the server's text goes on for {} more bytes)", w - kept);
      read += kept;
    }
    // The rest of the payload is taken off the connection so that the next header read starts at a
    // frame boundary.
    DM_TRY(dm_skip_payload(c, size - read));
  } else {
    DM_TRY(dm_skip_payload(c, size));
  }
  return query_error(std::move(text));
}

// Decodes a result-set payload as it arrives; a payload under 16 bytes is read, then refused, and
// so is (when its rows are asked for) one whose columns or rows do not add up.
DmOutcome<DmResultSet> read_result_set(DmClient& c, const DmFrameHeader& h, std::uint64_t keep, bool check) {
  const std::uint64_t size = h.payload_size();
  if (size < 16) {
    DM_TRY(dm_skip_payload(c, size));
    return unexpected(DmError::from(DmProtocolError::incomplete()));
  }
  DmStreamSource source(c, size);
  // Rows of a set without columns are never handed out, so none is kept.
  DmResultSet set = DM_TRY(dm_decode_result_set(source, c.gb18030_text, keep, false, c.reply_cap));
  // The cap is tested before finish(), because a set over it is given up midway. Setting
  // out_of_step tells dm_close not to look for a reply among the leftover bytes.
  if (set.over_cap) {
    c.transport->out_of_step = true;  // the rest of the payload stays unread
    return unexpected(query_error("reply larger than " + size_text(static_cast<std::size_t>(c.reply_cap))));
  }
  DM_TRY(source.finish());
  // Runs after finish(), so a set refused here leaves out_of_step as it was, unlike one over the
  // cap.
  if (check) {
    if (auto fault = dm_result_set_fault(set)) {
      return unexpected(DmError::from(DmProtocolError::decode(std::move(*fault))));
    }
  }
  return set;
}

// The count comes from the caller, since which number counts as the result depends on the reply
// type.
DmResult to_result(DmResultSet&& set, std::uint64_t count) {
  DmResult r;
  r.columns = std::move(set.columns);
  r.rows = std::move(set.rows);
  r.row_total = set.row_total;
  r.store = std::move(set.store);
  r.count = count;
  return r;
}

// Keeps the sign while widening: a count of -1 becomes 2^64 - 1, not 4'294'967'295.
std::uint64_t widened(std::int32_t count32) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(count32));
}

}  // namespace

DmClient::DmClient(std::string host_, std::uint16_t port_, DmStop stop_, DmTimeouts timeouts_)
    : host(std::move(host_)), port(port_), stop(std::move(stop_)), timeouts(timeouts_) {}

// May talk to the server: a logged-in client sends a close message through drop() and waits for
// its reply.
DmClient::~DmClient() {
  drop();
}

// The source is left Closed, so its destructor sends no close message for a session that now
// belongs to this object.
DmClient::DmClient(DmClient&& o) noexcept
    : host(std::move(o.host)),
      port(o.port),
      addresses(std::move(o.addresses)),
      server_name(std::move(o.server_name)),
      server_key(std::move(o.server_key)),
      header_word(o.header_word),
      auto_commit(o.auto_commit),
      gb18030_text(o.gb18030_text),
      reply_cap(o.reply_cap),
      state(std::exchange(o.state, DmState::Closed)),
      stop(o.stop),
      timeouts(o.timeouts),
      transport(std::move(o.transport)) {}

DmClient& DmClient::operator=(DmClient&& o) noexcept {
  if (this != &o) {
    // This object's own session ends first, while its transport is still in place. The
    // self-assignment test above keeps a client from dropping itself.
    drop();
    host = std::move(o.host);
    port = o.port;
    addresses = std::move(o.addresses);
    server_name = std::move(o.server_name);
    server_key = std::move(o.server_key);
    header_word = o.header_word;
    auto_commit = o.auto_commit;
    gb18030_text = o.gb18030_text;
    reply_cap = o.reply_cap;
    state = std::exchange(o.state, DmState::Closed);
    stop = o.stop;
    timeouts = o.timeouts;
    transport = std::move(o.transport);
  }
  return *this;
}

void DmClient::drop() noexcept {
  // The close message needs the transport, so it precedes the reset. A client that only reached
  // Started gets no message; its transport just goes.
  if (state == DmState::LoggedIn) (void)dm_close(*this);
  transport.reset();
  state = DmState::Closed;
}

DmClient dm_client_new(std::string_view host, std::uint16_t port, DmStop stop) {
  return DmClient(std::string(host), port, std::move(stop));
}

// Two exchanges in a fixed order: the startup reply brings the server key, which dm_encode_login
// needs for the second. The state moves to Started and then LoggedIn as each succeeds, so a
// refused login stays at Started and drop() later sends no close for it.
DmOutcome<void> dm_login(DmClient& c, std::string_view user, std::string_view password) {
  DmStartupParams params = dm_default_startup_params();
  params.version = std::string(kDmClientVersion);
  DM_TRY(send_frame(c, kDmStartup, 0, dm_encode_startup(params)));

  const DmFrame startup = DM_TRY(dm_read_frame(c));
  const std::uint8_t type = startup.header.msg_type;
  if (type != kDmStartupResponse && type != kDmAck) {
    return unexpected(DmError::of(DmErrorKind::Connection,
                                  fmt::format("expected STARTUP_RESPONSE or ACK got msg_type={}", type)));
  }
  DmStartupResponse reply = dm_parse_startup_response(startup.payload, startup.header.resp_code);
  // A negative code is the server's own refusal; the error keeps both its text and its number.
  if (startup.header.resp_code < 0) {
    DmError e = DmError::of(DmErrorKind::Server, std::move(reply.error_text));
    e.code = startup.header.resp_code;
    return unexpected(std::move(e));
  }
  c.server_key = std::move(reply.server_key);
  c.state = DmState::Started;

  const DmLoginRequest request = dm_login_request_new(user, password, c.host);
  DM_TRY(send_frame(c, kDmLogin, 0, dm_encode_login(request, c.server_key)));

  const DmFrame login = DM_TRY(dm_read_frame(c));
  if (login.header.msg_type != kDmLoginResponse) {
    return unexpected(
        DmError::of(DmErrorKind::Connection,
                    fmt::format("expected LOGIN_RESPONSE got msg_type={}", login.header.msg_type)));
  }
  auto parsed = dm_parse_login_response(login.payload);
  if (!parsed) return unexpected(DmError::from(std::move(parsed).error()));
  // read_result_set passes this flag to the decoder for every later result set.
  c.gb18030_text = parsed->text_encoding == 2;
  // Kept for dm_commit and dm_close, which send it back in their frame headers.
  c.header_word = parsed->login_word;
  // A refused login shows as an empty second text in the reply, not as a different message type.
  if (parsed->texts[1].empty()) {
    return unexpected(DmError::of(DmErrorKind::Auth, fmt::format("login failed for {}", user)));
  }
  c.state = DmState::LoggedIn;
  return {};
}

DmOutcome<void> dm_connect(DmClient& client, std::string_view user, std::string_view password) {
  // Opens the transport without TLS; dm_connect_with_config takes that choice from its config.
  DM_TRY(dm_open_transport(client, false));
  return dm_login(client, user, password);
}

DmConfig dm_config_new(std::string_view host, std::uint16_t port, std::string_view user,
                       std::string_view password) {
  DmConfig config;
  config.host = std::string(host);
  config.port = port;
  config.user = std::string(user);
  config.password = std::string(password);
  return config;
}

DmConfig dm_config_with_schema(DmConfig config, std::string_view schema) {
  config.schema = std::string(schema);
  return config;
}

DmOutcome<DmClient> dm_connect_with_config(const DmConfig& config) {
  DmClient client(config.host, config.port, config.stop, config.timeouts);
  // These are set before the transport opens and the login starts. If either fails, the local
  // client is destroyed on return, which drops its transport; on success it is moved out and the
  // moved-from one closes nothing.
  client.addresses = config.addresses;
  client.server_name = config.server_name;
  client.auto_commit = config.auto_commit;
  DM_TRY(dm_open_transport(client, config.use_tls));
  DM_TRY(dm_login(client, config.user, config.password));
  return client;
}

// Reads one execute reply and picks its count. With fetch, up to keep_rows rows are asked for and
// the set is checked; without it, keep is 0 and the check is left out.
DmOutcome<DmResult> dm_read_exec_response(DmClient& c, bool fetch, std::uint64_t keep_rows) {
  const DmFrameHeader h = DM_TRY(dm_read_header(c));
  // execute_failure succeeds with an error as its value, so the DM_TRY covers a read that breaks
  // on the way, and the unwrapped value is then returned as the failure.
  if (h.resp_code < 0) return unexpected(DM_TRY(execute_failure(c, h)));
  switch (h.msg_type) {
    case kDmExecResponse:
    case kDmSecondResultForm: {
      DmResultSet set = DM_TRY(read_result_set(c, h, fetch ? keep_rows : 0, fetch));
      const std::uint64_t count = set.count;
      // A set that declares no columns holds nothing to fetch, so the caller gets an empty result
      // that still carries the count.
      if (fetch && set.declared_columns == 0) return to_result(DmResultSet{}, count);
      return to_result(std::move(set), count);
    }
    case kDmAck: {
      if (h.payload_size() == 0) return to_result(DmResultSet{}, h.count64);
      DmResultSet set = DM_TRY(read_result_set(c, h, fetch ? keep_rows : 0, fetch));
      const std::uint64_t decoded = set.count;
      // A nonzero count in the set wins. Failing that, a fetch reports the row total and an update
      // the number from the follow-up message.
      std::uint64_t count = decoded != 0 ? decoded : set.row_total;
      if (!fetch) {
        // Called even when decoded already has the answer, so that the follow-up header is not
        // left for the next reader.
        const std::uint64_t update_count = DM_TRY(dm_read_update_count(c));
        count = decoded != 0 ? decoded : update_count;
      }
      return to_result(std::move(set), count);
    }
    default:
      // Skipping the unknown payload leaves the connection at the next frame before the error is
      // returned.
      DM_TRY(dm_skip_payload(c, h.payload_size()));
      return unexpected(
          DmError::of(DmErrorKind::Connection, fmt::format("unexpected response msg_type={}", h.msg_type)));
  }
}

DmOutcome<std::uint64_t> dm_read_update_count(DmClient& c) {
  auto first = dm_read_header_deadline(c);
  // A failed read and a read that brings no header both count as 0 here, so a missing follow-up
  // does not fail the statement.
  if (!first || !*first) return std::uint64_t{0};
  const DmFrameHeader& h = **first;
  if (h.resp_code < 0) return unexpected(query_error(fmt::format("response_code={}", h.resp_code)));
  if (h.msg_type == kDmExecResponse) return widened(h.count32);
  // An empty ACK only announces that the count is in the next header, so one more is read.
  // payload_len is signed, and a negative length counts as empty.
  if (h.msg_type == kDmAck && h.payload_len <= 0) {
    auto second = dm_read_header_deadline(c);
    if (!second || !*second) return std::uint64_t{0};
    const DmFrameHeader& h2 = **second;
    if (h2.resp_code < 0) return unexpected(query_error(fmt::format("response_code={}", h2.resp_code)));
    return widened(h2.count32);
  }
  return std::uint64_t{0};
}

DmOutcome<void> dm_commit(DmClient& c) {
  DM_TRY(send_frame(c, kDmCommit, c.header_word, {}));
  // Read whole like every short reply: a payload announced past the bound is refused unread,
  // never waited for (nothing else bounds how long skipping it takes).
  const DmFrameHeader h = DM_TRY(dm_read_frame(c)).header;
  if (h.msg_type != kDmAck && h.msg_type != kDmExecResponse) {
    return unexpected(
        DmError::of(DmErrorKind::Connection,
                    fmt::format("expected ACK/EXEC_RESPONSE for COMMIT got msg_type={}", h.msg_type)));
  }
  if (h.resp_code < 0) {
    return unexpected(
        DmError::of(DmErrorKind::Connection, fmt::format("COMMIT failed with resp_code={}", h.resp_code)));
  }
  return {};
}

DmOutcome<DmResult> dm_execute(DmClient& c, std::string_view statement, bool fetch, std::uint64_t keep_rows) {
  DM_TRY(send_frame(c, kDmPreExecute, 0, {}));
  // This reply must be taken off the connection first, or dm_read_exec_response would take it for
  // the answer to the execute.
  DM_TRY(dm_read_frame(c));
  DM_TRY(send_frame(c, kDmExecute, 0, dm_encode_execute(statement)));
  DmResult result = DM_TRY(dm_read_exec_response(c, fetch, keep_rows));
  // Only updates commit by themselves, and only after their reply is fully handled. If the commit
  // fails, the caller gets that error instead of the count.
  if (!fetch && c.auto_commit) DM_TRY(dm_commit(c));
  return result;
}

namespace {

// The statement goes out up to its zero byte, so one that holds U+0000 would run cut short.
DmOutcome<void> check_statement(const DmClient& c, std::string_view statement) {
  // Tested before anything is sent, so a client still at Started, or already closed, gets an error
  // and no frame goes out.
  if (c.state != DmState::LoggedIn) return unexpected(DmError::not_connected());
  if (statement.find('\0') != std::string_view::npos) {
    return unexpected(query_error("statement contains a NUL byte"));
  }
  return {};
}

}  // namespace

DmOutcome<DmResult> dm_query(DmClient& client, std::string_view statement, std::uint64_t keep_rows) {
  DM_TRY(check_statement(client, statement));
  return dm_execute(client, statement, true, keep_rows);
}

// Runs with fetch off and no rows kept, so auto_commit applies here but not in dm_query.
DmOutcome<std::uint64_t> dm_execute_update(DmClient& client, std::string_view statement) {
  DM_TRY(check_statement(client, statement));
  const DmResult result = DM_TRY(dm_execute(client, statement, false, 0));
  return result.count;
}

DmOutcome<void> dm_client_commit(DmClient& client) {
  DM_TRY(dm_commit(client));
  client.auto_commit = true;
  // Cleared only after the commit has gone out with the old word; later commits and the close then
  // send 0. When the commit fails, auto_commit and the word both stay as they were.
  client.header_word = 0;
  return {};
}

DmOutcome<void> dm_close(DmClient& client) {
  if (client.state != DmState::LoggedIn) return {};
  // After a failed exchange no close reply can be told from the rest of the failed one: the
  // socket just goes, rather than waiting a read's time-out for an answer that may never come.
  if (!client.transport || client.transport->out_of_step) {
    client.state = DmState::Closed;
    return {};
  }
  (void)send_frame(client, kDmClose, client.header_word, {});
  // The reply is read as a courtesy: a failure to send or read changes nothing, and the state
  // becomes Closed either way. The transport itself is released by drop().
  if (auto reply = dm_read_header(client)) (void)dm_skip_payload(client, reply->payload_size());
  client.state = DmState::Closed;
  return {};
}

}  // namespace vn::wire::dameng
