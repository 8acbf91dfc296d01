/*
 * Reads the settings text into an AppConfig and writes one back as JSON. The parser feeds its
 * events to ConfigReader, where scalars and opening containers at the top level or deeper pass
 * through take(), which uses the nesting depth to tell the wanted value from values to skip. A
 * handler that returns false stops the parse, and parse_app_config returns the config only if both
 * parser and reader accept the text.
 */
#include "platform/app_config.h"

#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

namespace vn::platform {
namespace {

// Walks the parse events and keeps only what `config.json` means: the value of the one
// key at the top level (or of the single element of a top-level array).
class ConfigReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar(Kind::null, {}); }
  bool boolean(bool) { return scalar(Kind::other, {}); }
  bool number_integer(number_integer_t) { return scalar(Kind::other, {}); }
  bool number_unsigned(number_unsigned_t) { return scalar(Kind::other, {}); }
  bool number_float(number_float_t, const string_t&) { return scalar(Kind::other, {}); }
  bool string(string_t& s) { return scalar(Kind::string, s); }
  bool binary(binary_t&) { return scalar(Kind::other, {}); }

  bool start_object(std::size_t) {
    if (!open_container(true)) return false;
    return true;
  }
  bool end_object() { return close_container(); }
  bool start_array(std::size_t) { return open_container(false); }
  bool end_array() {
    // Checked before the depth drops, while 1 still means the top-level array: [] and ["a", "b"]
    // fail here with counts 0 and 2.
    if (depth_ == 1 && top_is_array_ && array_elements_ != 1) return fail();
    return close_container();
  }
  bool key(string_t& k) {
    // Keys in nested objects are ignored, so {"a": {"cache_directory": 1}} is valid and leaves the
    // setting unset.
    if (depth_ == 1 && !top_is_array_) {
      value_is_ours_ = k == "cache_directory";
      if (value_is_ours_ && seen_) return fail();  // a repeated key makes the file invalid
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

  bool valid() const { return valid_ && seen_top_; }
  const AppConfig& config() const { return config_; }

 private:
  enum class Kind { null, string, other };

  bool fail() {
    valid_ = false;
    return false;
  }

  // A value that sits where `cache_directory` is read from.
  bool is_ours() const {
    if (depth_ != 1) return false;
    return top_is_array_ || value_is_ours_;
  }

  bool take(Kind kind, const std::string& s) {
    // The count stays exact without a depth check: a container inside a top-level array is refused
    // below, so no deeper value gets here.
    if (top_is_array_) ++array_elements_;
    if (!is_ours()) return true;
    value_is_ours_ = false;
    // Set for null too, so a null followed by a second cache_directory key is still a duplicate.
    seen_ = true;
    if (kind == Kind::other) return fail();
    if (kind == Kind::string) config_.cache_directory = s;
    return true;
  }

  bool scalar(Kind kind, const std::string& s) {
    if (depth_ == 0) return fail();  // the whole file is a bare value
    return take(kind, s);
  }

  bool open_container(bool object) {
    if (depth_ == 0) {
      seen_top_ = true;
      top_is_array_ = !object;
    } else if (depth_ == 1) {
      // Must run before the depth grows, since is_ours() matches only depth 1. A container as the
      // wanted value fails; under another key it is walked and skipped.
      if (!take(Kind::other, {})) return false;
    }
    ++depth_;
    return true;
  }

  bool close_container() {
    --depth_;
    return true;
  }

  AppConfig config_;
  int depth_ = 0;
  bool top_is_array_ = false;
  bool value_is_ours_ = false;
  bool seen_ = false;
  bool seen_top_ = false;
  bool valid_ = true;
  std::size_t array_elements_ = 0;
};

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
  // The parser would skip a byte-order mark; a settings file with one is not plain JSON.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return err("invalid config: byte-order mark");
  ConfigReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true);
  } catch (const std::exception& e) {
    return errf("invalid config: {}", e.what());
  }
  // An empty object passes and gives a config with no directory set.
  if (!ok || !reader.valid()) return err("invalid config");
  return reader.config();
}

Result<std::string> render_app_config(const AppConfig& config) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (config.cache_directory) {
    doc["cache_directory"] = *config.cache_directory;
  } else {
    // take() accepts null and stores nothing, so an unset directory reads back as unset.
    doc["cache_directory"] = nullptr;
  }
  try {
    // dump() throws on a string that is not valid UTF-8, which a directory path may hold.
    return doc.dump(2);
  } catch (const std::exception& e) {
    return err(e.what());
  }
}

}  // namespace vn::platform
