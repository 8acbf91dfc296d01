#include "app/command.h"
#include "app/dispatcher.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "json/reader.h"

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

// The arguments object at the reader's cursor; an argument given twice counts by its last value.
Result<RepeatedKeys> repeated_in_arguments(json::Reader& r) {
  RepeatedKeys out;
  VN_TRY(r.open(false, true, "a map"));
  bool first = true;
  std::string key;
  while (VN_TRY(r.next_key(first, key))) {
    VN_TRY(r.object_colon());
    out.erase(key);
    if (r.peek_nonws() != '{') {
      VN_TRY(r.skip_value());
      continue;
    }
    auto repeated = VN_TRY(repeated_in_object(r));
    if (!repeated.empty()) out.emplace(key, std::move(repeated));
  }
  r.leave();
  VN_TRY(r.end_map());
  return out;
}

Result<RepeatedKeys> scan_request(std::string_view text, std::string_view member) {
  json::Reader r(text);
  if (r.peek_nonws() != '{') return RepeatedKeys{};
  if (member.empty()) return repeated_in_arguments(r);
  RepeatedKeys out;
  VN_TRY(r.open(false, true, "a map"));
  bool first = true;
  std::string key;
  while (VN_TRY(r.next_key(first, key))) {
    VN_TRY(r.object_colon());
    if (key != member) {
      VN_TRY(r.skip_value());
      continue;
    }
    if (r.peek_nonws() != '{') {
      out.clear();
      VN_TRY(r.skip_value());
      continue;
    }
    out = VN_TRY(repeated_in_arguments(r));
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

RepeatedKeys repeated_argument_keys(std::string_view text, std::string_view member) {
  auto found = scan_request(text, member);
  return found ? std::move(*found) : RepeatedKeys{};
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
