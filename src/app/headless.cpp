#include "app/headless.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <limits>
#include <memory>

#include "app/dispatcher.h"
#include "base/thread_name.h"
#include "json/reader.h"
#include "json/record.h"
#include "json/unexpected.h"
#include "json/writer.h"
#include "log/forward_sink.h"
#include "log/log.h"

namespace vn::app {
namespace {

constexpr std::string_view kLogTarget = "varnitude_lib::headless";

// Longest line the bridge accepts; a longer one is answered with an error, not buffered.
constexpr std::size_t kMaxLineBytes = 256 * 1024 * 1024;

// How long a force quit waits for the answers and events already queued.
constexpr auto kExitDrain = std::chrono::seconds(2);

// Most bytes handed to one write: a pipe that polls writable takes that much without blocking.
constexpr std::size_t kWriteChunk = PIPE_BUF;

// Lines are gathered into writes of about this size.
constexpr std::size_t kBatchBytes = 64 * 1024;

// What an output pipe is widened to, when the system lets this process: a reply of thousands of
// rows goes into it in one write, not in turns of the default 64 KiB between this process and
// its reader.
constexpr int kPipeBytes = 1024 * 1024;

std::string answer_line(std::string_view id_json, const Answer& answer) {
  std::string line;
  line.reserve(id_json.size() + answer.json.size() + 16);
  line += "{\"id\":";
  line += id_json;
  line += answer.ok ? ",\"ok\":" : ",\"err\":";
  line += answer.json;
  line += '}';
  return line;
}

// An answer longer than this goes out from its own text, between the head and the end of its
// line, instead of being copied into a line.
constexpr std::size_t kJoinedAnswerBytes = 16 * 1024;

void write_answer(LineWriter& writer, std::string_view id_json, Answer answer) {
  if (answer.json.size() < kJoinedAnswerBytes) return writer.write_line(answer_line(id_json, answer));
  std::string head;
  head.reserve(id_json.size() + 16);
  head += "{\"id\":";
  head += id_json;
  head += answer.ok ? ",\"ok\":" : ",\"err\":";
  writer.write_line(std::move(head), std::move(answer.json), "}\n");
}

struct ParsedLine {
  std::string cmd;
  Arguments args;
};

// `id_json` is filled as soon as the id is known, so a line that fails later is still answered
// under its own id.
Result<ParsedLine> parse_request_line(std::string_view line, std::string& id_json) {
  auto value = json::parse(line);
  if (!value) {
    id_json = request_id_text(line);
    return errf("invalid request: {}", value.error());
  }
  if (!value->is_object()) return err("invalid request: expected a JSON object");
  ParsedLine parsed;
  if (value->contains("id")) id_json = request_id_text(line);
  if (auto repeated = repeated_request_member(line))
    return errf("invalid request: {}", json::duplicate_field(*repeated));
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
    parsed.args.note_repeated_key(repeated_argument_key(line, "args"));
  }
  return parsed;
}

// Waits until `fd` is ready for `events` or `wake_fd` is readable; false on the wake-up.
bool wait_ready(int fd, short events, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // let the read or write itself report the fault
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return false;
    if (fds[0].revents != 0) return true;
  }
}

// No bound on the bytes gathered for one write.
constexpr std::size_t kNoBound = std::numeric_limits<std::size_t>::max();

// Most parts handed to one writev (below the system's IOV_MAX).
constexpr std::size_t kMostParts = 512;

// The unwritten parts of lines `first`... of `batch`, up to `bound` bytes; answers their size.
template <class Line>
std::size_t gather(const std::vector<Line>& batch, std::size_t first, std::vector<iovec>& parts,
                   std::size_t bound) {
  parts.clear();
  std::size_t total = 0;
  for (std::size_t i = first; i < batch.size(); ++i) {
    const Line& line = batch[i];
    std::size_t skip = line.done;
    for (std::string_view part : {std::string_view(line.head), std::string_view(line.body), line.tail}) {
      if (skip >= part.size()) {
        skip -= part.size();
        continue;
      }
      part.remove_prefix(skip);
      skip = 0;
      if (parts.size() == kMostParts || total == bound) return total;
      const std::size_t take = std::min(part.size(), bound - total);
      parts.push_back(iovec{const_cast<char*>(part.data()), take});
      total += take;
    }
  }
  return total;
}

// Counts `n` more bytes of `batch` as written from line `first` on; `first` moves past the lines
// now written whole.
template <class Line>
void advance(std::vector<Line>& batch, std::size_t& first, std::size_t n) {
  while (first < batch.size()) {
    Line& line = batch[first];
    const std::size_t take = std::min(n, line.size() - line.done);
    line.done += take;
    n -= take;
    if (line.done < line.size()) return;
    ++first;
  }
}

// One writev that never waits: the bytes written, 0 when the output has no room, -1 when gone.
ssize_t write_parts_now(int fd, const std::vector<iovec>& parts) {
  if (parts.empty()) return 0;
  for (;;) {
    const ssize_t n = ::writev(fd, parts.data(), static_cast<int>(parts.size()));
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN ? 0 : -1;
  }
}

std::string dropped_notice(std::uint64_t count) {
  const std::string message =
      fmt::format("{} log event(s) were not sent: the output was not read fast enough", count);
  log::Record record{log::Level::warn, kLogTarget, message, std::chrono::system_clock::now()};
  return fmt::format("{{\"event\":\"{}\",\"payload\":{}}}\n", log::kLogEventName,
                     log::log_event_payload(record));
}

}  // namespace

void ignore_broken_pipe_signal() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

// ---- output

LineWriter::LineWriter(int fd) : fd_(fd), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  // A pipe gets a second, non-blocking open of its own: the threads that answer write to it
  // directly while it has room and hand the rest to the writer thread. The descriptor the
  // process was given stays blocking for everyone else who shares it.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    if (::fcntl(fd, F_GETPIPE_SZ) < kPipeBytes) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    nb_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  thread_ = std::thread([this] { run(); });
}

LineWriter::LineWriter(Output out, Limits limits) : out_(std::move(out)), limits_(limits) {
  thread_ = std::thread([this] { run(); });
}

LineWriter::~LineWriter() {
  drain(std::chrono::seconds(1));
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (stop_fd_ >= 0 && pending_lines_ > 0) {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
      (void)ignored;
    }
  }
  work_.notify_all();
  thread_.join();
  if (nb_fd_ >= 0) ::close(nb_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool LineWriter::full() const {
  return pending_lines_ >= limits_.lines || pending_bytes_ >= limits_.bytes;
}

void LineWriter::update_blocked() {
  blocked_.store(gone_ || full(), std::memory_order_release);
}

void LineWriter::take_batch(std::vector<Line>& batch) {
  batch.clear();
  while (!queue_.empty()) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void LineWriter::finish_write(std::unique_lock<std::mutex>& lock, bool gone) {
  writing_ = false;
  if (gone) {
    gone_ = true;
    queue_.clear();
    pending_lines_ = 0;
    pending_bytes_ = 0;
  } else if (dropped_unreported_ > 0 && pending_lines_ < limits_.lines / 2 &&
             pending_bytes_ < limits_.bytes / 2) {
    std::string notice = dropped_notice(dropped_unreported_);
    dropped_unreported_ = 0;
    ++pending_lines_;
    pending_bytes_ += notice.size();
    queue_.push_back(Line{std::move(notice), {}, {}});
  }
  const bool was_blocked = blocked_.load(std::memory_order_relaxed);
  update_blocked();
  const bool wake = writer_waiting_ && (!queue_.empty() || stopping_);
  if (was_blocked && !blocked_.load(std::memory_order_relaxed)) room_.notify_all();
  if (pending_lines_ == 0 || gone_) drained_.notify_all();
  if (wake) work_.notify_one();
  if (gone) {
    lock.unlock();
    {
      std::lock_guard callback(callback_mutex_);
      if (on_gone_) on_gone_();
    }
    lock.lock();
  }
}

void LineWriter::write_direct(std::unique_lock<std::mutex>& lock) {
  writing_ = true;
  std::vector<Line> batch;
  std::vector<iovec> parts;
  // What other threads queued meanwhile is taken along for a few rounds, so the writer thread
  // is only woken when the output is full.
  for (int round = 0; round < 8 && !queue_.empty(); ++round) {
    take_batch(batch);
    lock.unlock();
    gather(batch, 0, parts, kNoBound);
    const ssize_t n = write_parts_now(nb_fd_, parts);
    lock.lock();
    if (n < 0) return finish_write(lock, true);
    // Whatever did not fit goes back to the front of the queue, in order, for the writer thread,
    // with the count of its bytes already written.
    auto left = static_cast<std::size_t>(n);
    std::size_t i = 0;
    for (; i < batch.size() && left >= batch[i].size() - batch[i].done; ++i) {
      const std::size_t rest = batch[i].size() - batch[i].done;
      left -= rest;
      --pending_lines_;
      pending_bytes_ -= rest;
    }
    if (i < batch.size()) {
      pending_bytes_ -= left;
      batch[i].done += left;
      for (std::size_t j = batch.size(); j-- > i;) queue_.push_front(std::move(batch[j]));
      break;
    }
  }
  finish_write(lock, false);
}

void LineWriter::push(Line line) {
  std::unique_lock lock(mutex_);
  if (gone_) return;
  ++pending_lines_;
  pending_bytes_ += line.size();
  queue_.push_back(std::move(line));
  update_blocked();
  if (writing_) return;  // whoever writes takes this line too, or hands it on
  if (nb_fd_ >= 0) return write_direct(lock);
  const bool wake = writer_waiting_;
  lock.unlock();
  if (wake) work_.notify_one();
}

void LineWriter::write_line(std::string line) {
  line += '\n';
  push(Line{std::move(line), {}, {}});
}

void LineWriter::write_line(std::string head, std::string body, std::string_view tail) {
  push(Line{std::move(head), std::move(body), tail});
}

void LineWriter::write_droppable(std::string line) {
  {
    std::lock_guard lock(mutex_);
    if (gone_) return;
    if (full()) {
      ++dropped_;
      ++dropped_unreported_;
      return;
    }
  }
  write_line(std::move(line));
}

bool LineWriter::wait_for_room() {
  if (!blocked_.load(std::memory_order_acquire)) return true;
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return gone_ || !full(); });
  return !gone_;
}

bool LineWriter::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  auto done = [&] { return gone_ || pending_lines_ == 0; };
  if (bound == std::chrono::milliseconds::max()) {
    drained_.wait(lock, done);
  } else {
    drained_.wait_for(lock, bound, done);
  }
  return !gone_ && pending_lines_ == 0;
}

bool LineWriter::output_gone() const {
  std::lock_guard lock(mutex_);
  return gone_;
}

std::uint64_t LineWriter::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

void LineWriter::set_on_gone(std::function<void()> on_gone) {
  std::lock_guard lock(callback_mutex_);
  on_gone_ = std::move(on_gone);
}

bool LineWriter::write_out(std::vector<Line>& batch) {
  if (nb_fd_ < 0 && fd_ < 0) {
    // Lines are gathered into calls of about kBatchBytes; a longer line goes on its own.
    std::string joined;
    std::string whole;
    for (const Line& line : batch) {
      std::string_view text = line.head;
      if (!line.body.empty() || !line.tail.empty()) {
        whole.assign(line.head).append(line.body).append(line.tail);
        text = whole;
      }
      text.remove_prefix(line.done);
      if (text.size() >= kBatchBytes) {
        if (!joined.empty() && !out_(joined)) return false;
        joined.clear();
        if (!out_(text)) return false;
        continue;
      }
      joined += text;
      if (joined.size() >= kBatchBytes) {
        if (!out_(joined)) return false;
        joined.clear();
      }
    }
    return joined.empty() || out_(joined);
  }
  // The parts of the lines go out as they are, many in one call.
  std::vector<iovec> parts;
  std::size_t first = 0;
  while (first < batch.size()) {
    ssize_t n = 0;
    std::size_t asked = 0;
    if (nb_fd_ >= 0) {
      asked = gather(batch, first, parts, kNoBound);
      n = write_parts_now(nb_fd_, parts);
      if (n < 0) return false;
    } else {
      // A blocking descriptor: at most what a pipe that polls writable takes without blocking.
      if (!wait_ready(fd_, POLLOUT, stop_fd_)) return false;
      asked = gather(batch, first, parts, kWriteChunk);
      n = ::writev(fd_, parts.data(), static_cast<int>(parts.size()));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
    }
    advance(batch, first, static_cast<std::size_t>(n));
    if (nb_fd_ >= 0 && static_cast<std::size_t>(n) < asked && !wait_ready(nb_fd_, POLLOUT, stop_fd_)) {
      return false;
    }
  }
  return true;
}

void LineWriter::run() {
  name_this_thread("vn-line-writer");
  std::vector<Line> batch;
  std::unique_lock lock(mutex_);
  for (;;) {
    writer_waiting_ = true;
    work_.wait(lock, [&] { return !writing_ && (!queue_.empty() || stopping_); });
    writer_waiting_ = false;
    if (queue_.empty()) return;
    writing_ = true;
    take_batch(batch);
    const std::size_t lines = batch.size();
    std::size_t bytes = 0;
    for (const Line& line : batch) bytes += line.size() - line.done;
    lock.unlock();

    const bool written = write_out(batch);
    batch.clear();

    lock.lock();
    if (written) {
      pending_lines_ -= lines;
      pending_bytes_ -= bytes;
    }
    finish_write(lock, !written);
  }
}

// ---- events

namespace {

std::string event_line(std::string_view event, std::string_view payload_json) {
  std::string line = "{\"event\":";
  line += json::to_text(nlohmann::json(std::string(event)));
  line += ",\"payload\":";
  line += payload_json;
  line += '}';
  return line;
}

}  // namespace

void LineEventEmitter::emit(std::string_view event, std::string payload_json) {
  writer_.write_line(event_line(event, payload_json));
}

void LineEventEmitter::emit_droppable(std::string_view event, std::string payload_json) {
  writer_.write_droppable(event_line(event, payload_json));
}

// ---- input

LineReader::LineReader(int fd, std::size_t max_line_bytes)
    : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC)), max_(max_line_bytes) {}

LineReader::~LineReader() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  std::free(data_);
}

void LineReader::interrupt() {
  const std::uint64_t one = 1;
  ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

void LineReader::reserve(std::size_t capacity) {
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) std::abort();  // out of memory ends the process
  data_ = static_cast<char*>(p);
  capacity_ = capacity;
}

bool LineReader::fill() {
  constexpr std::size_t kChunk = 64 * 1024;
  // Room for the longest line accepted and its line end, and never more.
  const std::size_t most = max_ + 1;
  if (begin_ == size_) {
    clear();
    // The room a long line took is given back once it is read.
    if (capacity_ > 4 * kChunk) {
      std::free(data_);
      data_ = nullptr;
      capacity_ = 0;
    }
  } else if (begin_ > 0 && capacity_ - size_ < kChunk) {
    std::memmove(data_, data_ + begin_, size_ - begin_);
    size_ -= begin_;
    begin_ = 0;
  }
  if (capacity_ - size_ < kChunk && capacity_ < most)
    reserve(std::min(std::max(capacity_ * 2, size_ + kChunk), most));
  // More is asked for only while the unread bytes fit the limit, so some room is always left.
  const std::size_t room = std::min(kChunk, capacity_ - size_);
  if (room == 0) return false;
  for (;;) {
    if (!wait_ready(fd_, POLLIN, wake_fd_)) {
      interrupted_ = true;
      return false;
    }
    const ssize_t n = ::read(fd_, data_ + size_, room);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n > 0) size_ += static_cast<std::size_t>(n);
    return n > 0;
  }
}

LineReader::Status LineReader::next(std::string_view& line) {
  for (;;) {
    const char* data = data_;
    const std::size_t from = begin_ + scanned_;
    const void* nl = from < size_ ? std::memchr(data + from, '\n', size_ - from) : nullptr;
    if (nl != nullptr) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
      line = std::string_view(data + begin_, end - begin_);
      begin_ = end + 1;
      scanned_ = 0;
      return line.size() > max_ ? Status::too_long : Status::line;
    }
    scanned_ = size_ - begin_;
    if (scanned_ > max_) {
      // Too long to keep: drop it up to its line end.
      clear();
      scanned_ = 0;
      for (;;) {
        if (!fill()) return interrupted_ ? Status::interrupted : Status::too_long;
        if (const void* end = std::memchr(data_, '\n', size_)) {
          begin_ = static_cast<std::size_t>(static_cast<const char*>(end) - data_) + 1;
          return Status::too_long;
        }
        clear();
      }
    }
    if (!fill()) {
      if (interrupted_) return Status::interrupted;
      if (begin_ < size_) {
        line = std::string_view(data_ + begin_, size_ - begin_);
        begin_ = size_;
        scanned_ = 0;
        return line.size() > max_ ? Status::too_long : Status::line;
      }
      return Status::end;
    }
  }
}

// ---- requests

std::string request_id_text(std::string_view line) {
  json::Reader reader(line);
  std::string_view found;
  bool repeated = false;
  if (reader.peek_nonws() == '{' && reader.open(false, true, "an object")) {
    bool first = true;
    std::string key;
    for (;;) {
      auto more = reader.next_key(first, key);
      if (!more || !*more || !reader.object_colon()) break;
      reader.peek_nonws();
      const std::size_t start = reader.index();
      if (!reader.skip_value()) break;
      if (key != "id") continue;
      if (!found.empty()) repeated = true;
      found = line.substr(start, reader.index() - start);
    }
  }
  // What is echoed must itself read back as one value; an id given twice names no one call.
  if (found.empty() || repeated || !json::parse(found)) return "null";
  return std::string(found);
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
                    write_answer(writer, id, std::move(answer));
                    if (on_answer) on_answer();
                  })};
  deliver_call(std::move(request), services);
}

int serve_stdio(AppServices& services, int in_fd, LineWriter& writer) {
  std::atomic<std::size_t> in_flight{1};  // the reader's own count, dropped at the end of input
  std::mutex mutex;
  std::condition_variable all_answered;
  // The count is dropped under the lock: once the waiter below sees zero it returns and these three
  // go away, so the last answer must be done with them before the waiter can look.
  auto on_answer = [&] {
    std::lock_guard lock(mutex);
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) all_answered.notify_all();
  };

  LineReader reader(in_fd, kMaxLineBytes);
  writer.set_on_gone([&reader] { reader.interrupt(); });
  // A quit ends the process at once: what is already queued goes out first.
  services.exit_app = [&writer, exit = std::move(services.exit_app)](int code) {
    writer.drain(kExitDrain);
    if (exit) exit(code);
  };

  std::string_view line;
  while (writer.wait_for_room()) {
    const auto status = reader.next(line);
    if (status == LineReader::Status::end || status == LineReader::Status::interrupted) break;
    if (status == LineReader::Status::too_long) {
      writer.write_line(answer_line("null", Answer{false, string_reply("invalid request: line too long")}));
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    in_flight.fetch_add(1, std::memory_order_relaxed);
    handle_line(line, services, writer, on_answer);
  }
  // No more requests come: the calls in flight are answered, but what only a client could use
  // (an installer it would see) stops.
  services.client_gone.cancel();
  on_answer();
  {
    std::unique_lock lock(mutex);
    all_answered.wait(lock, [&] { return in_flight.load(std::memory_order_acquire) == 0; });
  }
  writer.drain();
  writer.set_on_gone(nullptr);
  if (const auto dropped = writer.dropped_lines(); dropped > 0) {
    log::warn(kLogTarget, "{} log event(s) were not sent: the output was not read fast enough", dropped);
  }
  if (writer.output_gone()) {
    log::warn(kLogTarget, "Output closed: stopped reading requests after the calls in flight ended");
    return 1;
  }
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
    if (!value->is_null()) {
      args = Arguments(std::move(*value));
      args.note_repeated_key(repeated_argument_key(args_json, ""));
    }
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
