#pragma once

// The words of an Elasticsearch document search, as query-string terms.

#include <string>
#include <string_view>
#include <vector>

namespace vn::query {

// The word with a backslash before each of + - & | ! ( ) { } [ ] ^ ~ : \ /.
std::string escape_query_string_chars(std::string_view word);

// The words of the text (split at Unicode white space), each escaped and wrapped as "*word*";
// a text of only white space gives no terms.
std::vector<std::string> wildcard_search_terms(std::string_view text);

}  // namespace vn::query
