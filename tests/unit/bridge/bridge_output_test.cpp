// The headless bridge's input and output inside one process, on real pipes and the real
// runtime: what a client that stops reading does to the threads that answer and log.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include "app/command_index.h"
#include "app/headless.h"
#include "app/services.h"
#include "log/forward_sink.h"
#include "log/log.h"
#include "runtime/runtime.h"

namespace vn::app {
namespace {

// The bridge here answers one command, the version, as the program's table does: the bridge's
// output and input are what these tests check, not the commands.
asio::awaitable<CommandResult> app_version(Invocation call) {
  co_return string_reply(call.services->app_version);
}

constexpr auto kCommands = std::to_array<CommandEntry>({command_entries::task("get_app_version", app_version)});

}  // namespace

VN_DEFINE_COMMAND_TABLE(kCommands)

namespace {

using namespace std::chrono_literals;

struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads lines from `fd` until `answers` answer lines arrived (events are kept apart).
struct Drained {
  std::vector<std::string> answers;
  std::vector<std::string> events;
};
Drained read_answers(int fd, std::size_t answers, int idle_ms = 20'000) {
  Drained out;
  std::string buffer;
  char chunk[65536];
  while (out.answers.size() < answers) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, idle_ms) <= 0) break;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buffer.substr(start, nl - start);
      (line.starts_with("{\"event\"") ? out.events : out.answers).push_back(std::move(line));
    }
    buffer.erase(0, start);
  }
  return out;
}

bool finishes_within(std::future<void>& done, std::chrono::milliseconds bound) {
  return done.wait_for(bound) == std::future_status::ready;
}

// With the output unread, the answering threads stay free, logging never waits, the input is
// held back, and once the output is read every answer arrives exactly once.
TEST(BridgeOutput, UnreadOutputBlocksNoWorkerAndNoLogger) {
  runtime::Runtime rt{4, 2};
  Pipe in, out;
  LineWriter writer(out.write);
  // Back to the usual 64 KiB, which the writer widens: what the pipes hold stays far below the calls.
  ASSERT_GE(::fcntl(out.write, F_SETPIPE_SZ, 64 * 1024), 0);
  LineEventEmitter events(writer);
  AppServices services{rt.executor(), &events};
  auto forward = std::make_shared<log::ForwardSink>(
      [&](std::string_view event, std::string payload) { events.emit_droppable(event, std::move(payload)); });
  log::add_sink(forward);

  constexpr int kCalls = 30'000;  // far more than the pipes and the queue hold
  std::string batch;
  for (int i = 0; i < kCalls; ++i)
    batch += R"({"id":)" + std::to_string(i) +
             R"(,"cmd":"get_app_version"})"
             "\n";
  auto served = std::async(std::launch::async, [&] { return serve_stdio(services, in.read, writer); });
  std::promise<void> sent_promise;
  auto sent = sent_promise.get_future();
  std::thread sender([&] {
    write_all(in.write, batch);
    in.close_write();
    sent_promise.set_value();
  });
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(finishes_within(sent, 0ms)) << "the input was not held back";

  // Every worker can still run work: more tasks than workers, each finishing at once.
  for (int i = 0; i < 16; ++i) {
    std::promise<void> ran;
    auto done = ran.get_future();
    asio::post(rt.executor(), [&ran] { ran.set_value(); });
    ASSERT_TRUE(finishes_within(done, 2s)) << "a worker is stuck on the output";
  }
  // Logging a warning (forwarded to the front end as an event) never waits for the output.
  auto logged = std::async(std::launch::async, [] {
    for (int i = 0; i < 5'000; ++i) log::warn("varnitude_lib::test", "warning {}", i);
  });
  EXPECT_TRUE(finishes_within(logged, 5s)) << "a logging thread is stuck on the output";

  auto drained = read_answers(out.read, kCalls);
  sender.join();
  ASSERT_EQ(served.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(served.get(), 0);
  log::remove_sink(forward);
  // What followed the last answer (serve_stdio wrote everything before it returned).
  auto rest = read_answers(out.read, 1, 200);
  drained.events.insert(drained.events.end(), rest.events.begin(), rest.events.end());
  EXPECT_TRUE(rest.answers.empty());

  ASSERT_EQ(drained.answers.size(), static_cast<std::size_t>(kCalls));
  std::vector<int> seen(kCalls, 0);
  for (const auto& line : drained.answers) {
    auto value = nlohmann::json::parse(line);
    EXPECT_EQ(value["ok"], "1.3.3");
    ++seen[value["id"].get<int>()];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kCalls) << "each answer exactly once";
  EXPECT_GT(writer.dropped_lines(), 0u) << "the queue was full while the warnings were logged";
  EXPECT_NE(drained.events.back().find("log event(s) were not sent"), std::string::npos)
      << drained.events.back();
}

// The reading end of the output closed: the bridge stops reading (its input still open),
// and ends with 1 once the calls in flight ended.
TEST(BridgeOutput, ClosedOutputStopsTheInput) {
  ignore_broken_pipe_signal();
  runtime::Runtime rt{2, 2};
  Pipe in, out;
  LineWriter writer(out.write);
  LineEventEmitter events(writer);
  AppServices services{rt.executor(), &events};
  auto served = std::async(std::launch::async, [&] { return serve_stdio(services, in.read, writer); });
  out.close_read();
  write_all(in.write, "{\"id\":1,\"cmd\":\"get_app_version\"}\n");
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << "still reading a client that went away";
  EXPECT_EQ(served.get(), 1);
  EXPECT_TRUE(writer.output_gone());
  EXPECT_FALSE(writer.wait_for_room());
}

// A line given in parts goes out whole and in its place among the other lines, also when it
// fills the pipe many times over and is written in pieces by the answering thread and the
// writer thread.
TEST(BridgeOutput, ALineInPartsKeepsItsBytesAndPlace) {
  Pipe out;
  std::string body(3 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4099) body[i] = static_cast<char>('a' + i % 26);
  std::string expected;
  for (int i = 0; i < 3; ++i) {
    expected += "{\"event\":" + std::to_string(i) + "}\n";
    expected += "{\"id\":" + std::to_string(i) + ",\"ok\":" + body + "}\n";
  }
  expected += "last\n";
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    char chunk[8192];
    while (got.size() < expected.size()) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));  // a slow reader
      pollfd p{out.read, POLLIN, 0};
      if (::poll(&p, 1, 10'000) <= 0) break;
      const ssize_t n = ::read(out.read, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  });
  LineWriter writer(out.write);
  for (int i = 0; i < 3; ++i) {
    writer.write_line("{\"event\":" + std::to_string(i) + "}");
    writer.write_line("{\"id\":" + std::to_string(i) + ",\"ok\":", body, "}\n");
  }
  writer.write_line("last");
  EXPECT_TRUE(writer.drain(20s));
  const std::string got = reader.get();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes differ from byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first - got.begin();
}

std::size_t peak_resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

// A line far over the limit is skipped, never kept: memory stays flat while it streams by.
TEST(BridgeInput, OverlongLineIsNotKept) {
  Pipe in;
  LineReader reader(in.read, 4096);
  const std::size_t before = peak_resident_kib();
  std::thread sender([&] {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 128; ++i) write_all(in.write, chunk);
    write_all(in.write, "\nshort\nlast");
    in.close_write();
  });
  std::string_view line;
  EXPECT_EQ(reader.next(line), LineReader::Status::too_long);
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "short");
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "last") << "the last line needs no line end";
  EXPECT_EQ(reader.next(line), LineReader::Status::end);
  sender.join();
  EXPECT_LT(peak_resident_kib() - before, 32u * 1024) << "the 128 MiB line was buffered";
}

// The buffer grows to room for the longest line and its end, never past it: a line at the limit
// is taken whole, one past it is refused as before.
TEST(BridgeInput, BufferGrowsToTheLimitNotPastIt) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  Pipe in;
  LineReader reader(in.read, kLimit);
  std::thread sender([&] {
    write_all(in.write, std::string(kLimit, 'a') + "\n");
    write_all(in.write, std::string(3 * kLimit, 'b'));
    write_all(in.write, "\nshort\n");
    in.close_write();
  });
  std::string_view line;
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line.size(), kLimit);
  EXPECT_LE(reader.capacity(), kLimit + 1);
  EXPECT_EQ(reader.next(line), LineReader::Status::too_long);
  EXPECT_LE(reader.capacity(), kLimit + 1);
  ASSERT_EQ(reader.next(line), LineReader::Status::line);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(reader.next(line), LineReader::Status::end);
  sender.join();
}

TEST(BridgeInput, InterruptEndsAWaitForInput) {
  Pipe in;
  LineReader reader(in.read, 4096);
  std::string_view line;
  auto next = std::async(std::launch::async, [&] { return reader.next(line); });
  std::this_thread::sleep_for(50ms);
  reader.interrupt();
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), LineReader::Status::interrupted);
}

}  // namespace
}  // namespace vn::app
