#include "app/command.h"
#include "app/dispatcher.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/unexpected.h"

#include "json/writer.h"

namespace vn::app {
namespace {

// The keys the object at the reader's cursor holds more than once.
Result<std::vector<std::string>> repeated_in_object(json::Reader& r) {
  VN_TRY(r.open(false, true, "a map"));
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> repeated;
  bool first = true;
  std::string key;
  while (VN_TRY(r.next_key(first, key))) {
    if (!seen.insert(key).second && std::find(repeated.begin(), repeated.end(), key) == repeated.end())
      repeated.push_back(key);
    VN_TRY(r.object_colon());
    VN_TRY(r.skip_value());
  }
  r.leave();
  VN_TRY(r.end_map());
  return repeated;
}

// The first key that an object of the value at the reader's cursor holds twice, at any depth, in
// the order of the text; `argument` names the member of the outermost object it stands in. One
// level a loop step, with a stack of the open objects and arrays, as the reader never recurses.
Result<std::optional<RepeatedKey>> first_repeat_in_value(json::Reader& r) {
  struct Level {
    bool object = false;
    bool first = true;
    std::set<std::string, std::less<>> keys;
  };
  std::vector<Level> open;
  std::string argument;
  // Opens the value at the cursor when it is an object or an array, else skips it.
  auto enter = [&]() -> Result<void> {
    const int c = r.peek_nonws();
    if (c != '{' && c != '[') return r.skip_value();
    VN_TRY(r.open(true, true, "a value"));
    open.push_back(Level{c == '{'});
    return ok();
  };
  VN_TRY(enter());
  std::string key;
  while (!open.empty()) {
    Level& level = open.back();
    if (level.object) {
      if (!VN_TRY(r.next_key(level.first, key))) {
        r.leave();
        VN_TRY(r.end_map());
        open.pop_back();
        continue;
      }
      if (open.size() == 1) argument = key;
      if (!level.keys.insert(key).second) return std::optional<RepeatedKey>(RepeatedKey{argument, key});
      VN_TRY(r.object_colon());
    } else if (!VN_TRY(r.next_element(level.first))) {
      r.leave();
      VN_TRY(r.end_seq());
      open.pop_back();
      continue;
    }
    VN_TRY(enter());
  }
  return std::optional<RepeatedKey>{};
}

Result<std::optional<RepeatedKey>> scan_request(std::string_view text, std::string_view member) {
  json::Reader r(text);
  if (r.peek_nonws() != '{') return std::optional<RepeatedKey>{};
  if (member.empty()) return first_repeat_in_value(r);
  std::optional<RepeatedKey> out;
  VN_TRY(r.open(false, true, "a map"));
  bool first = true;
  std::string key;
  while (VN_TRY(r.next_key(first, key))) {
    VN_TRY(r.object_colon());
    if (key != member) {
      VN_TRY(r.skip_value());
      continue;
    }
    // A repeat ends the scan where it stands; the value of a member given twice is refused by
    // the envelope's own check.
    out = VN_TRY(first_repeat_in_value(r));
    if (out) return out;
  }
  return out;
}

}  // namespace

std::optional<std::string> repeated_request_member(std::string_view text) {
  json::Reader r(text);
  if (r.peek_nonws() != '{') return std::nullopt;
  auto repeated = repeated_in_object(r);
  if (!repeated) return std::nullopt;
  for (std::string& key : *repeated) {
    if (key == "id" || key == "cmd" || key == "args" || key == "raw") return std::move(key);
  }
  return std::nullopt;
}

std::optional<RepeatedKey> repeated_argument_key(std::string_view text, std::string_view member) {
  auto found = scan_request(text, member);
  return found ? std::move(*found) : std::nullopt;
}

ReplyChannel::ReplyChannel(Deliver deliver) : deliver_(std::move(deliver)) {}

ReplyChannel::ReplyChannel(ReplyChannel&& other) noexcept : deliver_(std::move(other.deliver_)) {
  other.deliver_ = nullptr;
}

ReplyChannel& ReplyChannel::operator=(ReplyChannel&& other) noexcept {
  if (this != &other) {
    if (deliver_) reject("command ended without an answer");
    deliver_ = std::move(other.deliver_);
    other.deliver_ = nullptr;
  }
  return *this;
}

ReplyChannel::~ReplyChannel() {
  if (deliver_) reject("command ended without an answer");
}

void ReplyChannel::resolve(std::string json_text) { send(Answer{true, std::move(json_text)}); }

void ReplyChannel::reject(std::string_view error_text) { send(Answer{false, string_reply(error_text)}); }

void ReplyChannel::send(Answer answer) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(answer));
}

Result<const nlohmann::json*> Arguments::lookup(std::string_view key) const {
  if (std::holds_alternative<Bytes>(payload_)) {
    return Err{invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                        command_, key))};
  }
  const auto& object = std::get<nlohmann::json>(payload_);
  if (!object.is_object()) return static_cast<const nlohmann::json*>(nullptr);
  auto it = object.find(key);
  if (it == object.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*it;
}

Result<void> Arguments::check_unrepeated() const {
  if (repeated_) return Err{invalid(repeated_->argument, json::duplicate_field(repeated_->key))};
  return ok();
}

std::string Arguments::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

std::string Arguments::invalid(std::string_view key, std::string_view message) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
}

std::string string_reply(std::string_view text) {
  json::Writer w;
  w.write_string(text);
  return std::move(w).take();
}

std::string bool_reply(bool value) { return value ? "true" : "false"; }

}  // namespace vn::app
