#pragma once

// What every command handler shares at the boundary: the request, its argument object,
// the reply channel that takes exactly one answer, and the answer forms.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.h"
#include "json/record.h"

namespace vn::app {

struct AppServices;

// The answer to one call: a JSON text on success, or the JSON value of the error.
struct Answer {
  bool ok = false;
  std::string json;
};

// Takes exactly one answer. Answers after the first are dropped; a channel destroyed
// without an answer rejects the call, so a caller is never left waiting.
class ReplyChannel {
 public:
  using Deliver = std::function<void(Answer)>;

  ReplyChannel() = default;
  explicit ReplyChannel(Deliver deliver);
  ReplyChannel(ReplyChannel&& other) noexcept;
  ReplyChannel& operator=(ReplyChannel&& other) noexcept;
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel();

  bool answered() const { return !deliver_; }
  void resolve(std::string json_text);
  void reject(std::string_view error_text);  // sent as a JSON string

 private:
  void send(Answer answer);
  Deliver deliver_;
};

// A key that an object of a request's arguments holds twice, at any depth: the argument it
// stands in (the key itself when the arguments object repeats it) and the key. The generic value
// keeps one member per key, so a repeat is refused before any command reads it.
struct RepeatedKey {
  std::string argument;
  std::string key;
};

// The first repeated key of the arguments object in a request's text, in the order of the text:
// `member` names the request's member that holds the object (any of them when it is given
// twice), or is empty when the text is the object itself. A text that does not read gives none.
std::optional<RepeatedKey> repeated_argument_key(std::string_view text, std::string_view member);

// The argument object of a call, or a raw byte body in its place.
class Arguments {
 public:
  struct Bytes {
    std::string data;
  };

  Arguments() : payload_(nlohmann::json::object()) {}
  explicit Arguments(nlohmann::json object) : payload_(std::move(object)) {}
  explicit Arguments(Bytes bytes) : payload_(std::move(bytes)) {}

  void bind_command(std::string_view command) { command_ = command; }
  // The generic value keeps one member per key: the request's first repeated key, if any.
  void note_repeated_key(std::optional<RepeatedKey> repeated) { repeated_ = std::move(repeated); }
  // Fails with the argument error naming the repeated key, when the request repeated one.
  Result<void> check_unrepeated() const;
  std::string_view command() const { return command_; }

  // A required argument: absent (or the payload is bytes) fails with the argument error.
  template <class T>
  Result<T> required(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return Err{std::move(value).error()};
    if (*value == nullptr) return Err{missing(key)};
    return decode<T>(key, **value);
  }

  // An optional argument: absent and null both read as no value.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    auto value = lookup(key);
    if (!value) return Err{std::move(value).error()};
    if (*value == nullptr || (*value)->is_null()) return std::optional<T>{};
    auto decoded = decode<T>(key, **value);
    if (!decoded) return Err{std::move(decoded).error()};
    return std::optional<T>{std::move(decoded).value()};
  }

  bool is_bytes() const { return std::holds_alternative<Bytes>(payload_); }

 private:
  // The member under key; nullptr when absent; an error for a bytes payload.
  Result<const nlohmann::json*> lookup(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view message) const;

  template <class T>
  Result<T> decode(std::string_view key, const nlohmann::json& value) const {
    auto decoded = json::from_value<T>(value);
    if (!decoded) return Err{invalid(key, decoded.error())};
    return std::move(decoded).value();
  }

  std::variant<nlohmann::json, Bytes> payload_;
  std::string_view command_;
  std::optional<RepeatedKey> repeated_;
};

// One command call as a handler receives it.
struct Invocation {
  std::string_view command;  // the table's own name
  Arguments args;
  AppServices* services = nullptr;
};

// A handler's outcome: the reply as JSON text, or the error text.
using CommandResult = Result<std::string>;

using TaskHandler = asio::awaitable<CommandResult> (*)(Invocation);
using ImmediateHandler = CommandResult (*)(Invocation&);

// The request as the window shell or the headless bridge hands it to the dispatcher.
struct Request {
  std::string name;
  Arguments args;
  ReplyChannel reply;
};

// Reply helpers.
inline std::string null_reply() { return "null"; }
std::string string_reply(std::string_view text);
std::string bool_reply(bool value);

}  // namespace vn::app
