// The client session against the fake peer: login, statements, updates, commit, close, the
// frame reader's faults and TLS.

#include "wire/dameng/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hostile_peer.h"
#include "peer.h"
#include "peer_table.h"
#include "wire/dameng/row.h"
#include "wire/dameng/transport.h"

namespace vn::wire::dameng {
namespace {

using testing::Peer;
using namespace std::chrono_literals;

constexpr const char* kUser = "SYSDBA";
constexpr const char* kPassword = "secret";

// Logs in with the pair the peer accepts. A failed login is recorded but the client is still
// returned, since a function with a result cannot use ASSERT.
DmClient logged_in(const Peer& peer, DmTimeouts timeouts = {}) {
  DmClient c("127.0.0.1", peer.port, DmStop{}, timeouts);
  auto r = dm_connect(c, kUser, kPassword);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return c;
}

// Maps success to a fixed text, so a table can expect success and errors in one column and a
// failed check prints something readable.
std::string error_of(const auto& outcome) {
  return outcome ? std::string("<success>") : outcome.error().display();
}

TEST(DmLogin, FramesOnTheWireAndKeyForms) {
  // Each scenario varies the peer's start-up reply or how it is delivered; the outcome of the
  // login must be the same for all of them.
  for (const char* scenario : {"", "key=0", "key=64", "key=100", "startup=187", "pieces=1"}) {
    Peer peer(scenario);
    DmClient c = logged_in(peer);
    EXPECT_EQ(c.state, DmState::LoggedIn) << scenario;
    EXPECT_EQ(c.header_word, 0x5EEDu) << scenario;
    EXPECT_FALSE(c.gb18030_text);
    const auto frames = peer.frames();
    ASSERT_EQ(frames.size(), 2u) << scenario;
    // The expected start-up payload is built with the client's own encoder. So this checks which
    // parameters are sent, not how they are encoded.
    DmStartupParams params = dm_default_startup_params();
    params.version = "8.1.3.62";
    const Bytes startup = dm_encode_startup(params);
    EXPECT_EQ(frames[0].type, kDmStartup);
    EXPECT_EQ(frames[0].payload, std::string(startup.begin(), startup.end()));
    EXPECT_EQ(frames[1].type, kDmLogin);
    // The session word comes with the login reply, so the login frame itself still carries 0.
    EXPECT_EQ(frames[1].word, 0u);
    EXPECT_TRUE(frames[0].sum_ok && frames[1].sum_ok);
    // The peer accepted the scrambled credentials, so the key was applied as it sent it.
    const std::size_t key_len = std::string(scenario) == "key=0" ? 0 : c.server_key.size();
    // The user name starts after four bytes and has six letters. It must be readable exactly when
    // the peer sent no key; with a key those bytes are scrambled.
    EXPECT_EQ(frames[1].payload.substr(4, 6) == "SYSDBA", key_len == 0) << scenario;
  }
}

TEST(DmLogin, RefusedAndMalformedReplies) {
  // The state tells how far the login got: a fault during start-up leaves the client Closed, one
  // after it leaves it Started. The last column counts the frames that reached the peer, so it
  // shows whether the client went on to send its login.
  const struct {
    const char* scenario;
    const char* password;
    const char* error;
    DmErrorKind kind;
    DmState state;
    std::size_t frames;
  } cases[] = {
      {"", "wrong", "auth failed: login failed for SYSDBA", DmErrorKind::Auth, DmState::Started, 2},
      {"startup=neg", kPassword, "server error -1: bad version", DmErrorKind::Server, DmState::Closed, 1},
      {"startup=other", kPassword, "connection failed: expected STARTUP_RESPONSE or ACK got msg_type=99",
       DmErrorKind::Connection, DmState::Closed, 1},
      {"startup=badsum", kPassword, "protocol error: checksum mismatch", DmErrorKind::Protocol,
       DmState::Closed, 1},
      {"login=other", kPassword, "connection failed: expected LOGIN_RESPONSE got msg_type=187",
       DmErrorKind::Connection, DmState::Started, 2},
      {"login=short", kPassword, "protocol error: incomplete protocol data", DmErrorKind::Protocol,
       DmState::Started, 2},
      {"login=nochain", kPassword, "auth failed: login failed for SYSDBA", DmErrorKind::Auth,
       DmState::Started, 2},
      {"close=accept", kPassword, "connection failed: connection closed", DmErrorKind::Connection,
       DmState::Closed, 0},
      {"close=30", kPassword, "connection failed: connection closed", DmErrorKind::Connection,
       DmState::Closed, 1},
  };
  for (const auto& k : cases) {
    Peer peer(k.scenario);
    // No time-outs are given here, so the defaults apply; these replies, or the peer's close,
    // arrive without any waiting.
    DmClient c("127.0.0.1", peer.port);
    const auto r = dm_connect(c, kUser, k.password);
    ASSERT_FALSE(r) << k.scenario;
    EXPECT_EQ(r.error().display(), k.error) << k.scenario;
    EXPECT_EQ(r.error().kind, k.kind) << k.scenario;
    EXPECT_EQ(c.state, k.state) << k.scenario;
    EXPECT_EQ(peer.frames().size(), k.frames) << k.scenario;
    if (k.kind == DmErrorKind::Server) {
      EXPECT_EQ(r.error().code, -1);
    }
  }
}

// A start-up or login reply that announces 2 GiB is refused at its header: the peer sends a few
// bytes and then nothing, so a client that waited for the whole payload would time out instead.
TEST(DmLogin, OverLongRepliesAreRefusedUnread) {
  for (const char* scenario : {"startup=huge", "login=huge"}) {
    Peer peer(scenario);
    DmClient c("127.0.0.1", peer.port, DmStop{}, DmTimeouts{300ms, 300ms, 10ms, 10s});
    const auto r = dm_connect(c, kUser, kPassword);
    ASSERT_FALSE(r) << scenario;
    // The kind makes the difference: a client that waited for the payload would report an IO
    // time-out, not a connection error.
    EXPECT_EQ(r.error().kind, DmErrorKind::Connection) << scenario;
    EXPECT_NE(r.error().display().find("announces 2147483647 bytes, more than the 65536"), std::string::npos)
        << scenario << ": " << r.error().display();
  }
}

TEST(DmLogin, FailedLoginStillTakesWordAndEncoding) {
  Peer peer("login=gb,word=77");
  DmClient c("127.0.0.1", peer.port);
  // The login is refused, yet the word and the encoding in the same reply must have been stored
  // before the refusal was reported.
  ASSERT_FALSE(dm_connect(c, kUser, "wrong"));
  EXPECT_EQ(c.header_word, 77u);
  EXPECT_TRUE(c.gb18030_text);
}

TEST(DmQuery, StatementsAndResultForms) {
  Peer peer("pre=neg");  // a refused pre-execute does not stop the statement
  DmClient c = logged_in(peer);

  auto one = dm_query(c, "SELECT 1");
  ASSERT_TRUE(one) << error_of(one);
  ASSERT_EQ(one->rows.size(), 1u);
  EXPECT_EQ(dm_row_get_i64(one->rows[0], 0).value(), 1);
  const auto frames = peer.frames();
  // Start-up and login are frames 0 and 1, so the statement's own frames begin at index 2.
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].type, kDmPreExecute);
  EXPECT_EQ(frames[2].len, 0);
  EXPECT_EQ(frames[3].type, kDmExecute);
  // The statement goes out with a closing zero byte, hence the nine bytes for eight characters.
  EXPECT_EQ(frames[3].payload, std::string("SELECT 1\0", 9));

  auto types = dm_query(c, "SELECT ALL_TYPES");
  ASSERT_TRUE(types) << error_of(types);
  // The expected kinds in column order. The size check below must pass first, since the loop
  // indexes both lists.
  const std::uint32_t kinds[] = {1,  1,  2,  3,  3,  3,  3,  3,  3,  4,  4,  4,  5,  5,
                                 6,  7,  8,  8,  9,  9,  10, 11, 12, 12, 12, 13, 13, 13,
                                 14, 14, 14, 14, 15, 17, 17, 18, 12, 11, 15, 3,  0,  0};
  ASSERT_EQ(types->columns.size(), std::size(kinds));
  for (std::size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(types->columns[i].kind, kinds[i]) << i;
  // at throws on an empty result, which fails the test instead of reading outside the vector.
  const DmRow& row = types->rows.at(0);
  EXPECT_EQ(dm_row_get_str(row, 3).value(), "text \xC3\xA9");
  EXPECT_EQ(dm_row_get_i64(row, 9).value(), -7);
  EXPECT_EQ(dm_row_get_i64(row, 12).value(), std::int64_t{1} << 60);
  EXPECT_EQ(dm_row_get_f64(row, 16).value(), 1.0);
  EXPECT_EQ(dm_row_get_date(row, 20).value(), "2024-12-31 00:00:00");
  EXPECT_EQ(dm_row_get_datetime(row, 22).value(), "2024-12-31 23:59:59.000000001");

  auto nulls = dm_query(c, "SELECT NULLS");
  ASSERT_TRUE(nulls) << error_of(nulls);
  ASSERT_EQ(nulls->rows.size(), 2u);
  EXPECT_TRUE(nulls->rows[0].values[0].is_null());
  // Three cases are kept apart here: NULL, an empty value, and in the second row a length that
  // points beyond the payload, which reads as NULL.
  EXPECT_FALSE(nulls->rows[0].values[1].is_null());  // empty, not NULL
  EXPECT_EQ(nulls->rows[0].values[1].bytes(), "");
  EXPECT_EQ(dm_row_get_str(nulls->rows[0], 2).value(), "x");
  EXPECT_TRUE(nulls->rows[1].values[1].is_null());  // overruns the payload

  auto nocols = dm_query(c, "SELECT NOCOLS");
  ASSERT_TRUE(nocols) << error_of(nocols);
  EXPECT_TRUE(nocols->columns.empty());
  EXPECT_TRUE(nocols->rows.empty());
  // Without columns there are no rows to hand out, but the count in the reply must still come
  // through.
  EXPECT_EQ(nocols->count, 7u);

  auto marker = dm_query(c, "SELECT MARKER");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->rows.size(), 3u);

  auto form7 = dm_query(c, "SELECT FORM7");
  ASSERT_TRUE(form7);
  ASSERT_EQ(form7->columns.size(), 4u);
  EXPECT_EQ(form7->columns[1].ext_number, 32);
  EXPECT_EQ(dm_row_get_datetime(form7->rows.at(0), 2).value(), "2000-01-02 03:04:05");

  auto second = dm_query(c, "SELECT FORM160");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rows.size(), 3u);

  auto ack = dm_query(c, "SELECT ACKSET 4");  // an ACK with a result set and count 0: the rows count
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->count, 4u);

  // The last argument limits how many rows are kept, not how many are read: three of the ten stay,
  // and row_total still counts all ten. Those kept are the first ones, so index 2 holds "row2".
  auto kept = dm_query(c, "SELECT ROWS 10", 3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rows.size(), 3u);
  EXPECT_EQ(kept->row_total, 10u);
  EXPECT_EQ(dm_row_get_str(kept->rows[2], 1).value(), "row2");
}

TEST(DmQuery, DescriptorTextsInTheirEncodings) {
  // The same descriptor bytes are read in two sessions, with and without GB18030 announced at
  // login.
  for (const bool gb : {false, true}) {
    Peer peer(gb ? "login=gb" : "");
    DmClient c = logged_in(peer);
    auto r = dm_query(c, "SELECT TEXTS");
    ASSERT_TRUE(r) << error_of(r);
    ASSERT_EQ(r->columns.size(), 6u);
    if (!gb) {
      EXPECT_EQ(r->columns[0].name, "\xE5\x90\x8D\xE5\xAD\x97");
    }
    // The same two bytes are one character in GB18030. Read as UTF-8 both are ill-formed, so two
    // replacement characters appear.
    EXPECT_EQ(r->columns[1].name, gb ? "\xE4\xB8\xAD" : "\xEF\xBF\xBD\xEF\xBF\xBD");
    // These three names must come out alike in both sessions, so the session's encoding does not
    // decide how they are read.
    EXPECT_EQ(r->columns[2].name, "bom8");
    EXPECT_EQ(r->columns[3].name, "le");
    EXPECT_EQ(r->columns[4].name, "be");
    // Values stay bytes: the getters decide, GB18030 or not.
    EXPECT_FALSE(dm_row_get_str(r->rows.at(0), 5));
    // Two getters for one value: dm_row_get_str refuses bytes that are not UTF-8, while
    // dm_row_get_string replaces them. That holds in the GB18030 session too.
    EXPECT_EQ(dm_row_get_string(r->rows.at(0), 5).value(), "a\xEF\xBF\xBD");
  }
}

// A column with an empty name is a column: the rows stay under their own columns, an empty text
// is not NULL, and the session reads on. A result whose rows do not add up to the count it
// announces is refused rather than handed out.
TEST(DmQuery, EmptyColumnNameAndEmptyValues) {
  // A writable array, because mkdtemp puts the chosen name in place of the X letters.
  char dir[] = "/tmp/vn-dameng-catalog-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::filesystem::path catalog = std::filesystem::path(dir) / "catalog.json";
  // The stream is a temporary: it closes at the end of this statement, so the file is complete
  // before the peer is started with its path.
  std::ofstream(catalog)
      << R"({"SELECT UNNAMED": {"columns": [["A", "INT"], ["", "VARCHAR"], ["C", "VARCHAR"]],)"
      << R"( "rows": [[1, "", "x"], [2, null, "y"]]}})";
  Peer peer("", {"--catalog", catalog.string()});
  DmClient c = logged_in(peer);
  auto r = dm_query(c, "SELECT UNNAMED");
  ASSERT_TRUE(r) << error_of(r);
  ASSERT_EQ(r->columns.size(), 3u);
  EXPECT_EQ(r->columns[1].name, "");
  EXPECT_EQ(r->columns[2].name, "C");
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(dm_row_get_i64(r->rows[0], 0).value(), 1);
  // Checked with ASSERT before bytes is called. The empty text of the first row and the null of
  // the second must stay different on the wire.
  ASSERT_FALSE(r->rows[0].values[1].is_null());
  EXPECT_EQ(r->rows[0].values[1].bytes(), "");
  EXPECT_EQ(dm_row_get_string(r->rows[0], 2).value(), "x");
  EXPECT_TRUE(r->rows[1].values[1].is_null());
  EXPECT_EQ(dm_row_get_string(r->rows[1], 2).value(), "y");
  // A descriptor read with the wrong length would leave bytes behind and spoil this next reply.
  EXPECT_TRUE(dm_query(c, "SELECT 1"));
  std::filesystem::remove_all(dir);
}

TEST(DmQuery, ErrorsKeepTheSessionUsable) {
  Peer peer;
  DmClient c = logged_in(peer);
  // In the long case the server's text has 1 << 20 = 1048576 bytes. The message keeps the first
  // 16384 and reports the other 1032192 as a number.
  const struct {
    const char* statement;
    std::string error;
    DmErrorKind kind;
  } cases[] = {
      {"ERROR TEXT", "query failed: -2: table \"T\" not found", DmErrorKind::Query},
      {"ERROR BARE", "query failed: response_code=-2", DmErrorKind::Query},
      {"ERROR LONG",
       ("query failed: -2: " + std::string(16 * 1024, 'x') + " (the server's text goes on for " +
        std::to_string((1 << 20) - 16 * 1024) + " more bytes)"),
       DmErrorKind::Query},
      {"TYPE 77", "connection failed: unexpected response msg_type=77", DmErrorKind::Connection},
      {"SHORT", "protocol error: incomplete protocol data", DmErrorKind::Protocol},
  };
  for (const auto& k : cases) {
    const auto r = dm_query(c, k.statement);
    ASSERT_FALSE(r) << k.statement;
    EXPECT_EQ(r.error().display(), k.error);
    EXPECT_EQ(r.error().kind, k.kind);
    // A refused statement, and even an unexpected or short reply, must not end the session as long
    // as its frame was read to the end.
    EXPECT_EQ(c.state, DmState::LoggedIn);
    // The reply was read whole, so the next statement meets its own reply.
    const auto next = dm_query(c, "SELECT 1");
    ASSERT_TRUE(next) << k.statement << ": " << error_of(next);
  }
}

TEST(DmQuery, RefusedBeforeAnyIo) {
  // Constructing a client does not connect it, so the port does not matter: the error must come
  // before anything is dialled.
  DmClient fresh("127.0.0.1", 1);
  EXPECT_EQ(error_of(dm_query(fresh, "SELECT 1")), "not connected");
  EXPECT_EQ(error_of(dm_execute_update(fresh, "UPDATE ACK 1")), "not connected");

  Peer peer;
  DmClient c = logged_in(peer);
  // The explicit length keeps what follows the zero byte. The statement is sent with a closing
  // zero, so one inside it would end it early for a reader that stops there.
  const auto nul = dm_query(c, std::string_view("SELECT 1\0; DROP TABLE T", 24));
  EXPECT_EQ(error_of(nul), "query failed: statement contains a NUL byte");
  // Not even the pre-execute frame went out, so the check comes before the first write.
  EXPECT_EQ(peer.frames().size(), 2u);  // only the login
  (void)dm_close(c);
  EXPECT_EQ(error_of(dm_query(c, "SELECT 1")), "not connected");

  // As a C string this host would end at the zero byte and name another host than the one given.
  DmClient nul_host(std::string("127.0.0.1\0evil", 14), peer.port);
  EXPECT_EQ(error_of(dm_connect(nul_host, kUser, kPassword)), "config error: host contains a NUL byte");
}

TEST(DmQuery, PeerFaultsMidReply) {
  Peer peer;
  DmClient c = logged_in(peer);
  EXPECT_EQ(error_of(dm_query(c, "BADSUM")), "protocol error: checksum mismatch");
  // A second peer and client, so that the cut reply is met by a new session and not by the one
  // that has just seen a bad checksum.
  Peer cut;
  DmClient d = logged_in(cut);
  EXPECT_EQ(error_of(dm_query(d, "CUT")), "connection failed: connection closed during payload read");
}

TEST(DmUpdate, CountsCommitsAndFollowUps) {
  Peer peer;
  // The first time-out is generous; the 300 ms limit the wait for a follow-up frame, so the case
  // without one ends soon.
  DmClient c = logged_in(peer, DmTimeouts{10s, 300ms, 10ms});
  // An update may be answered by an acknowledgement alone or by one followed by a second frame
  // with the count. The follow-up must be read even when its count is not needed, or the next
  // statement would take it for its own reply. In the last row a count of -1 becomes
  // 18446744073709551615.
  const struct {
    const char* statement;
    std::uint64_t count;
  } cases[] = {
      {"UPDATE ACK 42", 42},
      {"UPDATE EXEC 4", 4},
      {"UPDATE ACKSET 0 same", 5},  // follow-up in the ACK's own write
      {"UPDATE ACKSET 3 same", 3},  // the payload's count wins; the follow-up is still read
      {"UPDATE ACKSET 0 later", 5},
      {"UPDATE ACKSET 0 none", 0},                               // nothing within the follow-up deadline
      {"UPDATE ACKSET 0 ack0", static_cast<std::uint64_t>(-1)},  // a second frame, its count widened
  };
  for (const auto& k : cases) {
    const auto r = dm_execute_update(c, k.statement);
    ASSERT_TRUE(r) << k.statement << ": " << error_of(r);
    EXPECT_EQ(*r, k.count) << k.statement;
    const auto next = dm_query(c, "SELECT 1");  // nothing of the follow-ups is left behind
    ASSERT_TRUE(next) << k.statement << ": " << error_of(next);
  }
  // A negative code in the follow-up fails the update, although the acknowledgement before it was
  // good.
  EXPECT_EQ(error_of(dm_execute_update(c, "UPDATE ACKSET 0 neg")), "query failed: response_code=-9");

  // pre-execute, EXECUTE, COMMIT with the login word
  const auto frames = peer.frames();
  // At least five, because the table above sent many more. Frames 2 to 4 belong to its first
  // statement.
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[2].type, kDmPreExecute);
  EXPECT_EQ(frames[3].type, kDmExecute);
  EXPECT_EQ(frames[4].type, kDmCommit);
  EXPECT_EQ(frames[4].word, 0x5EEDu);
}

TEST(DmUpdate, ExplicitCommitResetsTheWord) {
  Peer peer;
  DmClient c = logged_in(peer);
  ASSERT_TRUE(dm_execute_update(c, "UPDATE ACK 1"));
  ASSERT_TRUE(dm_client_commit(c));
  ASSERT_TRUE(dm_client_commit(c));
  const auto frames = peer.frames();
  // Start-up, login, pre-execute, execute, then three commits: the automatic one and the two
  // explicit ones.
  ASSERT_EQ(frames.size(), 7u);
  EXPECT_EQ(frames[4].word, 0x5EEDu);  // the auto-commit
  EXPECT_EQ(frames[5].word, 0x5EEDu);
  // The automatic commit leaves the login word in place. The first explicit commit still sends it
  // and then sets it to 0, so the second one sends 0.
  EXPECT_EQ(frames[6].word, 0u);
  EXPECT_EQ(c.header_word, 0u);
}

TEST(DmUpdate, CommitReplies) {
  // With automatic commit the update succeeds only if its commit does: a bad commit reply becomes
  // the error of the update.
  const struct {
    const char* scenario;
    const char* error;
  } cases[] = {
      {"commit=0", "<success>"},
      {"commit=neg", "connection failed: COMMIT failed with resp_code=-3"},
      {"commit=other", "connection failed: expected ACK/EXEC_RESPONSE for COMMIT got msg_type=77"},
  };
  for (const auto& k : cases) {
    Peer peer(k.scenario);
    DmClient c = logged_in(peer);
    EXPECT_EQ(error_of(dm_execute_update(c, "UPDATE ACK 1")), k.error) << k.scenario;
  }
  Peer peer;
  DmConfig config = dm_config_new("127.0.0.1", peer.port, kUser, kPassword);
  config.auto_commit = false;
  auto c = dm_connect_with_config(dm_config_with_schema(config, "S1"));
  ASSERT_TRUE(c) << error_of(c);
  ASSERT_TRUE(dm_execute_update(*c, "UPDATE ACK 1"));
  // No commit frame follows when automatic commit is off. The schema in the configuration causes
  // no frame of its own either.
  EXPECT_EQ(peer.types(), (std::vector<int>{kDmStartup, kDmLogin, kDmPreExecute, kDmExecute}));
}

TEST(DmClose, SendsCloseOnlyWhenLoggedIn) {
  Peer peer;
  {
    DmClient c = logged_in(peer);
    ASSERT_TRUE(dm_close(c));
    ASSERT_TRUE(dm_close(c));  // nothing further
    EXPECT_EQ(c.state, DmState::Closed);
  }
  // Read after the client is gone: two calls of dm_close and the destructor together sent a single
  // CLOSE.
  EXPECT_EQ(peer.types(0), (std::vector<int>{kDmStartup, kDmLogin, kDmClose}));
  {
    DmClient c = logged_in(peer);  // dropped while logged in: CLOSE first
  }
  // Index 1 selects the peer's second connection. The destructor ran at the end of the block and
  // sent CLOSE with the session word.
  const auto dropped = peer.frames(1);
  ASSERT_EQ(dropped.size(), 3u);
  EXPECT_EQ(dropped[2].type, kDmClose);
  EXPECT_EQ(dropped[2].word, 0x5EEDu);
  DmClient never("127.0.0.1", peer.port);
  // Closing a client that has never connected is a success, not an error.
  EXPECT_TRUE(dm_close(never));
}

TEST(DmConnect, ConfigFailuresDropTheHalfBuiltClient) {
  Peer peer;
  DmConfig config = dm_config_new("127.0.0.1", peer.port, kUser, "wrong");
  EXPECT_EQ(error_of(dm_connect_with_config(config)), "auth failed: login failed for SYSDBA");
  // After a refused login the client is not in the LoggedIn state, so dropping it sends no CLOSE.
  EXPECT_EQ(peer.types(), (std::vector<int>{kDmStartup, kDmLogin}));  // no CLOSE
  EXPECT_FALSE(config.schema.has_value());
  EXPECT_EQ(dm_config_with_schema(dm_config_with_schema(config, "A"), "B").schema, "B");
}

TEST(DmTransport, OpenAndReadFailures) {
  DmClient none("127.0.0.1", 1);
  EXPECT_EQ(error_of(dm_write_all(none, Bytes{1})), "not connected");
  EXPECT_EQ(error_of(dm_read_frame(none)), "not connected");
  // Without a transport the plain read fails, while the read with a deadline treats it as nothing
  // received: a success that holds no frame.
  auto nothing = dm_read_frame_deadline(none);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is 0, so the system picks a free one. getsockname then tells which, and
  // closing the socket leaves that port without a listener.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  DmClient refused("127.0.0.1", ntohs(addr.sin_port));
  // The texts here and below contain Linux error numbers: 111 for a refused connection, 110 for a
  // time-out.
  EXPECT_EQ(error_of(dm_connect(refused, kUser, kPassword)), "IO error: Connection refused (os error 111)");

  // The client looks no name up: its caller hands it the addresses.
  DmClient unknown("no-such-host.invalid", 5236);
  EXPECT_EQ(error_of(dm_connect(unknown, kUser, kPassword)),
            "config error: host is a name and no addresses were given for it");

  Peer stall("stall=startup");
  // The peer holds back its start-up reply. The first time-out, 200 ms, is the one that ends the
  // read.
  DmClient slow("127.0.0.1", stall.port, DmStop{}, DmTimeouts{200ms, 2s, 10ms});
  EXPECT_EQ(error_of(dm_connect(slow, kUser, kPassword)), "IO error: Connection timed out (os error 110)");
}

// A peer that turns hostile at a phase of the session: each read waits at most the client's read
// time-out, and a reply announced longer than a short reply may be is refused unread, so a login
// and an update with its commit end within that time-out whatever the peer does.
TEST(DmTransport, EveryPhaseEndsWithinTheReadTimeOut) {
  using vn::testing::Hostile;
  using vn::testing::Phase;
  using vn::testing::PhaseRow;
  const std::string timed_out = "IO error: Connection timed out (os error 110)";
  auto rows = vn::testing::phase_rows(vn::testing::kPhaseDeadline, [&](Phase p, Hostile h) -> std::string {
    // Silence and a stall inside a frame look alike to the client: both run into the read
    // time-out. A flood is refused by its announced length, and for unrelated frames the text
    // depends on the phase.
    if (h == Hostile::silent || h == Hostile::stalls_mid_frame) return timed_out;
    return h == Hostile::floods ? testing::kFloodRefusedText : testing::unrelated_frames_text(p);
  });
  // Shared by the two callbacks below: the first stores the port of the new peer and the second
  // connects to it, so a row's peer must be made before its operation runs.
  std::uint16_t port = 0;
  vn::testing::for_each_phase_row(
      rows, {.peer =
                 [&](const PhaseRow& row) {
                   auto peer = std::make_shared<Peer>(testing::hostile_scenario(row.phase, row.hostile));
                   port = peer->port;
                   // The shared_ptr<void> hides the type but keeps the right deleter, so the peer
                   // lives as long as the runner holds it.
                   return std::shared_ptr<void>(peer);
                 },
             .operation = [&](const PhaseRow& row) -> std::string {
               // An optional, so that the client can be destroyed at a chosen point and its
               // destructor timed.
               std::optional<DmClient> c(std::in_place, "127.0.0.1", port, DmStop{},
                                         DmTimeouts{row.deadline, row.deadline, 10ms});
               std::string text;
               // A fault in the start-up or login phase ends here. Otherwise the update runs,
               // which covers the execute and commit phases.
               if (auto in = dm_connect(*c, kUser, kPassword); !in) {
                 text = in.error().display();
               } else {
                 text = error_of(dm_execute_update(*c, "UPDATE ACK 3"));
               }
               // A failed exchange leaves nothing to wait for: the close does not take a read's
               // time-out of its own.
               const auto closing = std::chrono::steady_clock::now();
               c.reset();
               // Half the deadline tells the two behaviours apart: a close that waited for a read
               // would take at least the whole deadline.
               EXPECT_LT(std::chrono::steady_clock::now() - closing, row.deadline / 2) << "the close waited";
               return text;
             }});
}

TEST(DmTransport, BestEffortReadTakesWhatCame) {
  Peer peer;
  DmClient c = logged_in(peer);
  // The frame is written by hand because dm_query would read the reply itself and report the cut
  // as an error.
  ASSERT_TRUE(dm_write_all(c, dm_build_frame(kDmExecute, 0, dm_encode_execute("CUT"))));
  auto frame = dm_read_frame_deadline(c);
  ASSERT_TRUE(frame) << error_of(frame);
  ASSERT_TRUE(frame->has_value());
  EXPECT_GT((*frame)->header.payload_len, 0);
  // The peer sends half of the announced payload and hangs up. The best-effort read hands out that
  // half instead of failing.
  EXPECT_EQ((*frame)->payload.size(), static_cast<std::size_t>((*frame)->header.payload_len / 2));

  Peer bad;
  DmClient d = logged_in(bad);
  ASSERT_TRUE(dm_write_all(d, dm_build_frame(kDmExecute, 0, dm_encode_execute("BADSUM"))));
  auto none = dm_read_frame_deadline(d);
  // A frame with a bad checksum is dropped as if nothing had come: no error and no frame.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// The certificates are made once for the whole suite and shared through the static directory; each
// test picks one by name for its peer.
class DmTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir_template[] = "/tmp/vn-dameng-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    dir_ = dir_template;
    // The "good" certificate covers the name and the address that the tests dial, while "wrong"
    // covers a name that is never dialled.
    ASSERT_TRUE(testing::make_test_certs(
        dir_, {{"good", "DNS:localhost,IP:127.0.0.1"}, {"wrong", "DNS:wrong.example"}}));
    // OpenSSL's default trust store is taken from this variable, so it must be set before the
    // first TLS client is made.
    setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed clean-up cannot abort the test
    // run.
    std::filesystem::remove_all(dir_, ec);
  }
  static std::vector<std::string> cert(const char* name) {
    return {"--cert", dir_ + "/" + name + ".pem", "--key", dir_ + "/" + name + ".key"};
  }
  static inline std::string dir_;
};

TEST_F(DmTls, VerifiedByNameAndByAddress) {
  Peer peer("", cert("good"));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    DmConfig config = dm_config_new(host, peer.port, kUser, kPassword);
    // The client does not look names up, so the addresses for localhost must be supplied along
    // with the name.
    config.addresses = testing::addresses_of(host, peer.port);
    config.use_tls = true;
    auto c = dm_connect_with_config(config);
    ASSERT_TRUE(c) << host << ": " << error_of(c);
    auto r = dm_query(*c, "SELECT ROWS 200");
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(r->rows.size(), 200u);
    // Here the follow-up comes in the same write as the acknowledgement. Its bytes may then
    // already lie decrypted in the TLS layer, where waiting on the socket would not show them.
    EXPECT_TRUE(dm_execute_update(*c, "UPDATE ACKSET 0 same"));
  }
}

TEST_F(DmTls, WrongNameFailsAndKeepsThePreviousTransport) {
  Peer plain;
  Peer wrong("", cert("wrong"));
  DmClient c = logged_in(plain);
  const std::uint16_t plain_port = c.port;
  c.port = wrong.port;
  // Opens a TLS connection to the other peer while the client is still logged in to the first. The
  // new transport may replace the old one only after its handshake has succeeded.
  const auto r = dm_open_transport(c, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, DmErrorKind::Connection);
  // Finding the text at position 0 makes this a prefix check, so the detail after it may vary.
  EXPECT_EQ(r.error().text.rfind("TLS handshake failed: certificate verify failed", 0), 0u) << r.error().text;
  c.port = plain_port;
  EXPECT_TRUE(dm_query(c, "SELECT 1"));  // still on the first connection
}

TEST_F(DmTls, TheServerNameIsCheckedWhateverAddressIsDialled) {
  Peer wrong("", cert("wrong"));
  for (const auto& [name, verifies] :
       {std::pair<const char*, bool>{"wrong.example", true}, {"localhost", false}}) {
    DmConfig config = dm_config_new("127.0.0.1", wrong.port, kUser, kPassword);
    config.server_name = name;
    config.use_tls = true;
    auto c = dm_connect_with_config(config);
    EXPECT_EQ(static_cast<bool>(c), verifies) << name << ": " << error_of(c);
    if (!verifies) {
      EXPECT_NE(error_of(c).find("certificate verify failed"), std::string::npos) << error_of(c);
    }
  }
}

}  // namespace
}  // namespace vn::wire::dameng
