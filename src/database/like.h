#pragma once

// LIKE as the local database runs it, for the statements and for the in-memory copies that
// stand for them: "%" matches any run of characters, "_" one character (a UTF-8 sequence, read
// as SQLite reads one, ill-formed ones included), ASCII letters match in either case and every
// other character only exactly; there is no escape character. Both texts are read to their
// length: a NUL byte is a character like any other, where SQLite's own LIKE ends either text
// at its first NUL.

#include <string_view>

struct sqlite3;

namespace vn::database {

bool like_match(std::string_view pattern, std::string_view text);

// Puts like_match in place of the two-argument LIKE (X LIKE Y) on `db`, with the same limit on
// the pattern's length and the same failure text beyond it. SQLite's result code.
int install_like(sqlite3* db);

}  // namespace vn::database
