/*
 * Runs the real executable as a child process and checks its headless modes from outside: the
 * line-based bridge, where each JSON request line gets an answer line carrying its id, and the
 * one-shot invoke mode, which prints a value and sets an exit code. Most tests start a bridge,
 * exchange lines, and end with finish() expecting exit code 0. Tests that look at stored data give
 * the process its own folders through environment variables, so that a later process started with
 * the same variables sees what an earlier one left.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge_answers.h"
#include "bridge_client.h"
#include "temp_dir.h"

namespace vn::testing {
namespace {

using nlohmann::json;

TEST(HeadlessBridge, AnswersCommandsAndUnknownNames) {
  BridgeClient bridge(VARNITUDE_EXE);
  EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3");
  EXPECT_EQ(ok(bridge.call("get_app_version", {{"unused", 1}})), "1.3.3") << "extra keys are ignored";
  // Names match exactly: a changed case, a trailing space, missing underscores and an empty name
  // are each unknown, and the text repeats the name as it was sent.
  for (std::string name : {"Get_app_version", "get_app_version ", "getappversion", ""}) {
    EXPECT_EQ(err(bridge.call(name)), "Command " + name + " not found");
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(HeadlessBridge, ArgumentErrorsLeaveStateAlone) {
  BridgeClient bridge(VARNITUDE_EXE);
  EXPECT_EQ(ok(bridge.call("get_socks5_proxy")), nullptr) << "no address at start";
  // The spaces around the address are deliberate; the next read shows that they are not trimmed.
  EXPECT_EQ(ok(bridge.call("set_socks5_proxy", {{"addr", " 127.0.0.1:1080 "}})), nullptr);
  EXPECT_EQ(ok(bridge.call("get_socks5_proxy")), " 127.0.0.1:1080 ") << "stored exactly as sent";
  EXPECT_EQ(
      err(bridge.call("set_socks5_proxy", {{"addr", 5}})),
      "invalid args `addr` for command `set_socks5_proxy`: invalid type: integer `5`, expected a string");
  // Written by hand because this envelope carries a raw member in place of args. The command must
  // then report that it cannot take a key from a bytes payload, and leave the stored address as it
  // was.
  bridge.send_line(R"({"id":"raw","cmd":"set_socks5_proxy","raw":"bytes"})");
  auto raw = json::parse(*bridge.read_line());
  EXPECT_EQ(raw["id"], "raw");
  EXPECT_EQ(
      raw["err"],
      "invalid args `addr` for command `set_socks5_proxy`: command set_socks5_proxy expected a value for key "
      "addr but the IPC call used a bytes payload");
  EXPECT_EQ(ok(bridge.call("get_socks5_proxy")), " 127.0.0.1:1080 ") << "failed calls change nothing";
  // Three spaces count as no address: the setter succeeds and the getter goes back to null, as at
  // the start.
  EXPECT_EQ(ok(bridge.call("set_socks5_proxy", {{"addr", "   "}})), nullptr);
  EXPECT_EQ(ok(bridge.call("get_socks5_proxy")), nullptr) << "blank clears";
  EXPECT_EQ(bridge.finish(), 0);
}

// A key given twice anywhere in the arguments fails the call, naming the key, before anything
// runs: the generic value would keep only the last one, and a delete of {"id":kept,"id":other}
// would delete the other.
TEST(HeadlessBridge, AKeyGivenTwiceInTheArgumentsFails) {
  BridgeClient bridge(VARNITUDE_EXE);
  const json config = {{"name", "kept"}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}};
  const std::string kept = ok(bridge.call("create_data_source", {{"config", config}}))["id"];
  json other_config = config;
  other_config["name"] = "other";
  const std::string other = ok(bridge.call("create_data_source", {{"config", other_config}}))["id"];
  // The lines are spelled out as text because a json object cannot hold a key twice. The error
  // names the top-level argument first and the repeated key second, at whatever depth it sits: in
  // the last case b is repeated inside objects and arrays under filters, so the text names filters
  // and b. The ids run from 1 in table order, because the loop below counts along to find each
  // answer.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":1,"cmd":"delete_data_source","args":{"id":")" + kept + R"(","id":")" + other + R"("}})",
       "invalid args `id` for command `delete_data_source`: duplicate field `id`"},
      {R"({"id":2,"cmd":"update_data_source","args":{"id":")" + other +
           R"(","config":{"name":"a","type":"mysql","host":"h","port":1},"config":{"name":"b","type":"mysql","host":"h","port":1}}})",
       "invalid args `config` for command `update_data_source`: duplicate field `config`"},
      {R"({"id":3,"cmd":"search_metadata","args":{"query":" ","filters":{"exactMatch":false,"exactMatch":true}}})",
       "invalid args `filters` for command `search_metadata`: duplicate field `exactMatch`"},
      {R"({"id":4,"cmd":"search_metadata","args":{"query":"x","query":" "}})",
       "invalid args `query` for command `search_metadata`: duplicate field `query`"},
      {R"({"id":5,"cmd":"search_metadata","args":{"query":" ","filters":{"objectTypes":[{"a":[{"b":1,"b":2}]}]}}})",
       "invalid args `filters` for command `search_metadata`: duplicate field `b`"},
  };
  int id = 0;
  for (const auto& [line, error] : cases) {
    bridge.send_line(line);
    ++id;
    json answer;
    // Events of the sources' own checks may come first.
    while (!answer.is_object() || answer.value("id", json()) != id) answer = json::parse(bridge.read_line().value());
    EXPECT_EQ(answer["err"], error) << line;
  }
  // Had the first line run with either id, one of the two sources would be gone.
  auto sources = ok(bridge.call("get_data_sources"));
  ASSERT_EQ(sources.size(), 2u) << "nothing was deleted";
  for (const auto& s : sources) EXPECT_TRUE(s["name"] == "kept" || s["name"] == "other") << s.dump();
  EXPECT_EQ(bridge.finish(), 0);
}

// Two processes on one data folder: a relocation by one would leave the other writing to the
// file left behind, so it is refused while the other runs, and goes ahead once it has ended.
TEST(HeadlessDatabase, ARelocationGoesAheadOnlyForTheOneProcessOnTheFolder) {
  TempDir dir("vn-two-on-one");
  std::filesystem::create_directories(dir.path / "data");
  std::filesystem::create_directories(dir.path / "home");
  // Both processes get this same map, which is what puts them on one data folder.
  const std::map<std::string, std::string> env{{"VARNITUDE_DATA_DIR", (dir.path / "data").string()},
                                               {"XDG_DATA_HOME", (dir.path / "home").string()}};
  const std::string moved = (dir.path / "moved").string();
  BridgeClient first(VARNITUDE_EXE, env);
  BridgeClient second(VARNITUDE_EXE, env);
  // An answer from each process shows that both are running before the move is tried.
  EXPECT_EQ(ok(first.call("get_app_version")), "1.3.3");
  EXPECT_EQ(ok(second.call("get_app_version")), "1.3.3");
  EXPECT_EQ(err(first.call("migrate_database", {{"newDir", moved}})),
            "Cannot move the database while another Varnitude process has the data folder open: close the "
            "other window or process first");
  // The refusal must come before any side effect: no copy at the destination and no config.json
  // pointing to it.
  EXPECT_FALSE(std::filesystem::exists(dir.path / "moved" / "data.db"));
  EXPECT_FALSE(std::filesystem::exists(dir.path / "data" / "config.json"));
  // Ending the second process is the only change between the refused call and the same call
  // succeeding.
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(ok(first.call("migrate_database", {{"newDir", moved}})), nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir.path / "moved" / "data.db"));
  EXPECT_EQ(first.finish(), 0);
}

// The generic value keeps the last of a repeated member: a request whose envelope names its id,
// command or arguments twice is refused before anything runs, not read by its last members.
TEST(HeadlessBridge, AnEnvelopeMemberGivenTwiceIsRefused) {
  BridgeClient bridge(VARNITUDE_EXE);
  // Answers are compared as whole lines, so member order counts too. A repeated id leaves no
  // single id to answer under, hence null. The last case is accepted: the repeated x is not a
  // member the envelope uses, and args given as null counts as no arguments.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":7,"cmd":"get_app_version","cmd":"force_quit_app"})",
       R"({"id":7,"err":"invalid request: duplicate field `cmd`"})"},
      {R"({"id":1,"id":2,"cmd":"get_app_version"})",
       R"({"id":null,"err":"invalid request: duplicate field `id`"})"},
      {R"({"id":3,"cmd":"set_socks5_proxy","args":{"addr":"127.0.0.1:1"},"args":{"addr":"127.0.0.1:2"}})",
       R"({"id":3,"err":"invalid request: duplicate field `args`"})"},
      {R"({"id":4,"cmd":"set_socks5_proxy","raw":"a","raw":"b"})",
       R"({"id":4,"err":"invalid request: duplicate field `raw`"})"},
      {R"({"id":5,"args":null,"cmd":"get_app_version","x":1,"x":2})", R"({"id":5,"ok":"1.3.3"})"},
  };
  for (const auto& [line, answer] : cases) {
    bridge.send_line(line);
    EXPECT_EQ(bridge.read_line(), answer) << line;
  }
  EXPECT_EQ(ok(bridge.call("get_socks5_proxy")), nullptr) << "no refused call ran";
  EXPECT_EQ(bridge.finish(), 0) << "the repeated force_quit_app did not end the bridge";
}

TEST(HeadlessBridge, WriteModeFollowsTheSwitchFileWithoutRestart) {
  // Runs a copy of the program, so the conf folder next to the executable belongs to this test
  // alone.
  auto exe = copy_program_to_temp(VARNITUDE_EXE, "writemode");
  auto conf = exe.parent_path() / "conf";
  BridgeClient bridge(exe);
  // With no conf folder at all, write mode is off.
  EXPECT_EQ(ok(bridge.call("is_write_mode", {{"any", "thing"}})), false);
  // Each stream below is a temporary that closes at the end of its statement, so the file is
  // complete before the next call reads it.
  std::filesystem::create_directories(conf);
  { std::ofstream(conf / "app.conf") << "readonly=false\n"; }
  EXPECT_EQ(ok(bridge.call("is_write_mode")), true);
  { std::ofstream(conf / "app.conf") << "readonly=true\n"; }
  EXPECT_EQ(ok(bridge.call("is_write_mode")), false);
  EXPECT_EQ(bridge.finish(), 0);
  std::filesystem::remove_all(exe.parent_path());
}

TEST(HeadlessBridge, MalformedLinesGetAnErrorAndTheBridgeGoesOn) {
  BridgeClient bridge(VARNITUDE_EXE);
  // 10,000 arrays nested in one another: a parser that recurses without a depth limit could run
  // out of stack, and the bridge must answer an error instead.
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // Covers text that is no JSON, JSON of the wrong shape, bytes that are not UTF-8, numbers beyond
  // a double or a 64-bit integer, and text after a complete object. The error wording differs from
  // case to case, so only the presence of an err string is checked.
  const std::string lines[] = {
      "not json",
      "{\"id\":1,\"cmd\":",
      "[1,2,3]",
      "{\"id\":2}",
      "{\"id\":3,\"cmd\":42}",
      "{\"id\":4,\"cmd\":\"get_app_version\",\"args\":" + deep + "}",
      "{\"id\":5,\"cmd\":\"get_\xff\xfe\"}",
      "{\"id\":6,\"cmd\":\"set_socks5_proxy\",\"args\":{\"addr\":1e999999}}",
      "{\"id\":7,\"cmd\":\"set_socks5_proxy\",\"args\":{\"addr\":123456789012345678901234567890}}",
      "{\"id\":8,\"cmd\":\"get_app_version\"} trailing",
  };
  for (const auto& line : lines) {
    bridge.send_line(line);
    auto answer = bridge.read_line();
    ASSERT_TRUE(answer) << "no answer to: " << line.substr(0, 80);
    auto value = json::parse(*answer);
    EXPECT_TRUE(value.contains("err")) << *answer;
    EXPECT_TRUE(value["err"].is_string()) << *answer;
  }
  EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3") << "still answering";
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(HeadlessBridge, ManyCallsInFlightAllGetTheirOwnAnswer) {
  BridgeClient bridge(VARNITUDE_EXE);
  constexpr int kCalls = 200;
  // Sends all requests before reading any answer. Even ids ask for the proxy and odd ids for the
  // version, so an answer sent under a wrong id of the other parity shows up as a wrong value.
  for (int i = 0; i < kCalls; ++i)
    bridge.send_line(json{{"id", i}, {"cmd", i % 2 ? "get_app_version" : "get_socks5_proxy"}}.dump());
  std::vector<int> seen(kCalls, 0);
  // Answers may arrive in any order; each is matched by its id and counted, and the last loop then
  // finds lost or doubled ones.
  for (int i = 0; i < kCalls; ++i) {
    auto line = bridge.read_line();
    ASSERT_TRUE(line);
    auto value = json::parse(*line);
    int id = value["id"].get<int>();
    ++seen[id];
    EXPECT_EQ(value["ok"], id % 2 ? json("1.3.3") : json(nullptr));
  }
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(seen[i], 1) << i;
  EXPECT_EQ(bridge.finish(), 0);
}

// Goes through a shell, so args must carry its own quoting, as in '{}'. Standard error is
// discarded, which leaves only the printed value to compare. pclose gives a wait status, from
// which the exit code has to be extracted.
std::pair<int, std::string> run_invoke(const std::string& args) {
  std::string cmd = std::string(VARNITUDE_EXE) + " invoke " + args + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = pclose(p);
  return {WEXITSTATUS(status), out};
}

// Both outcomes print one JSON value and a newline on standard output; only the exit code, 0 or 1,
// tells a reply from an error.
TEST(HeadlessInvoke, PrintsTheReplyOrTheErrorValue) {
  EXPECT_EQ(run_invoke("get_app_version"), std::make_pair(0, std::string("\"1.3.3\"\n")));
  EXPECT_EQ(run_invoke("get_app_version '{}'"), std::make_pair(0, std::string("\"1.3.3\"\n")));
  EXPECT_EQ(run_invoke("no_such_command_here"),
            std::make_pair(1, std::string("\"Command no_such_command_here not found\"\n")));
  EXPECT_EQ(
      run_invoke("set_socks5_proxy '{\"addr\":true}'"),
      std::make_pair(1, std::string("\"invalid args `addr` for command `set_socks5_proxy`: invalid type: "
                                    "boolean `true`, expected a string\"\n")));
}

}  // namespace
}  // namespace vn::testing

namespace vn::testing {
namespace {

TEST(HeadlessDatabase, MigrateMovesTheFileAndKeepsServing) {
  // The process id keeps concurrent runs apart, and removing the folder first clears what an
  // earlier run with the same id may have left.
  auto root = std::filesystem::temp_directory_path() / ("vn-migrate-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  {
    BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_DATA_DIR", (root / "data").string()},
                                        {"XDG_DATA_HOME", (root / "home").string()}});
    // A relative path is refused before the real move is tried on the same bridge.
    EXPECT_EQ(err(bridge.call("migrate_database", {{"newDir", "not/absolute"}})),
              "Invalid destination path: the folder must be an absolute path");
    EXPECT_EQ(ok(bridge.call("migrate_database", {{"newDir", (root / "moved").string()}})), nullptr);
    EXPECT_TRUE(std::filesystem::exists(root / "moved" / "data.db"));
    EXPECT_EQ(ok(bridge.call("get_cache_directory")), (root / "moved").string());
    EXPECT_TRUE(ok(bridge.call("get_data_sources")).is_array()) << "commands work on the moved file";
    EXPECT_EQ(bridge.finish(), 0);
  }
  {
    // The environment still names the old data folder, so the moved location can only come from
    // what the first process saved.
    BridgeClient bridge(VARNITUDE_EXE, {{"VARNITUDE_DATA_DIR", (root / "data").string()},
                                        {"XDG_DATA_HOME", (root / "home").string()}});
    EXPECT_EQ(ok(bridge.call("get_cache_directory")), (root / "moved").string())
        << "remembered in config.json";
    EXPECT_EQ(bridge.finish(), 0);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vn::testing

namespace vn::testing {
namespace {

// An answer line's raw bytes up to the end of its id.
std::string id_prefix(const std::string& line) {
  // A marker that is absent gives npos, the largest value, so min picks the one that is there. For
  // {"id":1.50,"ok":"1.3.3"} the result is {"id":1.50 without the closing brace.
  const auto ok = line.find(",\"ok\":");
  const auto err = line.find(",\"err\":");
  return line.substr(0, std::min(ok, err));
}

TEST(HeadlessBridge, AnswersUnderTheIdTextAsWritten) {
  BridgeClient bridge(VARNITUDE_EXE);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":123456789012345678901234567890,"cmd":"get_app_version"})", "123456789012345678901234567890"},
      {R"({"id":1.50,"cmd":"get_app_version"})", "1.50"},
      {R"({"id":"a\u0062","cmd":"no_such_command"})", R"("a\u0062")"},
      {R"({"id":[1, {"a":2}],"cmd":42})", R"([1, {"a":2}])"},
      {R"({"id":1,"id":2,"cmd":"get_app_version"})", "null"},
      // Not JSON: the id is read as far as the line is well-formed.
      {R"({"id": 7, "cmd":)", "7"},
      {R"({"id":"x-1","cmd":"get_app_version"} trailing)", R"("x-1")"},
      {R"({"args":{"a":[1,2]},"id":-3e2,"cmd":"get_app_version",)", "-3e2"},
      {R"({"cmd":"get_app_version","args":{"a":)"
       "\xff"
       R"(},"id":9})",
       "null"},
      {R"({"id":"\ud800","cmd":"get_app_version")", "null"},
      {R"({"id":12,)", "12"},
      {"not json", "null"},
      {R"([{"id":1}])", "null"},
  };
  for (const auto& [line, id] : cases) {
    bridge.send_line(line);
    auto answer = bridge.read_line();
    ASSERT_TRUE(answer) << line;
    EXPECT_EQ(id_prefix(*answer), "{\"id\":" + id) << line;
    // Copying the id's text into the answer must still leave the whole line valid JSON.
    EXPECT_TRUE(json::accept(*answer)) << *answer;
  }
  EXPECT_EQ(bridge.finish(), 0);
}

TEST(HeadlessBridge, OverlongLineIsSkippedToItsEnd) {
  BridgeClient bridge(VARNITUDE_EXE);
  const std::string chunk(1 << 20, 'x');
  // 256 chunks of 1 MiB make 268,435,456 bytes, exactly the limit; the y sent next takes the line
  // one byte over.
  for (int i = 0; i < 256; ++i) bridge.send_bytes(chunk);
  bridge.send_bytes("y\n");
  // One error answers the whole line. If its tail were read as a new request, a second error would
  // arrive before the version below.
  EXPECT_EQ(*bridge.read_line(), R"({"id":null,"err":"invalid request: line too long"})");
  EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3") << "the next line is read as usual";
  // A line of exactly the limit is still taken (and fails as the JSON it is not).
  for (int i = 0; i < 256; ++i) bridge.send_bytes(chunk);
  bridge.send_bytes("\n");
  auto answer = json::parse(*bridge.read_line());
  EXPECT_EQ(answer["err"], "invalid request: expected value at line 1 column 1");
  EXPECT_EQ(bridge.finish(), 0);
}

// A client that stops reading: the bridge stops taking requests until its output drains, and
// then every answer arrives exactly once.
TEST(HeadlessBridge, UnreadOutputHoldsTheInputBackAndLosesNothing) {
  BridgeClient bridge(VARNITUDE_EXE);
  // Once the bridge has started (and widened its output), back to the usual 64 KiB: what the
  // pipes and the queue hold stays far below the calls.
  ASSERT_TRUE(bridge.call("get_app_version").contains("ok"));
  ASSERT_TRUE(bridge.resize_output(64 * 1024));
  // Each request takes 33 to 37 bytes, so the batch comes to about 1.1 MB, far more than 64 KiB
  // pipes can hold.
  constexpr int kCalls = 30'000;
  std::string batch;
  for (int i = 0; i < kCalls; ++i) batch += json{{"id", i}, {"cmd", "get_app_version"}}.dump() + "\n";
  std::atomic<bool> sent{false};
  // The send needs its own thread because it is expected to block until this thread starts
  // reading. The flag is atomic since it is read while the sender may still be running.
  std::thread sender([&] {
    bridge.send_bytes(batch);
    sent = true;
  });
  // Gives the sender time to finish if nothing held it back; the check after it needs the bridge
  // to have stalled by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(sent) << "the bridge kept reading although nothing read its answers";
  std::vector<int> seen(kCalls, 0);
  for (int i = 0; i < kCalls; ++i) {
    auto line = bridge.read_line();
    ASSERT_TRUE(line) << "answers stopped after " << i;
    auto value = json::parse(*line);
    ++seen[value["id"].get<int>()];
  }
  sender.join();
  EXPECT_TRUE(sent);
  // Counts the ids seen exactly once, so a lost answer and a doubled one both lower the total.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kCalls);
  EXPECT_EQ(bridge.finish(), 0);
}

// A client that goes away: the bridge finishes what it took, writes nothing more and ends with
// an exit code (not a signal), also while its input stays open.
TEST(HeadlessBridge, ClosedOutputEndsTheBridgeAfterTheCallsInFlight) {
  auto root = std::filesystem::temp_directory_path() / ("vn-closed-out-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  // Shared by both processes below, so the second can read what the first one stored.
  const std::map<std::string, std::string> env{{"VARNITUDE_DATA_DIR", (root / "data").string()},
                                               {"XDG_DATA_HOME", (root / "home").string()}};
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "home");
  {
    BridgeClient bridge(VARNITUDE_EXE, env);
    EXPECT_EQ(ok(bridge.call("get_app_version")), "1.3.3");
    // Closed before the request goes out, so its answer has nowhere to go. The request is then
    // sent with send_line, as no reply can be waited for.
    bridge.close_output();
    const json config = {{"name", "kept"}, {"type", "mysql"}, {"host", "127.0.0.1"}, {"port", 3306}};
    bridge.send_line(json{{"id", 1}, {"cmd", "create_data_source"}, {"args", {{"config", config}}}}.dump());
    // The bridge's input has not been closed here, so the exit has to follow from the closed
    // output.
    EXPECT_EQ(bridge.wait_exit(), 1);
  }
  {
    BridgeClient bridge(VARNITUDE_EXE, env);
    // A fresh process reads the stored sources: the row is there although its answer could not be
    // delivered.
    auto sources = ok(bridge.call("get_data_sources"));
    ASSERT_EQ(sources.size(), 1u) << "the call in flight finished";
    EXPECT_EQ(sources[0]["name"], "kept");
    EXPECT_EQ(bridge.finish(), 0);
  }
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vn::testing
