#pragma once

// The headless face of the application: the same start-up, dispatcher and events behind a
// JSON-lines pipe. This is how tests, benchmarks and scripts drive the system.
//
//   in:  {"id": 7, "cmd": "get_data_sources", "args": {...}}   (args may be omitted)
//        {"id": 8, "cmd": "...", "raw": "..."}                 (a raw byte body instead of args)
//   out: {"id": 7, "ok": <reply JSON>} | {"id": 7, "err": <error JSON value>}
//        {"event": "sync-progress", "payload": <payload JSON>}

#include <cstdio>
#include <functional>
#include <istream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/events.h"
#include "app/services.h"

namespace vn::app {

// Writes whole lines to one output, one writer at a time.
class LineWriter {
 public:
  explicit LineWriter(std::function<void(std::string_view)> out) : out_(std::move(out)) {}
  void write_line(std::string line);

 private:
  std::mutex mutex_;
  std::function<void(std::string_view)> out_;
};

class LineEventEmitter : public EventEmitter {
 public:
  explicit LineEventEmitter(LineWriter& writer) : writer_(writer) {}
  void emit(std::string_view event, std::string payload_json) override;

 private:
  LineWriter& writer_;
};

// Handles one input line: parses it, dispatches the call; the answer line is written
// to `writer` when the command answers (possibly later, from another thread).
// `on_answer` runs after the answer line is written.
void handle_line(std::string_view line, AppServices& services, LineWriter& writer,
                 const std::function<void()>& on_answer);

// `serve --stdio`: reads lines until end of input, then waits for every call in flight.
int serve_stdio(AppServices& services, std::istream& in, LineWriter& writer);

// `invoke CMD [ARGS_JSON]`: prints the reply JSON (exit 0) or the error JSON value (exit 1).
int invoke_once(AppServices& services, std::string_view command, std::string_view args_json, std::FILE* out);

}  // namespace vn::app
