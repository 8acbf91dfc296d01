#pragma once

// One session with an Oracle server through the client library: logon, statements with text
// binds, rows read one at a time with every cell as text, commit, and an interrupt another
// thread may call. Errors carry the library's text ("ORA-nnnnn: ...") or ours ("DPI-nnnn: ...").
// LONG, LONG RAW and LOB values are fetched whole, in pieces of 8,192 bytes; the bytes of a
// LONG RAW or BLOB come out as upper-case hexadecimal, two digits per byte; a NUMBER as plain
// decimal text with all its digits.
// Closing a session rolls back first: the library's logoff would commit what is still open.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "kinds/oracle/client/library.h"

namespace vn::kinds::oracle::client {

struct ColumnInfo {
  std::string name;
  std::uint16_t type = 0;  // the library's data type code
  std::int32_t size = 0;
  std::int32_t precision = 0;
  std::int32_t scale = 0;
};

struct ServerVersion {
  int major = 0;
  int minor = 0;
  int update = 0;
  std::string banner;
};

class Session;

class Statement {
 public:
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Text values at positions 1, 2, ... (kept alive by the statement).
  Result<void> bind_text(std::uint32_t position, std::string value);
  bool is_query() const { return is_query_; }
  // A query is executed without fetching; any other statement once, in no commit mode.
  Result<void> execute();
  Result<std::uint64_t> row_count() const;
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  // The next row: true, false at the end, or the library's error.
  Result<bool> fetch();
  // Cell `i` of the current row as text; none for NULL or a column past the row; an error for
  // a value the library could not hand over whole.
  Result<std::optional<std::string>> cell(std::size_t i) const;

 private:
  friend class Session;
  Statement(const Library* lib, Session* session, void* handle);
  Result<void> describe();

  const Library* lib_;
  Session* session_;
  void* handle_;
  bool is_query_ = false;
  std::deque<std::string> binds_;
  std::vector<ColumnInfo> columns_;
  std::vector<std::vector<char>> buffers_;  // the fixed-size columns' texts, or a NUMBER's bytes
  std::vector<std::int16_t> indicators_;
  std::vector<std::uint16_t> codes_;
  struct LongValue;
  std::vector<std::unique_ptr<LongValue>> longs_;  // set for the columns fetched piece by piece
};

class Session {
 public:
  // The library's message on failure, a network marker added to the connect failures that carry none.
  static Result<std::unique_ptr<Session>> open(const std::string& user, const std::string& password,
                                               const std::string& connect_string);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Result<std::unique_ptr<Statement>> prepare(const std::string& sql);
  Result<ServerVersion> server_version();
  Result<void> commit();
  // Ends the call under way from another thread (the server answers it with an error).
  void interrupt();

  std::string last_error() const;  // the message of the error handle's first record

 private:
  friend class Statement;
  Session(const Library* lib) : lib_(lib) {}
  const Library* lib_;
  void* error_ = nullptr;
  void* break_error_ = nullptr;
  void* service_ = nullptr;
};

// The message with a marker the proxy fallback reads as a network failure, for the connect
// failures the library words without one.
std::string with_network_marker(std::string message);

}  // namespace vn::kinds::oracle::client
