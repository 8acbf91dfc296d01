/*
 * Follows a command from its name and arguments to its single answer. A request names the command
 * and carries its arguments and a reply channel, whose callback stores the answer where the test
 * can look at it. dispatch_command refuses an unknown name without answering, while deliver_call
 * turns that into an error answer. The event loop moves only when a test calls run(), so the state
 * between dispatch and handler can be checked. The later tests cover how arguments are decoded and
 * which error text each bad shape gives.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <string>

using namespace std::string_view_literals;

#include "app/dispatcher.h"
#include "app/services.h"

namespace vn::app {
namespace {

// Member order matters: services is built from io's executor and the address of events, so both
// must be constructed before it and destroyed after it. The reply callback keeps `this`, so a
// request must not outlive its Harness.
struct Harness {
  asio::io_context io;
  NullEventEmitter events;
  AppServices services{io.get_executor(), &events};
  // Empty until a reply arrives. A second answer would overwrite the first unseen, so tests about
  // the number of answers keep their own counter.
  std::optional<Answer> answer;

  Request request(std::string name, Arguments args = {}) {
    return Request{std::move(name), std::move(args), ReplyChannel([this](Answer a) { answer = std::move(a); })};
  }
};

TEST(CommandTable, MatchesExactNamesOnly) {
  EXPECT_NE(find_command("get_app_version"), nullptr);
  EXPECT_NE(find_command("is_write_mode"), nullptr);
  // The sv suffix keeps the trailing NUL in the view: 16 characters against the 15 of the real
  // name. As a plain C string it would end at the NUL and match.
  for (std::string_view name : std::initializer_list<std::string_view>{"Get_app_version", "get_app_version ", " get_app_version", "getappversion",
                                "get_app_versio", "get_app_version\0"sv, "", "x",
                                "a_name_that_is_much_longer_than_any_command_name"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
}

// Guards against an entry that stands in the table but that the lookup can't reach, whatever
// commands are added later.
TEST(CommandTable, EveryEntryFindsItself) {
  for (const auto& entry : command_table()) {
    const CommandEntry* found = find_command(entry.name);
    ASSERT_NE(found, nullptr) << entry.name;
    EXPECT_EQ(found->name, entry.name);
  }
}

TEST(Dispatch, UnknownNameIsLeftToTheCallerUnanswered) {
  Harness h;
  Request r = h.request("Get_app_version");
  EXPECT_FALSE(dispatch_command(r, h.services));
  EXPECT_FALSE(r.reply.answered());
  // The refused request still holds its unused reply channel, so it can be handed on; deliver_call
  // then answers it with the error.
  deliver_call(std::move(r), h.services);
  ASSERT_TRUE(h.answer);
  EXPECT_FALSE(h.answer->ok);
  EXPECT_EQ(h.answer->json, R"("Command Get_app_version not found")");
}

TEST(Dispatch, TaskCommandReturnsBeforeTheHandlerRuns) {
  Harness h;
  Request r = h.request("get_app_version");
  EXPECT_TRUE(dispatch_command(r, h.services));
  EXPECT_FALSE(h.answer) << "answered inside the dispatch call";
  // run() returns once the loop has no work left, so the queued handler has finished and its
  // answer can be checked right after.
  h.io.run();
  ASSERT_TRUE(h.answer);
  EXPECT_TRUE(h.answer->ok);
  // The quotes belong to the JSON text of the answer. The literal has to change together with the
  // version the command reports.
  EXPECT_EQ(h.answer->json, R"("1.3.3")");
}

TEST(Dispatch, ImmediateCommandAnswersInsideTheCall) {
  Harness h;
  // A bytes payload has no keys to read, yet this command must still succeed. io.run() is left out
  // on purpose: the answer has to be there without it.
  Request r = h.request("is_write_mode", Arguments(Arguments::Bytes{"whatever"}));
  EXPECT_TRUE(dispatch_command(r, h.services));
  ASSERT_TRUE(h.answer);
  EXPECT_TRUE(h.answer->ok);
  EXPECT_TRUE(h.answer->json == "false" || h.answer->json == "true");
}

TEST(Dispatch, AbandonedTaskStillAnswersOnce) {
  // Declared outside the block because the callback may write to them as late as the destruction
  // of io.
  std::optional<Answer> answer;
  int answers = 0;
  {
    asio::io_context io;
    NullEventEmitter events;
    // Destruction runs in reverse, so services and events are already gone when io drops the task;
    // the answer given then can't depend on them.
    AppServices services{io.get_executor(), &events};
    Request r{"get_app_version", {}, ReplyChannel([&](Answer a) {
                ++answers;
                answer = std::move(a);
              })};
    ASSERT_TRUE(dispatch_command(r, services));
    // io is destroyed without running: the pending task is dropped.
  }
  EXPECT_EQ(answers, 1);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
}

TEST(ReplyChannel, TakesExactlyOneAnswer) {
  int answers = 0;
  Answer last;
  {
    // The inner block destroys the channel before the count is checked, so an extra answer from
    // its destructor would be noticed too.
    ReplyChannel reply([&](Answer a) {
      ++answers;
      last = std::move(a);
    });
    reply.resolve("1");
    reply.resolve("2");
    reply.reject("late");
  }
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.json, "1");
}

TEST(ReplyChannel, ErrorIsSentAsJsonString) {
  Answer last;
  ReplyChannel reply([&](Answer a) { last = std::move(a); });
  // The message holds real quotes and a real newline; the raw literal below expects each as a
  // two-character JSON escape.
  reply.reject("bad \"thing\"\n");
  EXPECT_FALSE(last.ok);
  EXPECT_EQ(last.json, R"("bad \"thing\"\n")");
}

struct ArgCase {
  const char* name;
  Arguments args;
  std::string expected_error;
};

TEST(Arguments, DecodingErrorsNameKeyAndCommand) {
  std::vector<ArgCase> cases;
  cases.push_back({"missing", Arguments(nlohmann::json::object()),
                   "invalid args `datasourceId` for command `execute_mysql_query`: command execute_mysql_query "
                   "missing required key datasourceId"});
  // An array has no keys, so it reads as a missing key rather than as a wrong type.
  cases.push_back({"not an object", Arguments(nlohmann::json::array({1})),
                   "invalid args `datasourceId` for command `execute_mysql_query`: command execute_mysql_query "
                   "missing required key datasourceId"});
  cases.push_back({"bytes", Arguments(Arguments::Bytes{"x"}),
                   "invalid args `datasourceId` for command `execute_mysql_query`: command execute_mysql_query "
                   "expected a value for key datasourceId but the IPC call used a bytes payload"});
  // The string "7" is not converted to a number.
  cases.push_back({"wrong type", Arguments(nlohmann::json{{"datasourceId", "7"}}),
                   "invalid args `datasourceId` for command `execute_mysql_query`: invalid type: string \"7\", "
                   "expected i64"});
  // A key that is present but null is a type error, unlike the absent key of the first case.
  cases.push_back({"null for required", Arguments(nlohmann::json{{"datasourceId", nullptr}}),
                   "invalid args `datasourceId` for command `execute_mysql_query`: invalid type: null, "
                   "expected i64"});
  for (auto& c : cases) {
    // Binding comes before decoding because the error texts quote the command's name.
    c.args.bind_command("execute_mysql_query");
    auto r = c.args.required<std::int64_t>("datasourceId");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected_error) << c.name;
  }
}

TEST(Arguments, OptionalAbsentAndNullReadAsNone) {
  Arguments absent(nlohmann::json{{"other", 1}});
  Arguments null(nlohmann::json{{"addr", nullptr}});
  Arguments given(nlohmann::json{{"addr", " h:1 "}});
  for (auto* a : {&absent, &null, &given}) a->bind_command("set_socks5_proxy");
  // Two layers: the outer result says whether decoding worked, and `*` opens it to the inner
  // optional, which is empty for an absent or null key.
  EXPECT_EQ(*absent.optional<std::string>("addr"), std::nullopt);
  EXPECT_EQ(*null.optional<std::string>("addr"), std::nullopt);
  EXPECT_EQ(*given.optional<std::string>("addr"), " h:1 ");
  // A value of the wrong type is an error even for an optional argument; it does not read as none.
  Arguments wrong(nlohmann::json{{"addr", 5}});
  wrong.bind_command("set_socks5_proxy");
  EXPECT_EQ(wrong.optional<std::string>("addr").error(),
            "invalid args `addr` for command `set_socks5_proxy`: invalid type: integer `5`, expected a string");
}

// A request as the bridges read it: the generic value, and the keys its text repeats.
Arguments arguments_of(std::string_view request_text) {
  // The parsed value holds one member per key, so a repeat no longer shows in it; that is why the
  // text itself is scanned as well.
  auto parsed = nlohmann::json::parse(request_text);
  Arguments args(parsed["args"]);
  args.note_repeated_key(repeated_argument_key(request_text, "args"));
  return args;
}

// A key given twice anywhere in the arguments (an argument, a record's field, a member of a
// generic value, inside arrays) fails the call with the first repeat of the text named; the
// command never runs.
TEST(Arguments, AKeyGivenTwiceAnywhereFails) {
  struct Case {
    const char* command;
    const char* request;
    bool ok;
    std::string answer;
  };
  const std::string empty_page = R"({"results":[],"count":0,"has_more":false,"limit":100})";
  // The error pairs the top-level argument with the repeated key, however deep: `filters` with `y`
  // for a repeat inside an array. The earliest repeat in the text wins: in the second case `x`
  // repeats before `objectTypes` does. The same key in two sibling objects, as `k` under `a` and
  // `b`, is no repeat. The last case differs from the one before it by having no repeats, and its
  // database error shows that the command was reached.
  const Case cases[] = {
      {"search_metadata", R"({"cmd":"search_metadata","args":{"query":" ","filters":{"exactMatch":false,"exactMatch":true}}})",
       false, R"("invalid args `filters` for command `search_metadata`: duplicate field `exactMatch`")"},
      {"search_metadata", R"({"args":{"query":" ","filters":{"objectTypes":[],"x":1,"x":2,"objectTypes":null}},"cmd":"search_metadata"})",
       false, R"("invalid args `filters` for command `search_metadata`: duplicate field `x`")"},
      {"search_metadata", R"({"cmd":"search_metadata","args":{"query":"orders","query":" ","filters":{"x":1,"x":{"y":1,"y":2}}}})",
       false, R"("invalid args `query` for command `search_metadata`: duplicate field `query`")"},
      {"search_metadata", R"({"cmd":"search_metadata","args":{"query":" ","filters":{"x":[1,{"y":1,"z":2,"y":2}]}}})",
       false, R"("invalid args `filters` for command `search_metadata`: duplicate field `y`")"},
      {"search_metadata", R"({"cmd":"search_metadata","args":{"query":" ","filters":[null,null,null,null,true]}})", true,
       empty_page},
      {"search_metadata", R"({"cmd":"search_metadata","args":{"query":" ","filters":{"a":{"k":1},"b":{"k":2}}}})", true,
       empty_page},
      // (A request that gives its arguments twice is refused whole by the envelope's check.)
      {"search_metadata", R"({"args":{"filters":{"exactMatch":true,"exactMatch":true}},"args":{"query":" "},"cmd":"search_metadata"})",
       false, R"("invalid args `filters` for command `search_metadata`: duplicate field `exactMatch`")"},
      {"test_connection_with_config",
       R"({"cmd":"test_connection_with_config","args":{"config":{"name":"n","type":"t","host":"h","port":1,"host":"g"}}})",
       false, R"("invalid args `config` for command `test_connection_with_config`: duplicate field `host`")"},
      {"delete_data_source", R"({"cmd":"delete_data_source","args":{"id":"keep","id":"victim"}})", false,
       R"("invalid args `id` for command `delete_data_source`: duplicate field `id`")"},
      {"add_favorite",
       R"({"cmd":"add_favorite","args":{"request":{"datasource_id":"d","datasource_type":"mysql","object_type":"table",)"
       R"("object_name":"a","object_path":"p","navigation_metadata":{"k":1,"k":2},"object_name":"b"}}})",
       false, R"("invalid args `request` for command `add_favorite`: duplicate field `k`")"},
      {"add_favorite",
       R"({"cmd":"add_favorite","args":{"request":{"datasource_id":"d","datasource_type":"mysql","object_type":"table",)"
       R"("object_name":"a","object_path":"p","navigation_metadata":{"k":1,"j":2}}}})",
       false, R"("Database not initialized")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // A fresh Harness for each case, so an answer left from the previous one can't satisfy the
    // check.
    Harness h;
    deliver_call(h.request(c.command, arguments_of(c.request)), h.services);
    h.io.run();
    ASSERT_TRUE(h.answer);
    EXPECT_EQ(h.answer->ok, c.ok);
    EXPECT_EQ(h.answer->json, c.answer);
  }
}

}  // namespace
}  // namespace vn::app
