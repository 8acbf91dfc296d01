#include "app/headless.h"

#include <condition_variable>
#include <future>
#include <memory>

#include "app/dispatcher.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/writer.h"

namespace vn::app {
namespace {

// Longest line the bridge accepts; a longer one is answered with an error, not buffered.
constexpr std::size_t kMaxLineBytes = 256 * 1024 * 1024;

std::string answer_line(const std::string& id_json, const Answer& answer) {
  std::string line;
  line.reserve(id_json.size() + answer.json.size() + 16);
  line += "{\"id\":";
  line += id_json;
  line += answer.ok ? ",\"ok\":" : ",\"err\":";
  line += answer.json;
  line += '}';
  return line;
}

struct ParsedLine {
  std::string cmd;
  Arguments args;
};

// `id_json` is filled as soon as the id is read, so a line that fails later is still answered
// under its own id.
Result<ParsedLine> parse_request_line(std::string_view line, std::string& id_json) {
  auto value = json::parse(line);
  if (!value) return errf("invalid request: {}", value.error());
  if (!value->is_object()) return err("invalid request: expected a JSON object");
  ParsedLine parsed;
  if (auto it = value->find("id"); it != value->end()) {
    id_json = json::to_text(*it);
  }
  auto cmd = value->find("cmd");
  if (cmd == value->end() || !cmd->is_string()) return err("invalid request: `cmd` must be a string");
  parsed.cmd = cmd->get<std::string>();
  auto raw = value->find("raw");
  auto args = value->find("args");
  if (raw != value->end()) {
    if (!raw->is_string()) return err("invalid request: `raw` must be a string");
    parsed.args = Arguments(Arguments::Bytes{raw->get<std::string>()});
  } else if (args != value->end() && !args->is_null()) {
    parsed.args = Arguments(std::move(*args));
  }
  return parsed;
}

}  // namespace

void LineWriter::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mutex_);
  out_(line);
}

void LineEventEmitter::emit(std::string_view event, std::string payload_json) {
  std::string line = "{\"event\":";
  line += json::to_text(nlohmann::json(std::string(event)));
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  writer_.write_line(std::move(line));
}

void handle_line(std::string_view line, AppServices& services, LineWriter& writer,
                 const std::function<void()>& on_answer) {
  std::string id_json = "null";
  auto parsed = parse_request_line(line, id_json);
  if (!parsed) {
    writer.write_line(answer_line(id_json, Answer{false, string_reply(parsed.error())}));
    if (on_answer) on_answer();
    return;
  }
  Request request{std::move(parsed->cmd), std::move(parsed->args),
                  ReplyChannel([&writer, id = std::move(id_json), on_answer](Answer answer) {
                    writer.write_line(answer_line(id, answer));
                    if (on_answer) on_answer();
                  })};
  deliver_call(std::move(request), services);
}

int serve_stdio(AppServices& services, std::istream& in, LineWriter& writer) {
  std::mutex mutex;
  std::condition_variable all_answered;
  std::size_t in_flight = 0;
  auto on_answer = [&] {
    std::lock_guard lock(mutex);
    if (--in_flight == 0) all_answered.notify_all();
  };

  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLineBytes) {
      writer.write_line(answer_line("null", Answer{false, string_reply("invalid request: line too long")}));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    {
      std::lock_guard lock(mutex);
      ++in_flight;
    }
    handle_line(line, services, writer, on_answer);
  }
  std::unique_lock lock(mutex);
  all_answered.wait(lock, [&] { return in_flight == 0; });
  return 0;
}

int invoke_once(AppServices& services, std::string_view command, std::string_view args_json, std::FILE* out) {
  Arguments args;
  if (!args_json.empty()) {
    auto value = json::parse(args_json);
    if (!value) {
      auto text = string_reply(fmt::format("invalid arguments: {}", value.error()));
      std::fprintf(out, "%s\n", text.c_str());
      return 1;
    }
    if (!value->is_null()) args = Arguments(std::move(*value));
  }
  std::promise<Answer> promise;
  auto future = promise.get_future();
  Request request{std::string(command), std::move(args),
                  ReplyChannel([&promise](Answer answer) { promise.set_value(std::move(answer)); })};
  deliver_call(std::move(request), services);
  Answer answer = future.get();
  std::fprintf(out, "%s\n", answer.json.c_str());
  std::fflush(out);
  return answer.ok ? 0 : 1;
}

}  // namespace vn::app
