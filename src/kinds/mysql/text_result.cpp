#include "kinds/mysql/text_result.h"

#include <mariadb/mysql.h>

#include <optional>

#include "query/statement_deadline.h"
#include "text/hex.h"

namespace vn::kinds::mysql {

std::string text_literal(std::string_view value) {
  return "_utf8mb4 X'" + text::hex_encode_upper(value) + "'";
}

Result<std::string> with_quoted_values(std::string_view sql, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted part, with its doubled and (outside backticks) backslash-escaped quotes.
      std::size_t j = i + 1;
      for (; j < sql.size(); ++j) {
        if (sql[j] == '\\' && c != '`') {
          ++j;
        } else if (sql[j] == c) {
          if (j + 1 < sql.size() && sql[j + 1] == c) {
            ++j;
          } else {
            break;
          }
        }
      }
      out.append(sql.substr(i, j + 1 - i));
      i = j;
    } else if (c == '?') {
      if (next == values.size()) return err("more placeholders than values");
      out += text_literal(values[next++]);
    } else {
      out += c;
    }
  }
  if (next != values.size()) return err("more values than placeholders");
  return out;
}

Result<TextResult> fetch_text(Connection& conn, std::string_view sql, const std::vector<std::string>& params,
                              ClientFailure* failure, std::size_t reply_cap) {
  MYSQL* m = conn.handle();
  auto fail = [&](ClientFailure f) -> Result<TextResult> {
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  if (auto settled = conn.settle(failure); !settled) return Err{std::move(settled).error()};
  std::string with_values;
  if (!params.empty()) {
    auto quoted = with_quoted_values(sql, params);
    if (!quoted) return fail(ClientFailure{quoted.error(), false, false});
    with_values = std::move(*quoted);
    sql = with_values;
  }
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) return fail(conn.failure());
  return read_text_result(conn, failure, reply_cap);
}

Result<TextResult> read_text_result(Connection& conn, ClientFailure* failure, std::size_t reply_cap) {
  MYSQL* m = conn.handle();
  auto fail = [&](ClientFailure f) -> Result<TextResult> {
    if (failure != nullptr) *failure = f;
    return Err{f.text};
  };
  TextResult out;
  query::ReplyBudget budget(reply_cap);
  // Each value held counts its bytes and what keeping it costs (so rows of empty values count too).
  auto held = [&budget](std::size_t bytes) {
    return budget.take(bytes + sizeof(std::optional<std::string>));
  };
  // Past the cap: the rest of the reply is never read, so the connection is of no further use.
  // Its socket is shut first, so that letting the result go does not read the rest.
  auto over_cap = [&] {
    conn.poison();
    conn.shut_down_socket();
    return fail(ClientFailure{budget.over_text(), false, false});
  };
  // Rows are read as they are taken (the library keeps one at a time), so the cap bounds memory.
  MYSQL_RES* res = mysql_use_result(m);
  if (res == nullptr) {
    if (mysql_field_count(m) != 0) return fail(conn.failure());
    return out;
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned i = 0; i < n; ++i)
    out.columns.push_back({std::string(fields[i].name, fields[i].name_length),
                           static_cast<std::uint8_t>(fields[i].type), fields[i].flags});
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& r = out.rows.emplace_back();
    r.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      if (!held(row[i] == nullptr ? 0 : lengths[i])) {
        auto failed = over_cap();
        mysql_free_result(res);
        return failed;
      }
      if (row[i] == nullptr) {
        r.emplace_back();
      } else {
        r.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  // The rows end at the reply's end or at a failure (the connection lost mid-reply).
  if (mysql_errno(m) != 0) {
    auto failed = fail(conn.failure());
    mysql_free_result(res);
    return failed;
  }
  mysql_free_result(res);
  return out;
}

}  // namespace vn::kinds::mysql
