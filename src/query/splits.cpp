/*
 * Cuts version strings, host addresses and free text into pieces without copying, so the text
 * passed in must outlive the returned views.
 */
#include "query/splits.h"

#include "text/utf8.h"

namespace vn::query {

std::vector<std::string_view> split_version_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    // For "8." this sets start to 2, the size of the text; substr accepts that position and yields
    // the empty last piece.
    start = dot + 1;
  }
}

std::vector<std::string_view> split_host_port(std::string_view text) {
  // Searching from the right keeps earlier colons in the second piece. Callers must check the
  // number of pieces, as a text without a colon gives just one.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return {text};
  return {text.substr(colon + 1), text.substr(0, colon)};
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  while (pos < text.size()) {
    // next_char moves pos past the character, so its first byte is remembered here: a word ends
    // before the white space, however many bytes that takes.
    const std::size_t at = pos;
    const char32_t c = text::next_char(text, pos);
    // An ill-formed sequence decodes as U+FFFD, which is not white space.
    if (text::is_whitespace(c)) {
      if (word_start != std::string_view::npos) words.push_back(text.substr(word_start, at - word_start));
      word_start = std::string_view::npos;
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  // A word that runs to the end of the text meets no white space to close it.
  if (word_start != std::string_view::npos) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace vn::query
