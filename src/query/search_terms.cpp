#include "query/search_terms.h"

#include "query/splits.h"

namespace vn::query {

std::string escape_query_string_chars(std::string_view word) {
  constexpr std::string_view kOperators = "+-&|!(){}[]^~:\\/";
  std::string out;
  out.reserve(word.size());
  // Every operator is ASCII, so a byte of a longer UTF-8 sequence (or of an invalid one) is
  // never taken for one.
  for (char c : word) {
    if (kOperators.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::vector<std::string> wildcard_search_terms(std::string_view text) {
  const auto words = split_words(text);
  std::vector<std::string> terms;
  terms.reserve(words.size());
  for (std::string_view word : words) {
    // Built by appending: prepending to a temporary trips g++ 12's -Wrestrict at -O3.
    std::string term = "*";
    term += escape_query_string_chars(word);
    term += '*';
    terms.push_back(std::move(term));
  }
  return terms;
}

}  // namespace vn::query
