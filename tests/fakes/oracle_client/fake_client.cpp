// The fake Oracle client library. Logon dials the connect string's host and port and reads one
// line: "OK" logs on, any other line is the logon error; a refused port is ORA-12541, an unknown
// host ORA-12545, a peer that closes without a line ORA-12547. Statements are answered from the
// script: {"banner": "...", "version": [19, 3, 0], "statements": {"SQL": {"columns": [{"name":
// "A", "type": 1, "size": 10, "precision": 0, "scale": 0}], "rows": [["x", null]], "binds": ["HR"],
// "type": 1, "count": 3, "error": "ORA-...", "fetch_error": "ORA-...", "stall": true}}}; a stalled
// statement's execute, and the version call under a script's "version_stall": true, wait until
// OCIBreak and then fail with ORA-01013.
// A cell may be {"repeat": "ab", "times": N} for a long value; cells of LONG RAW (24) and BLOB
// (113) columns are written as hexadecimal and handed out as bytes. A value longer than a fixed
// define's room is cut to it with the indicator set to its length and return code 1406, as the
// library does; dynamic defines get their value through the callback, piece by piece. A define
// of type 6 gets a NUMBER cell's value bytes (a length byte first) from its decimal text
// ("-12.5", ".5", "1E+125"); a text that no NUMBER holds fails the fetch with ORA-01722.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;
using sword = int;
using ub4 = std::uint32_t;
using sb4 = std::int32_t;
using ub2 = std::uint16_t;
using sb2 = std::int16_t;
using ub1 = std::uint8_t;

struct Error {
  std::string message;
};
struct Service {
  // Set by OCIBreak on one thread and polled by a stalled call on another, hence atomic. Nothing
  // clears it, so a later stall in the same session ends at once.
  std::atomic<bool> broken{false};
};
struct Column {
  std::string name;
  ub2 type = 1;
  ub2 size = 0;
  sb2 precision = 0;
  std::int8_t scale = 0;
};
using Callback = sb4 (*)(void*, void*, ub4, void**, ub4**, ub1*, void**, ub2**);
// Where one column's value goes: a fixed buffer filled at each fetch, or, when dynamic, a callback
// that supplies a buffer for each piece. The pointers are the caller's and must stay valid until
// the last fetch.
struct Define {
  ub2 type = 0;
  char* buffer = nullptr;
  sb4 size = 0;
  sb2* indicator = nullptr;
  ub2* code = nullptr;
  bool dynamic = false;
  void* ctx = nullptr;
  Callback callback = nullptr;
};
// The addresses of elements of `columns` and `defines` are handed out as handles, so neither
// vector may be resized once prepare has returned.
struct Statement {
  Service* service = nullptr;
  std::string sql;
  json answer;
  std::vector<Column> columns;
  std::vector<Define> defines;
  std::vector<std::string> binds;
  // Rows fetched so far, counted through all repeats of the scripted rows.
  std::size_t next = 0;
  ub2 type = 1;
  ub4 count = 0;
};

// Each note opens the file anew to append to it; the lock keeps lines from concurrent threads
// whole.
std::mutex log_mutex;

void note(const std::string& line) {
  const char* path = std::getenv("VN_FAKE_ORACLE_LOG");
  if (path == nullptr) return;
  std::lock_guard lock(log_mutex);
  std::ofstream(path, std::ios::app) << line << '\n';
}

// The file is read again at each call, so a test may change it between statements. A missing file
// or malformed JSON counts as an empty script, under which every prepare fails as unknown.
json script() {
  const char* path = std::getenv("VN_FAKE_ORACLE_SCRIPT");
  if (path == nullptr) return json::object();
  std::ifstream in(path);
  auto doc = json::parse(in, nullptr, false);
  return doc.is_discarded() ? json::object() : doc;
}

// Keeps the message in the caller's error handle, where OCIErrorGet finds it, and answers
// OCI_ERROR.
sword fail(void* error, std::string message) {
  if (error != nullptr) static_cast<Error*>(error)->message = std::move(message);
  return -1;
}

// "OK", the line the listener sent, or the dial's own failure as the library words it.
std::string dial(const std::string& connect_string) {
  const auto colon = connect_string.rfind(':');
  const auto slash = connect_string.find('/', colon == std::string::npos ? 0 : colon);
  if (colon == std::string::npos || slash == std::string::npos)
    return "ORA-12154: TNS:could not resolve the connect identifier specified";
  const std::string host = connect_string.substr(0, colon);
  const std::string port = connect_string.substr(colon + 1, slash - colon - 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0)
    return "ORA-12545: Connect failed because target host or object does not exist";
  int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  const int rc = ::connect(fd, found->ai_addr, found->ai_addrlen);
  ::freeaddrinfo(found);
  if (rc != 0) {
    ::close(fd);
    return "ORA-12541: TNS:no listener";
  }
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  ::close(fd);
  // A blank line reads the same as a peer that closed without sending anything.
  if (line.empty()) return "ORA-12547: TNS:lost contact";
  return line;
}

// The bytes a scripted cell stands for.
std::string cell_bytes(const json& cell, ub2 type) {
  std::string v;
  if (cell.is_object()) {
    const std::string unit = cell.value("repeat", "");
    for (std::size_t i = 0, n = cell.value("times", std::size_t{1}); i < n; ++i) v += unit;
  } else {
    // A cell that is not a string is taken as its JSON text, so 12.5 becomes "12.5".
    v = cell.is_string() ? cell.get<std::string>() : cell.dump();
  }
  if (type != 24 && type != 113) return v;
  std::string bytes;
  // Two digits make one byte, so "4A4B" gives 0x4A 0x4B; an odd digit at the end is dropped.
  // Repeats were expanded before this, so the unit of a repeated cell is hexadecimal too.
  for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(v.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The value bytes of a NUMBER after a length byte, from decimal text with an optional exponent;
// empty when the text is no number or needs more than 20 base-100 digits.
std::string varnum_bytes(const std::string& text) {
  std::size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++at;
  std::string digits;
  long point = -1;  // digits before the decimal point
  for (; at < text.size() && text[at] != 'E' && text[at] != 'e'; ++at) {
    if (text[at] == '.' && point < 0) {
      point = static_cast<long>(digits.size());
    } else if (text[at] >= '0' && text[at] <= '9') {
      digits.push_back(text[at]);
    } else {
      return {};
    }
  }
  if (digits.empty()) return {};
  if (point < 0) point = static_cast<long>(digits.size());
  // The exponent only moves the decimal point: "1E+125" has one digit and its point goes from 1 to
  // 126.
  if (at < text.size()) point += std::stol(text.substr(at + 1));
  // value = 0.<digits> x 10^point, with no zero at either end of the digits
  const std::size_t lead = digits.find_first_not_of('0');
  // Zero has no digits to encode: it is the single byte 0x80 after a length of 1. The explicit
  // size is that of both bytes.
  if (lead == std::string::npos) return std::string("\x01\x80", 2);
  digits.erase(0, lead);
  point -= static_cast<long>(lead);
  digits.erase(digits.find_last_not_of('0') + 1);
  // Base-100 digits pair up outwards from the decimal point, so an odd point needs a zero in
  // front: ".05" is "5" with point -1 and becomes "05" with point 0. The test is against 0 because
  // a negative odd number leaves -1.
  if (point % 2 != 0) {
    digits.insert(0, 1, '0');
    ++point;
  }
  if (digits.size() % 2 != 0) digits.push_back('0');
  const long exponent = point / 2 - 1;
  const std::size_t n = digits.size() / 2;
  // Within these exponents the first byte runs from 128 to 255 for positive numbers and from 127
  // down to 0 for negative ones, so it fits a byte and the sign can be told from it.
  if (n > 20 || exponent < -65 || exponent > 62) return {};
  std::string out(1, '\0');
  out.push_back(static_cast<char>(negative ? 62 - exponent : 193 + exponent));
  for (std::size_t i = 0; i < n; ++i) {
    // Positive digits are stored plus 1, negative ones as 101 minus the digit, so that the bytes
    // sort as the numbers do. "-12.5" has the digits 12 and 50 and exponent 0: 62, 89, 51, then
    // the closing 102, with a length byte of 4 in front.
    const int d = (digits[2 * i] - '0') * 10 + (digits[2 * i + 1] - '0');
    out.push_back(static_cast<char>(negative ? 101 - d : d + 1));
  }
  // The closing 102 is left out at 20 digits, which keeps the longest value at 21 bytes, or 22
  // with its length byte.
  if (negative && n < 20) out.push_back(static_cast<char>(102));
  out[0] = static_cast<char>(out.size() - 1);
  return out;
}

}  // namespace

extern "C" {

// The environment is only a non-null handle for the caller to pass around; no function here looks
// inside it.
sword OCIEnvNlsCreate(void** env, ub4, void*, void*, void*, void*, std::size_t, void**, ub2, ub2) {
  *env = new int(0);
  return 0;
}

// Only error handles (type 2) are allocated here. Services come from OCILogon2 and statements from
// OCIStmtPrepare2, each with its own call to release it.
sword OCIHandleAlloc(const void*, void** handle, ub4 type, std::size_t, void**) {
  if (type == 2) {
    *handle = new Error;
    return 0;
  }
  return -1;
}

sword OCIHandleFree(void* handle, ub4 type) {
  if (type == 2) delete static_cast<Error*>(handle);
  return 0;
}

// There are no descriptors in this library, so a caller cannot get the locators and dates that the
// LOB and date calls further down would work on.
sword OCIDescriptorAlloc(const void*, void**, ub4, std::size_t, void**) {
  return -1;
}
sword OCIDescriptorFree(void*, ub4) {
  return 0;
}

sword OCIErrorGet(void* handle, ub4, unsigned char*, sb4* code, unsigned char* buffer, ub4 size, ub4) {
  const std::string& m = static_cast<Error*>(handle)->message;
  *code = m.rfind("ORA-", 0) == 0 ? std::atoi(m.c_str() + 4) : 0;
  // The text is cut to leave room for the terminating zero, so `size` must be at least 1. The code
  // above is the number after "ORA-", 12541 for "ORA-12541: TNS:no listener", and 0 for a line
  // without that prefix.
  const std::size_t n = std::min<std::size_t>(m.size(), size - 1);
  std::memcpy(buffer, m.data(), n);
  buffer[n] = 0;
  return 0;
}

// The attempt is noted before its outcome is acted on, so refused logons appear in the log as
// well. The password is neither compared nor logged, and a service is made only after "OK".
sword OCILogon2(void*, void* error, void** service, const unsigned char* user, ub4 user_len,
                const unsigned char*, ub4, const unsigned char* db, ub4 db_len, ub4) {
  const std::string connect(reinterpret_cast<const char*>(db), db_len);
  const std::string answer = dial(connect);
  note("logon " + std::string(reinterpret_cast<const char*>(user), user_len) + " " + connect + " " + answer);
  if (answer != "OK") return fail(error, answer);
  *service = new Service;
  return 0;
}

// Statements keep a plain pointer to the service, so no stalled execute may still be polling it
// when it is deleted.
sword OCILogoff(void* service, void*) {
  note("logoff");
  delete static_cast<Service*>(service);
  return 0;
}

sword OCIServerRelease(void* service, void* error, unsigned char* buffer, ub4 size, ub1, ub4* version) {
  const json s = script();
  if (s.value("version_stall", false)) {
    note("version stalled");
    while (!static_cast<Service*>(service)->broken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fail(error, "ORA-01013: user requested cancel of current operation");
  }
  const std::string banner = s.value("banner", "Oracle Database 19c");
  // The version is packed into one number with the major part in the top byte, so 19, 3, 0 gives
  // 0x13300000. A scripted version needs at least three numbers.
  auto v = s.value("version", json::array({19, 3, 0}));
  *version = (v[0].get<ub4>() << 24) | (v[1].get<ub4>() << 20) | (v[2].get<ub4>() << 12);
  std::snprintf(reinterpret_cast<char*>(buffer), size, "%s", banner.c_str());
  return 0;
}

// Meant to be called while another thread is inside a stalled call. It returns at once; the
// stalled call notices the flag within its 5 ms poll.
sword OCIBreak(void* service, void*) {
  note("break");
  static_cast<Service*>(service)->broken = true;
  return 0;
}

sword OCIStmtPrepare2(void* service, void** statement, void* error, const unsigned char* sql, ub4 sql_len,
                      const unsigned char*, ub4, ub4, ub4) {
  auto* s = new Statement;
  s->service = static_cast<Service*>(service);
  s->sql.assign(reinterpret_cast<const char*>(sql), sql_len);
  const json statements = script().value("statements", json::object());
  // The SQL must equal the script's key to the letter, spaces and case included.
  auto it = statements.find(s->sql);
  if (it == statements.end()) {
    note("prepare-unknown " + s->sql);
    delete s;
    return fail(error, "ORA-00900: invalid SQL statement");
  }
  // The answer is copied, so a script changed after prepare does not affect this statement.
  s->answer = *it;
  // Without a type of its own, a statement with columns is a query (1) and any other an update
  // (2).
  s->type = s->answer.value("type", s->answer.contains("columns") ? 1 : 2);
  for (const auto& c : s->answer.value("columns", json::array())) {
    s->columns.push_back({c.value("name", ""), c.value("type", ub2{1}), c.value("size", ub2{0}),
                          c.value("precision", sb2{0}), static_cast<std::int8_t>(c.value("scale", 0))});
  }
  // One define per column, made now: OCIDefineByPos hands out pointers into this vector, and a
  // fetch uses the same index for both.
  s->defines.resize(s->columns.size());
  *statement = s;
  return 0;
}

// The column and define handles taken from the statement point into it and end with it.
sword OCIStmtRelease(void* statement, void*, const unsigned char*, ub4, ub4) {
  delete static_cast<Statement*>(statement);
  return 0;
}

sword OCIBindByPos(void* statement, void**, void*, ub4 position, void* value, sb4, ub2, void*, ub2*, ub2*,
                   ub4, ub4*, ub4) {
  auto* s = static_cast<Statement*>(statement);
  // Positions count from 1 and may be bound in any order; those skipped stay empty strings. The
  // value is copied here as zero-terminated text, so a change to the caller's buffer before
  // execute is not seen.
  if (s->binds.size() < position) s->binds.resize(position);
  s->binds[position - 1] = static_cast<const char*>(value);
  return 0;
}

sword OCIDefineByPos(void* statement, void** define, void* error, ub4 position, void* value, sb4 size, ub2 type,
                     void* indicator, ub2*, ub2* code, ub4 mode) {
  auto* s = static_cast<Statement*>(statement);
  if (position == 0 || position > s->defines.size())
    return fail(error, "ORA-01007: variable not in select list");
  Define& d = s->defines[position - 1];
  // Replaces the whole entry, so defining a position again drops its callback, and
  // OCIDefineDynamic must follow once more. Bit 0x2 of the mode is OCI_DYNAMIC_FETCH.
  d = {type, static_cast<char*>(value), size, static_cast<sb2*>(indicator), code, (mode & 0x2) != 0};
  // A dynamic define must come without a buffer and a fixed one with a buffer; the two flags being
  // equal means the caller mixed them up.
  if (d.dynamic == (value != nullptr)) return fail(error, "ORA-24338: statement handle not executed");
  if (define != nullptr) *define = &d;
  return 0;
}

sword OCIDefineDynamic(void* define, void* error, void* ctx, void* callback) {
  auto* d = static_cast<Define*>(define);
  if (d == nullptr || !d->dynamic) return fail(error, "ORA-24337: statement handle not prepared");
  d->ctx = ctx;
  d->callback = reinterpret_cast<Callback>(callback);
  return 0;
}

sword OCIStmtExecute(void*, void* statement, void* error, ub4 iters, ub4, const void*, void*, ub4) {
  auto* s = static_cast<Statement*>(statement);
  json binds = s->binds;
  note("execute " + s->sql + " binds=" + binds.dump() + " iters=" + std::to_string(iters));
  // The script's binds are compared as a list, so number, order and text must all match, and an
  // empty list demands that nothing was bound. Without the key, any binds pass. This comes before
  // the stall, so a wrong bind fails at once instead of waiting.
  if (s->answer.contains("binds") && s->answer["binds"] != binds)
    return fail(error, "ORA-01008: not all variables bound");
  if (s->answer.value("stall", false)) {
    note("stalled " + s->sql);
    while (!s->service->broken) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return fail(error, "ORA-01013: user requested cancel of current operation");
  }
  if (s->answer.contains("error")) return fail(error, s->answer["error"].get<std::string>());
  // Read back through OCIAttrGet as the row count.
  s->count = s->answer.value("count", 0u);
  return 0;
}

// Delivers one row for each call, whatever number of rows was asked for: 0 for a full row, 1
// (success with info) when a value was cut, 100 (no data) after the last.
sword OCIStmtFetch2(void* statement, void* error, ub4, ub2, sb4, ub4) {
  auto* s = static_cast<Statement*>(statement);
  const json& rows = s->answer["rows"];
  const std::size_t repeat = s->answer.value("repeat", std::size_t{1});
  // With two rows and a repeat of 3 there are six fetches, the fifth giving row 4 % 2 = 0 again.
  // An empty list stops here, before the remainder would divide by zero. A scripted fetch error
  // comes only after all the rows were delivered.
  if (s->next >= rows.size() * repeat) {
    if (s->answer.contains("fetch_error")) return fail(error, s->answer["fetch_error"].get<std::string>());
    return 100;
  }
  const json& row = rows[s->next % rows.size()];
  ++s->next;
  sword rc = 0;
  for (std::size_t i = 0; i < s->defines.size(); ++i) {
    Define& d = s->defines[i];
    // A row shorter than the column list has nulls for the rest.
    const bool null = i >= row.size() || row[i].is_null();
    const std::string v = null ? std::string() : cell_bytes(row[i], s->columns[i].type);
    if (d.dynamic) {
      std::size_t at = 0, pieces = 0;
      ub4 room = 0;
      // The body runs at least once, so a null or empty value still reaches the callback and gets
      // its indicator. Each call must offer room above zero, or the loop would not advance. With
      // 4096 bytes of room, 10000 bytes go out as 4096, 4096 and 1808.
      do {
        void* buffer = nullptr;
        ub4* length = nullptr;
        ub1 piece = pieces == 0 ? 1 : 2;
        void* indicator = nullptr;
        ub2* code = nullptr;
        // On the way in `length` is the room the callback offers, and after the copy it is the
        // bytes written. -24200 is OCI_CONTINUE, the only answer that lets the fetch go on.
        if (d.callback == nullptr ||
            d.callback(d.ctx, &d, 0, &buffer, &length, &piece, &indicator, &code) != -24200)
          return fail(error, "ORA-24343: user defined callback error");
        ++pieces;
        room = *length;
        const std::size_t n = std::min<std::size_t>(v.size() - at, *length);
        std::memcpy(buffer, v.data() + at, n);
        at += n;
        *length = static_cast<ub4>(n);
        *static_cast<sb2*>(indicator) = null ? -1 : 0;
        *code = 0;
      } while (at < v.size());
      // Only values above 8192 bytes are noted, with the room offered for their last piece, so a
      // test can check how a client sizes its buffers.
      if (v.size() > 8192) note("pieces " + std::to_string(pieces) + " room " + std::to_string(room));
      continue;
    }
    if (null) {
      *d.indicator = -1;
      continue;
    }
    if (d.type == 6) {
      const std::string bytes = varnum_bytes(v);
      // The bytes carry their own length and get no terminating zero, so 22 bytes of room hold any
      // result.
      if (bytes.empty() || bytes.size() > static_cast<std::size_t>(d.size))
        return fail(error, "ORA-01722: invalid number");
      std::memcpy(d.buffer, bytes.data(), bytes.size());
      *d.indicator = 0;
      if (d.code != nullptr) *d.code = 0;
      continue;
    }
    // One byte is kept for the terminating zero, so the size must be at least 1. With a size of 5,
    // "abcdef" arrives as "abcd", with indicator 6 and code 1406. The indicator is capped at
    // 32767, the largest its type holds.
    const std::size_t n = std::min<std::size_t>(v.size(), static_cast<std::size_t>(d.size) - 1);
    std::memcpy(d.buffer, v.data(), n);
    d.buffer[n] = 0;
    *d.indicator = n < v.size() ? static_cast<sb2>(std::min<std::size_t>(v.size(), 32767)) : 0;
    if (d.code != nullptr) *d.code = n < v.size() ? 1406 : 0;
    // One cut value marks the whole row, though the remaining columns are still filled.
    if (n < v.size()) rc = 1;
  }
  return rc;
}

sword OCIAttrGet(const void* handle, ub4 type, void* value, ub4* size, ub4 attribute, void*) {
  // Type 4 is a statement; any other handle is taken for a column from OCIParamGet. Each attribute
  // is written in its own width, so the caller's variable must have that type.
  if (type == 4) {
    const auto* s = static_cast<const Statement*>(handle);
    if (attribute == 18) *static_cast<ub4*>(value) = static_cast<ub4>(s->columns.size());
    if (attribute == 24) *static_cast<ub2*>(value) = s->type;
    if (attribute == 9) *static_cast<ub4*>(value) = s->count;
    return 0;
  }
  const auto* c = static_cast<const Column*>(handle);
  switch (attribute) {
    // The name is not copied: the pointer leads into the statement's column and is valid until the
    // statement is released.
    case 4:
      *static_cast<const char**>(value) = c->name.c_str();
      *size = static_cast<ub4>(c->name.size());
      break;
    case 2:
      *static_cast<ub2*>(value) = c->type;
      break;
    case 1:
      *static_cast<ub2*>(value) = c->size;
      break;
    case 5:
      *static_cast<sb2*>(value) = c->precision;
      break;
    case 6:
      *static_cast<std::int8_t*>(value) = c->scale;
      break;
    default:
      break;
  }
  return 0;
}

sword OCIParamGet(const void* handle, ub4, void* error, void** param, ub4 position) {
  const auto* s = static_cast<const Statement*>(handle);
  // Positions count from 1, so 0 is refused along with those past the last column.
  if (position == 0 || position > s->columns.size())
    return fail(error, "ORA-24334: no descriptor for this position");
  *param = const_cast<Column*>(&s->columns[position - 1]);
  return 0;
}

// The note is the whole effect, which lets a test check from the log that a commit came, and where
// among the executes.
sword OCITransCommit(void*, void*, ub4) {
  note("commit");
  return 0;
}

sword OCITransRollback(void*, void*, ub4) {
  note("rollback");
  return 0;
}

// From here on the calls only fail: they write no output and store no message, so the error handle
// still holds whatever an earlier failure left in it.
sword OCILobGetLength2(void*, void*, void*, std::uint64_t*) {
  return -1;
}
sword OCILobRead2(void*, void*, void*, std::uint64_t*, std::uint64_t*, std::uint64_t, void*, std::uint64_t,
                  ub1, void*, void*, ub2, ub1) {
  return -1;
}
sword OCINumberToText(void*, const void*, const unsigned char*, ub4, const unsigned char*, ub4, ub4*,
                      unsigned char*) {
  return -1;
}
sword OCIDateTimeGetDate(void*, void*, const void*, sb2*, ub1*, ub1*) {
  return -1;
}
sword OCIDateTimeGetTime(void*, void*, void*, ub1*, ub1*, ub1*, ub4*) {
  return -1;
}
sword OCIDateTimeGetTimeZoneOffset(void*, void*, const void*, std::int8_t*, std::int8_t*) {
  return -1;
}

}  // extern "C"
