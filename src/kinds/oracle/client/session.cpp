/*
 * Carries one logon to an Oracle server and the statements run on it, with values given back as
 * text. A session is opened, prepares a statement, and the statement is bound, executed and then
 * fetched row by row; executing a query also describes its columns and registers the buffers that
 * each fetch overwrites. Statements borrow the session's service and error handles, so they must
 * be destroyed before it. The error text is read from the shared error handle straight after a
 * failed call, because a later call may replace it.
 */
#include "kinds/oracle/client/session.h"

#include <array>
#include <cstring>

#include <fmt/format.h>

#include "kinds/oracle/client/number.h"

namespace vn::kinds::oracle::client {
namespace {

using namespace oci;

// Success with info counts as success: the call did its work and only left a warning in the error
// handle.
bool ok(sword rc) {
  return rc == kSuccess || rc == kSuccessWithInfo;
}

std::string error_text(const Library* lib, void* error, sword rc) {
  // This status means a handle was not valid, so the error handle is not asked for a text.
  if (rc == -2) return "DPI-1002: invalid handle";
  std::array<text, 3072> buffer{};
  sb4 code = 0;
  if (error == nullptr ||
      lib->error_get(error, 1, nullptr, &code, buffer.data(), buffer.size(), kHandleError) != 0) {
    return fmt::format("DPI-1010: the client library failed with status {}", rc);
  }
  // The library ends its messages with a newline, which would break up texts that embed the
  // message.
  std::string message(reinterpret_cast<const char*>(buffer.data()));
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return message;
}

// Column data types fetched piece by piece: LONG and CLOB/NCLOB as text, LONG RAW and BLOB as bytes.
bool is_long_type(ub2 type) {
  return type == 8 || type == 112 || type == 24 || type == 113;
}
bool is_binary_long(ub2 type) {
  return type == 24 || type == 113;
}

constexpr ub2 kNumberType = 2;
constexpr std::size_t kPiece = 8192;
constexpr ub2 kTruncatedCode = 1406;

std::string upper_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Without the unsigned cast a byte of 0x80 or above could be negative and index outside the
    // digits. The byte 0x1F gives "1F".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return out;
}

}  // namespace

// One value fetched piece by piece: the callback grows `bytes` by a piece before each one.
struct Statement::LongValue {
  std::string bytes;
  std::size_t used = 0;  // bytes of the pieces before the current one
  ub4 piece_length = 0;  // room of the current piece, then what the library wrote into it
  sb2 indicator = -1;
  ub2 code = 0;
  bool started = false;
  bool binary = false;

  // Runs before each fetch. With the indicator back at -1, a value for which the library asks no
  // piece reads as null instead of repeating the previous row's.
  void reset() {
    bytes.clear();
    used = 0;
    piece_length = 0;
    indicator = -1;
    code = 0;
    started = false;
  }
  // Cuts off the unused room of the last piece, whose length only the library knows once the fetch
  // has returned.
  void finish() {
    if (started) bytes.resize(used + piece_length);
  }
  static sb4 next_piece(void* ctx, void*, ub4, void** buffer, ub4** length, ub1*, void** indicator,
                        ub2** code) {
    auto* v = static_cast<LongValue*>(ctx);
    // By now piece_length holds what the library wrote into the previous piece, so it is added
    // only when there was one. For 10000 bytes, the first call offers 8192 at offset 0, the second
    // sets used to 8192 and offers 8192 more, the library writes 1808, and finish() cuts the
    // string to 10000.
    if (v->started) v->used += v->piece_length;
    v->started = true;
    // The resize may move the string, so the buffer address is taken after it and handed out anew
    // for each piece.
    v->bytes.resize(v->used + kPiece);
    v->piece_length = static_cast<ub4>(kPiece);
    *buffer = v->bytes.data() + v->used;
    *length = &v->piece_length;
    *indicator = &v->indicator;
    *code = &v->code;
    return kContinue;
  }
};

// Adds a plain network phrase in parentheses after the library's own text, which stays whole. The
// first code found in table order decides, and a message with none of them comes back unchanged.
std::string with_network_marker(std::string message) {
  struct Marker {
    const char* code;
    const char* marker;
  };
  static constexpr Marker kMarkers[] = {
      {"ORA-12541", "connection refused (os error 111)"},
      {"ORA-12545", "name or service not known"},
      {"ORA-12170", "timed out (os error 110)"},
      {"ORA-12543", "host unreachable (os error 113)"},
      {"ORA-12547", "connection reset"},
      {"ORA-03113", "connection reset"},
      {"ORA-03114", "connection reset"},
      {"ORA-03135", "connection reset"},
  };
  for (const auto& m : kMarkers) {
    if (message.find(m.code) != std::string::npos) return fmt::format("{} ({})", message, m.marker);
  }
  return message;
}

Result<std::unique_ptr<Session>> Session::open(const std::string& user, const std::string& password,
                                               const std::string& connect_string) {
  const Library* lib = VN_TRY(oracle_library());
  // From here the session owns whatever has been allocated, so each early return below frees it
  // through the destructor.
  std::unique_ptr<Session> s(new Session(lib));
  // Two error handles are made because interrupt() may run while another call is still writing to
  // the first one.
  if (!ok(lib->handle_alloc(lib->env, &s->error_, kHandleError, 0, nullptr)) ||
      !ok(lib->handle_alloc(lib->env, &s->break_error_, kHandleError, 0, nullptr))) {
    return err("DPI-1001: out of memory");
  }
  const sword rc =
      lib->logon2(lib->env, s->error_, &s->service_, reinterpret_cast<const text*>(user.data()),
                  static_cast<ub4>(user.size()), reinterpret_cast<const text*>(password.data()),
                  static_cast<ub4>(password.size()), reinterpret_cast<const text*>(connect_string.data()),
                  static_cast<ub4>(connect_string.size()), kDefault);
  if (!ok(rc)) {
    // Cleared so that the destructor does not roll back or log off a session that was not
    // established.
    s->service_ = nullptr;
    return err(with_network_marker(error_text(lib, s->error_, rc)));
  }
  return s;
}

// Rolls back before logging off, so that work not committed is dropped rather than left to the
// logoff. The error handles go last because both calls still use one of them.
Session::~Session() {
  if (service_ != nullptr) {
    (void)lib_->trans_rollback(service_, error_, kDefault);
    (void)lib_->logoff(service_, error_);
  }
  if (break_error_ != nullptr) (void)lib_->handle_free(break_error_, kHandleError);
  if (error_ != nullptr) (void)lib_->handle_free(error_, kHandleError);
}

// The status passed is a general failure, which makes error_text read the handle rather than take
// the invalid handle path.
std::string Session::last_error() const {
  return error_text(lib_, error_, -1);
}

// Meant to be called while another thread is inside a library call on this session; that call then
// returns with an error. It reports through break_error_ to leave the other thread's error handle
// alone.
void Session::interrupt() {
  if (service_ != nullptr) (void)lib_->break_call(service_, break_error_);
}

// Preparing does not send the statement to the server, so a mistake in the SQL normally shows up
// at execute().
Result<std::unique_ptr<Statement>> Session::prepare(const std::string& sql) {
  void* handle = nullptr;
  const sword rc = lib_->stmt_prepare2(service_, &handle, error_, reinterpret_cast<const text*>(sql.data()),
                                       static_cast<ub4>(sql.size()), nullptr, 0, kNativeSyntax, kDefault);
  if (!ok(rc)) return err(error_text(lib_, error_, rc));
  std::unique_ptr<Statement> stmt(new Statement(lib_, this, handle));
  ub2 type = 0;
  // The statement type decides how execute() runs it and whether there are columns to describe.
  if (ok(lib_->attr_get(handle, kHandleStatement, &type, nullptr, kAttrStatementType, error_))) {
    stmt->is_query_ = type == kStatementSelect;
  }
  return stmt;
}

Result<ServerVersion> Session::server_version() {
  std::array<text, 512> banner{};
  ub4 version = 0;
  const sword rc = lib_->server_release(service_, error_, banner.data(), banner.size(),
                                        static_cast<ub1>(kHandleService), &version);
  if (!ok(rc)) return err(error_text(lib_, error_, rc));
  ServerVersion v;
  v.major = static_cast<int>((version >> 24) & 0xFF);
  v.minor = static_cast<int>((version >> 20) & 0x0F);
  v.update = static_cast<int>((version >> 12) & 0x0F);
  v.banner = reinterpret_cast<const char*>(banner.data());
  return v;
}

// Executing does not commit by itself, so changes last only if this is called before the session
// is closed.
Result<void> Session::commit() {
  const sword rc = lib_->trans_commit(service_, error_, kDefault);
  if (!ok(rc)) return err(error_text(lib_, error_, rc));
  return {};
}

Statement::Statement(const Library* lib, Session* session, void* handle)
    : lib_(lib), session_(session), handle_(handle) {}

// Needs the session's error handle, so the session must still be alive here.
Statement::~Statement() {
  (void)lib_->stmt_release(handle_, session_->error_, nullptr, 0, kDefault);
}

Result<void> Statement::bind_text(std::uint32_t position, std::string value) {
  // The library keeps the address and reads the value at execute, so the text is stored in the
  // statement and must not move or change until then.
  std::string& kept = binds_.emplace_back(std::move(value));
  void* bind = nullptr;
  const sword rc = lib_->bind_by_pos(handle_, &bind, session_->error_, position, kept.data(),
                                     static_cast<sb4>(kept.size() + 1), kTypeString, nullptr, nullptr,
                                     nullptr, 0, nullptr, kDefault);
  if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  return {};
}

// A query runs with 0 iterations, because its output buffers are not registered until describe()
// has seen the columns; rows then come from fetch(). Other statements run once.
Result<void> Statement::execute() {
  const sword rc = lib_->stmt_execute(session_->service_, handle_, session_->error_, is_query_ ? 0 : 1, 0,
                                      nullptr, nullptr, kDefault);
  if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  if (is_query_) return describe();
  return {};
}

Result<void> Statement::describe() {
  ub4 count = 0;
  sword rc = lib_->attr_get(handle_, kHandleStatement, &count, nullptr, kAttrParamCount, session_->error_);
  if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  // All the arrays get their full size before the loop, since the library is given addresses
  // inside them and a later resize would leave those dangling.
  columns_.resize(count);
  buffers_.resize(count);
  // An indicator of -1 means null, so a cell read before the first fetch is null.
  indicators_.assign(count, -1);
  codes_.assign(count, 0);
  longs_.resize(count);
  for (ub4 i = 0; i < count; ++i) {
    void* param = nullptr;
    // Columns are numbered from 1 in the library and from 0 in the arrays here.
    rc = lib_->param_get(handle_, kHandleStatement, session_->error_, &param, i + 1);
    if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
    ColumnInfo& c = columns_[i];
    text* name = nullptr;
    ub4 name_len = 0;
    ub2 type = 0, size = 0;
    sb2 precision = 0;
    std::int8_t scale = 0;
    (void)lib_->attr_get(param, kDescriptorParam, &name, &name_len, kAttrName, session_->error_);
    (void)lib_->attr_get(param, kDescriptorParam, &type, nullptr, kAttrDataType, session_->error_);
    (void)lib_->attr_get(param, kDescriptorParam, &size, nullptr, kAttrDataSize, session_->error_);
    (void)lib_->attr_get(param, kDescriptorParam, &precision, nullptr, kAttrPrecision, session_->error_);
    (void)lib_->attr_get(param, kDescriptorParam, &scale, nullptr, kAttrScale, session_->error_);
    (void)lib_->descriptor_free(param, kDescriptorParam);
    if (name != nullptr) c.name.assign(reinterpret_cast<const char*>(name), name_len);
    c.type = type;
    c.size = size;
    c.precision = precision;
    c.scale = scale;
    void* define = nullptr;
    if (is_long_type(type)) {
      // The value is held by pointer because the library keeps its address as the callback's
      // context for all later fetches.
      auto& v = longs_[i] = std::make_unique<LongValue>();
      v->binary = is_binary_long(type);
      // No buffer is given here; the dynamic mode makes the library ask next_piece for room, so
      // the size passed is only an upper limit.
      rc =
          lib_->define_by_pos(handle_, &define, session_->error_, i + 1, nullptr, kMaxSize,
                              v->binary ? kTypeBinary : kTypeChars, nullptr, nullptr, nullptr, kDynamicFetch);
      if (ok(rc)) rc = lib_->define_dynamic(define, session_->error_, v.get(), &LongValue::next_piece);
      if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
      continue;
    }
    // A NUMBER as its own bytes, written out here so that no digit is lost to the library's
    // text form; every other cell as zero-terminated text, RAW in hexadecimal.
    const bool number = type == kNumberType;
    // Four bytes for each described unit hold any UTF-8 character, and also RAW, which takes two
    // hexadecimal digits a byte; one more is for the zero. A size of 100 gives 401. The floor of
    // 64 gives 257 to columns whose described size is smaller than their text, such as dates.
    const std::size_t room = number ? kVarnumSize : std::max<std::size_t>(size, 64) * 4 + 1;
    buffers_[i].assign(room, '\0');
    rc = lib_->define_by_pos(handle_, &define, session_->error_, i + 1, buffers_[i].data(),
                             static_cast<sb4>(room), number ? kTypeVarnum : kTypeString, &indicators_[i],
                             nullptr, &codes_[i], kDefault);
    if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  }
  return {};
}

// For a query this is the number of rows fetched so far, for a data change the number of rows it
// affected.
Result<std::uint64_t> Statement::row_count() const {
  ub4 count = 0;
  const sword rc =
      lib_->attr_get(handle_, kHandleStatement, &count, nullptr, kAttrRowCount, session_->error_);
  if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  return std::uint64_t{count};
}

// Fetches one row into the registered buffers, overwriting the previous one, so cells must be read
// before the next call. False means the rows have run out.
Result<bool> Statement::fetch() {
  for (auto& v : longs_) {
    if (v) v->reset();
  }
  const sword rc = lib_->stmt_fetch2(handle_, session_->error_, 1, kFetchNext, 0, kDefault);
  if (rc == kNoData) return false;
  if (!ok(rc)) return err(error_text(lib_, session_->error_, rc));
  for (auto& v : longs_) {
    if (v) v->finish();
  }
  return true;
}

// Copies the value out of the current row. An index past the last column reads as null, the same
// as a null cell.
Result<std::optional<std::string>> Statement::cell(std::size_t i) const {
  if (i >= columns_.size()) return std::optional<std::string>();
  const LongValue* v = longs_[i].get();
  const sb2 indicator = v != nullptr ? v->indicator : indicators_[i];
  const ub2 code = v != nullptr ? v->code : codes_[i];
  // Null is tested first because the buffer is not meaningful for it. Any other nonzero indicator,
  // or the truncation code, means that only part of the value arrived, and an error is returned
  // instead of a shortened text.
  if (indicator == -1) return std::optional<std::string>();
  if (indicator != 0 || code == kTruncatedCode) {
    return err(
        "DPI-1081: the value did not fit the room its column was described with and was not read whole");
  }
  if (v == nullptr) {
    if (columns_[i].type != kNumberType) return std::optional<std::string>(std::string(buffers_[i].data()));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffers_[i].data());
    // The whole buffer is passed; the length byte at its start tells how much of it belongs to the
    // number.
    auto text = varnum_to_decimal(std::span(bytes, buffers_[i].size()));
    if (!text) return err("DPI-1044: the NUMBER value's bytes are not a finite number");
    return text;
  }
  return std::optional<std::string>(v->binary ? upper_hex(v->bytes) : v->bytes);
}

}  // namespace vn::kinds::oracle::client
