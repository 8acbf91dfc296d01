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

// The statement with each "?" outside quotes replaced by the next value as a quoted literal,
// escaped for the connection's character set and SQL mode (the library follows the server's
// NO_BACKSLASH_ESCAPES): one request, where a prepared statement takes two and a close.
Result<std::string> with_quoted_values(st_mysql* m, std::string_view sql,
                                       const std::vector<std::string>& values);

// The result of the statement just run (text protocol), every row.
Result<TextResult> read_text_result(Connection& conn, ClientFailure* failure, std::size_t reply_cap);

}  // namespace vn::kinds::mysql
