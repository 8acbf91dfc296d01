#pragma once

// The headless face of the application: the same start-up, dispatcher and events behind a
// JSON-lines pipe. This is how tests, benchmarks and scripts drive the system.
//
//   in:  {"id": 7, "cmd": "get_data_sources", "args": {...}}   (args may be omitted)
//        {"id": 8, "cmd": "...", "raw": "..."}                 (a raw byte body instead of args)
//   out: {"id": 7, "ok": <reply JSON>} | {"id": 7, "err": <error JSON value>}
//        {"event": "sync-progress", "payload": <payload JSON>}
//
// The id of an answer is the request's id text, byte for byte; a line that is not valid JSON is
// still answered under its id when the id can be read before the fault, else under null.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "app/events.h"
#include "app/services.h"

namespace vn::app {

// Lets a write on a closed pipe or socket fail with EPIPE instead of ending the process.
// Called once at process start.
void ignore_broken_pipe_signal();

// The bridge's output: whole lines behind a bounded queue, written by one writer thread (a
// thread that answers writes its line at once when the output is a pipe with room and nobody
// else is writing, without waiting). Nothing that queues a line ever waits on the output:
// - `write_line` (answers, command events) never blocks and never drops;
// - `write_droppable` (log events) never blocks and drops the line when the queue is full,
//   counting it; once there is room again a log event says how many were dropped;
// - the reader of requests calls `wait_for_room` before taking the next request, so a slow
//   reader of the output slows the input down instead of growing the queue.
// A failed write (the reading end closed) makes the output "gone": what is queued and whatever
// comes later is discarded, and the `on_gone` callback runs once.
class LineWriter {
 public:
  // Receives one or more whole lines, each ending in '\n'; false when the output is gone.
  using Output = std::function<bool(std::string_view)>;

  struct Limits {
    std::size_t lines = 4096;              // queued lines at which the queue counts as full
    std::size_t bytes = 16 * 1024 * 1024;  // queued bytes at which the queue counts as full
  };

  // Writes to a file descriptor (the bridge's standard output).
  explicit LineWriter(int fd);
  LineWriter(Output out, Limits limits);
  explicit LineWriter(Output out) : LineWriter(std::move(out), Limits{}) {}
  // Writes what is queued (for at most a second), then stops the thread.
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void write_line(std::string line);
  // One line written from its parts as they are, without joining them: `head`, `body`, then
  // `tail`, which refers to storage that outlives the writer (a literal) and ends with '\n'.
  void write_line(std::string head, std::string body, std::string_view tail);
  void write_droppable(std::string line);

  // Waits while the queue is full; false once the output is gone.
  bool wait_for_room();
  // Waits until every queued line is written or the output is gone, for at most `bound`;
  // true when everything was written.
  bool drain(std::chrono::milliseconds bound = std::chrono::milliseconds::max());

  bool output_gone() const;
  std::uint64_t dropped_lines() const;  // log events dropped so far
  // Runs once when the output goes away (on the thread that saw it go; it must not wait).
  void set_on_gone(std::function<void()> on_gone);

 private:
  void run();
  // A queued line: `head`, then `body` and `tail` (both empty for a line of one part); the
  // first `done` bytes are written already.
  struct Line {
    std::string head;
    std::string body;
    std::string_view tail;
    std::size_t done = 0;
    std::size_t size() const { return head.size() + body.size() + tail.size(); }
  };

  bool full() const;      // with mutex_ held
  void update_blocked();  // with mutex_ held
  void push(Line line);
  void take_batch(std::vector<Line>& batch);
  void write_direct(std::unique_lock<std::mutex>& lock);
  void finish_write(std::unique_lock<std::mutex>& lock, bool gone);
  bool write_out(std::vector<Line>& batch);  // the writer thread's write: waits for room

  Output out_;
  Limits limits_;
  int fd_ = -1;
  int nb_fd_ = -1;    // a non-blocking open of the same pipe, when the output is one
  int stop_fd_ = -1;  // ends a wait for room in the output
  mutable std::mutex mutex_;
  std::condition_variable work_;     // the writer thread waits for lines
  std::condition_variable room_;     // no longer full, or gone
  std::condition_variable drained_;  // nothing pending, or gone
  std::deque<Line> queue_;
  std::size_t pending_lines_ = 0;  // queued plus being written
  std::size_t pending_bytes_ = 0;
  bool writing_ = false;  // a thread is writing (the writer thread, or an answering thread)
  bool writer_waiting_ = false;
  bool stopping_ = false;
  bool gone_ = false;
  std::atomic<bool> blocked_{false};  // full or gone (read without the lock)
  std::uint64_t dropped_ = 0;
  std::uint64_t dropped_unreported_ = 0;
  std::mutex callback_mutex_;  // held while on_gone_ runs or changes
  std::function<void()> on_gone_;
  std::thread thread_;
};

class LineEventEmitter : public EventEmitter {
 public:
  explicit LineEventEmitter(LineWriter& writer) : writer_(writer) {}
  void emit(std::string_view event, std::string payload_json) override;
  void emit_droppable(std::string_view event, std::string payload_json) override;

 private:
  LineWriter& writer_;
};

// Reads request lines from a file descriptor with a bounded buffer: a line longer than the
// limit is skipped up to its line end without being kept. The buffer never holds more room than
// the longest line accepted and its line end.
class LineReader {
 public:
  enum class Status { line, too_long, end, interrupted };

  LineReader(int fd, std::size_t max_line_bytes);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its '\n' (valid until the next call) when `line` is answered; the
  // last line may lack its '\n'. `interrupted` after `interrupt()`, from any thread.
  Status next(std::string_view& line);
  void interrupt();
  // The room the buffer holds now.
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  bool fill();  // reads more; false at the end of input, on an error or when interrupted
  void reserve(std::size_t capacity);
  void clear() noexcept { size_ = begin_ = 0; }

  int fd_;
  int wake_fd_ = -1;
  std::size_t max_;
  // Grown by hand to exactly the room asked for (a string's growth may double past the limit).
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;    // start of the unread part
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no '\n'
  bool interrupted_ = false;
};

// The id text to answer a request line under: the value of its top-level "id" exactly as
// written, read as far as the line is well-formed; "null" when there is none.
std::string request_id_text(std::string_view line);

// Handles one input line: parses it, dispatches the call; the answer line is written
// to `writer` when the command answers (possibly later, from another thread).
// `on_answer` runs after the answer line is queued.
void handle_line(std::string_view line, AppServices& services, LineWriter& writer,
                 const std::function<void()>& on_answer);

// `serve --stdio`: reads lines from `in_fd` until the end of input or until the output is
// gone, waits for every call in flight, then for the output to be written. 0, or 1 when the
// output went away.
int serve_stdio(AppServices& services, int in_fd, LineWriter& writer);

// `invoke CMD [ARGS_JSON]`: prints the reply JSON (exit 0) or the error JSON value (exit 1).
int invoke_once(AppServices& services, std::string_view command, std::string_view args_json, std::FILE* out);

}  // namespace vn::app
