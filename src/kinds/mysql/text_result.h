#pragma once

// Text-protocol statements of the program's own: the values put into a statement's text, and the
// rows of its result. For the client's own parts.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kinds/mysql/client.h"

namespace vn::kinds::mysql {

// A text value of the program's own as a literal that every SQL mode reads alike: "_utf8mb4 X'"
// then two hexadecimal digits a byte, then "'". A quoted literal would depend on whether the
// session takes backslashes as escapes, which the session can change after the login
// (init_connect) without the client knowing.
std::string text_literal(std::string_view value);

// The statement with each "?" outside quotes replaced by the next value as a text_literal: one
// request, where a prepared statement takes two and a close.
Result<std::string> with_quoted_values(std::string_view sql, const std::vector<std::string>& values);

// The result of the statement just run (text protocol), every row.
Result<TextResult> read_text_result(Connection& conn, ClientFailure* failure, std::size_t reply_cap);

}  // namespace vn::kinds::mysql
