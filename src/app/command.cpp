#include "app/command.h"

#include <fmt/format.h>

#include "json/writer.h"

namespace vn::app {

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
