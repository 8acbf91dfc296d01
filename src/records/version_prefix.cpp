#include "records/version_prefix.h"

namespace vn::records {

namespace {

// Every character of the class is ASCII, so any byte of a longer UTF-8 sequence ends the run.
template <class Keep>
std::string leading_run(std::string_view text, Keep keep) {
  std::size_t n = 0;
  while (n < text.size() && keep(text[n])) ++n;
  return std::string(text.substr(0, n));
}

}  // namespace

std::string take_version_prefix(std::string_view text) {
  return leading_run(text, [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

std::string take_version_digits(std::string_view text) {
  return leading_run(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace vn::records
