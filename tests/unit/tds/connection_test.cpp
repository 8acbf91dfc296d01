/*
 * Exercises a TDS client connection end to end over loopback. A test typically starts a TdsPeer
 * with a scenario, opens a Connection to its port, sends a statement and compares the decoded
 * Reply, and often the peer's log, with literal values. The fixture's open, must_open and run wait
 * for the coroutines through runtime::block_on, so a test body stays sequential, and cancelling in
 * mid-call takes a second thread. The peer must exist before open, because its constructor is what
 * finds the port. The last test uses an in-process FakeServer instead, for peers that never let
 * open finish.
 */
#include "wire/tds/connection.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdlib>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/spawn.h"
#include "runtime/timer.h"
#include "fake_server.h"
#include "tds_peer.h"
#include "value_show.h"

namespace vn::tds {
namespace {

using testing::show;
using testing::TdsPeer;

class TdsConnectionTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so no runtime is shared between tests.
  // Connections are locals of the test body and are therefore destroyed before it.
  runtime::Runtime rt{2, 1};

  // Leaves trust_server_certificate at its default. Tests that run against the peer's default
  // self-signed certificate rely on that default accepting it.
  ConnectOptions options(std::string database = "master") {
    ConnectOptions o;
    o.user = "sa";
    o.password = "secret";
    o.database = std::move(database);
    o.server_name = "db.test";
    return o;
  }

  // Returns the failure to the caller, for tests that expect open to fail; must_open is the
  // variant for tests that need a connection.
  Result<std::unique_ptr<Connection>> open(const TdsPeer& peer, ConnectOptions o) {
    // The lambda captures nothing and takes its arguments by value, so they are moved into the
    // coroutine frame and live as long as the coroutine does.
    auto op = [](unsigned short port,
                 ConnectOptions o) -> asio::awaitable<Result<std::unique_ptr<Connection>>> {
      asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
      // With use_awaitable a failed connect throws here; only failures of Connection::open itself
      // come back in the Result.
      co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      co_return co_await Connection::open(std::move(socket), std::move(o));
    };
    return runtime::block_on(rt, op(peer.port(), std::move(o)));
  }

  // Records a failure with ADD_FAILURE and returns null, since the ASSERT macros can only be used
  // in functions that return void. Callers must therefore check the pointer before they use it.
  std::unique_ptr<Connection> must_open(const TdsPeer& peer, ConnectOptions o) {
    auto c = open(peer, std::move(o));
    if (!c) ADD_FAILURE() << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // The coroutine holds the connection by reference, which is sound because block_on returns only
  // after the reply is complete. The statement and parameters live in the coroutine frame while
  // execute runs.
  Reply run(Connection& c, std::string statement, std::vector<Parameter> params = {}, ReplyOptions ro = {}) {
    auto op = [](Connection& c, std::string s, std::vector<Parameter> p,
                 ReplyOptions ro) -> asio::awaitable<Reply> { co_return co_await c.execute(s, p, ro); };
    return runtime::block_on(rt, op(c, std::move(statement), std::move(params), ro));
  }
};

TEST_F(TdsConnectionTest, LogsInOverTlsAndSendsTheDatabaseEvenWhenEmpty) {
  TdsPeer peer;
  auto c = must_open(peer, options(""));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tds_version(), 0x74000004u);
  // The options name no database, so this name is not an echo of what the caller passed.
  EXPECT_EQ(c->database(), "master");
  EXPECT_EQ(c->packet_size(), 8000);  // the size the login asks for, as the server granted it
  auto r = run(*c, "SELECT 1");
  ASSERT_FALSE(r.failure) << r.failure->text;
  ASSERT_EQ(r.result_sets.size(), 1u);
  EXPECT_EQ(wire_type_name((*r.result_sets[0].columns)[0].type), "Int4");
  EXPECT_EQ(show(r.result_sets[0].rows.at(0).at(0)), "i32 1");
  const std::string log = peer.log();
  // The peer writes this log, so these checks show what arrived on the wire rather than what the
  // client believes it sent.
  EXPECT_NE(log.find("prelogin encryption=1"), std::string::npos);
  EXPECT_NE(log.find("tls TLSv1.2"), std::string::npos);
  EXPECT_NE(log.find("login version=74000004 user=sa database='' server=db.test packet=8000"), std::string::npos);
  // Procedure 10 is sp_executesql. The lengths count characters: "SELECT 1" has 8, and with no
  // parameters the declaration text is empty but still sent.
  EXPECT_NE(log.find("rpc proc=10 params=@stmt:8,@params:0"), std::string::npos);
}

TEST_F(TdsConnectionTest, RefusedLoginsCarryTheServersText) {
  TdsPeer peer;
  auto o = options();
  o.password = "wrong";
  auto c = open(peer, o);
  ASSERT_FALSE(c);
  // Compared for equality, so the error must be the server's text alone, with no prefix added by
  // the client.
  EXPECT_EQ(c.error(), "Login failed for user 'sa'.");
  auto d = open(peer, options("nodb"));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Cannot open database \"nodb\" requested by the login. The login failed.");
}

// Three pre-login answers, of which only the last may lead to a login. "Not supported" and "off"
// both end the open, each with its own text, so a caller can tell them apart.
TEST_F(TdsConnectionTest, EncryptionIsRequired) {
  {
    TdsPeer peer("notsup");
    auto c = open(peer, options());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("does not support encryption"), std::string::npos);
  }
  {
    TdsPeer peer("encrypt-off");
    auto c = open(peer, options());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().find("requires encryption"), std::string::npos);
  }
  {
    TdsPeer peer("required");
    EXPECT_TRUE(must_open(peer, options()));
  }
}

TEST_F(TdsConnectionTest, ConnectionsSharingASessionResumeIt) {
  // With the certificate checked: the first handshake checks it, the next ones resume.
  TdsPeer peer("normal", "ca");
  ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
  // Both opens below receive copies of these options, and the copies share one TlsResumption
  // through the shared_ptr. That sharing is what lets the second handshake resume the first one's
  // session.
  auto o = options();
  o.trust_server_certificate = false;
  o.resumption = std::make_shared<TlsResumption>();
  auto first = must_open(peer, o);
  auto second = must_open(peer, o);
  // Fresh options carry no resumption object, so this connection must make a full handshake
  // although the same peer has a session to offer.
  auto apart = must_open(peer, options());
  ::unsetenv("SSL_CERT_FILE");
  // Asserted only after the variable is cleared: a failing ASSERT returns from the test and would
  // leave it set for later tests in the process.
  ASSERT_TRUE(first && second && apart);
  // A resumed session must also carry requests, not just complete its handshake.
  auto r = run(*second, "SELECT 1");
  EXPECT_FALSE(r.failure) << r.failure->text;
  const std::string log = peer.log();
  // The leading number is the connection's. The newline straight after the version proves that "
  // resumed" does not follow, which a search without it would miss.
  EXPECT_NE(log.find("1 tls TLSv1.2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("2 tls TLSv1.2 resumed"), std::string::npos) << log;
  EXPECT_NE(log.find("3 tls TLSv1.2\n"), std::string::npos) << log;
}

// Runs each pairing of certificate, expected name and trust setting as its own connection. With
// trust on, even a wrong name passes; with it off, both the signer and the name must match.
TEST_F(TdsConnectionTest, CertificateCheckIsAskedFor) {
  struct Case {
    const char* cert;
    const char* server_name;
    bool trust;
    bool ok;
  };
  const Case cases[] = {
      {"self", "db.test", true, true},    // trusted as presented
      {"self", "db.test", false, false},  // self-signed: no authority vouches for it
      {"ca", "db.test", false, true},     // the right name, signed by a trusted authority
      {"ca", "127.0.0.2", false, true},   // an address in the certificate
      {"wrong-name", "db.test", false, false}, {"wrong-name", "db.test", true, true},
  };
  for (const auto& k : cases) {
    // The certificate is chosen when the peer starts, so each case needs its own process.
    TdsPeer peer("normal", k.cert);
    // The test's authority stands in for the system's; a self-signed certificate meets the
    // system's own authorities only.
    if (std::string(k.cert) != "self") ::setenv("SSL_CERT_FILE", peer.ca_file().c_str(), 1);
    auto o = options();
    o.server_name = k.server_name;
    o.trust_server_certificate = k.trust;
    auto c = open(peer, o);
    ::unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(static_cast<bool>(c), k.ok) << k.cert << " " << k.server_name << " " << (c ? "" : c.error());
    // Looks at the text only where a failure was expected; an unexpected one has already been
    // reported with its error just above.
    if (!c && !k.ok) {
      EXPECT_NE(c.error().find("certificate verify failed"), std::string::npos) << c.error();
    }
  }
}

// One reply carries a column for each type, with sample values in the first row and NULLs in the
// second. The table pairs a column's name with its wire type and the printed form of its value.
TEST_F(TdsConnectionTest, DecodesEveryType) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  auto r = run(*c, "TYPES");
  ASSERT_FALSE(r.failure) << r.failure->text;
  ASSERT_EQ(r.result_sets.size(), 1u);
  const auto& set = r.result_sets[0];
  ASSERT_EQ(set.rows.size(), 2u);
  struct Case {
    const char* column;
    const char* type_name;
    std::string value;
  };
  // Many values sit on an edge. 9007199254740993 is 2^53 + 1, which a double cannot hold. A
  // datetime counts 1/300 s, so ticks 299 and 2 print as .997 and .007. The datetimeoffset is
  // shown in UTC with its offset in minutes: 01:38:09 and 330 mean 07:08:09 local time. Decimals
  // of 38 digits need more than 64 bits, and the n with an accent in UTF-8 takes two bytes where
  // the code page forms take one or two by their own rules.
  const std::vector<Case> cases = {
      {"bit", "Bitn", "true"},
      {"bit_fixed", "Bit", "false"},
      {"tinyint", "Int1", "u8 255"},
      {"smallint", "Int2", "i16 -2"},
      {"int", "Int4", "i32 2147483647"},
      {"bigint", "Int8", "i64 9007199254740993"},
      {"int1_fixed", "Int1", "u8 7"},
      {"int2_fixed", "Int2", "i16 -300"},
      {"int4_fixed", "Int4", "i32 42"},
      {"int8_fixed", "Int8", "i64 -9223372036854775808"},
      {"real", "Float4", "f32 1.5"},
      {"float", "Float8", "f64 -2.25"},
      {"flt4_fixed", "Float4", "f32 0.25"},
      {"flt8_fixed", "Float8", "f64 1e+300"},
      {"money", "Money", "f64 12.3456"},
      {"smallmoney", "Money", "f64 -1.5"},
      {"money_fixed", "Money", "f64 -5"},
      {"money4_fixed", "Money4", "f64 0.0025"},
      {"decimal", "Decimaln", "dec 12.50"},
      {"decimal38", "Decimaln", "dec " + std::string(38, '9')},
      {"decimal38s", "Decimaln", "dec 0." + std::string(38, '1')},
      {"numeric", "Numericn", "dec -0.05"},
      {"datetime", "Datetimen", "dt 1899-12-31 23:59:59.997"},
      {"datetime_fixed", "Datetime", "dt 2024-03-05 07:08:09.007"},
      {"smalldatetime", "Datetimen", "dt 2024-03-05 07:08:00"},
      {"datetim4_fixed", "Datetime4", "dt 1900-01-01 00:00:00"},
      {"date_min", "Daten", "date 0001-01-01"},
      {"date_max", "Daten", "date 9999-12-31"},
      {"time7", "Timen", "time 07:08:09.123456700"},
      {"time0", "Timen", "time 23:59:59"},
      {"datetime2_max", "Datetime2", "dt 9999-12-31 23:59:59.999999900"},
      {"datetime2_3", "Datetime2", "dt 2024-03-05 07:08:09.120"},
      {"datetimeoffset", "DatetimeOffsetn", "dto 2024-03-05 01:38:09.123456700 330"},
      {"uniqueidentifier", "Guid", "guid 6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"varchar", "BigVarChar", "'café!'"},
      {"varchar_gbk", "BigVarChar", "'中文'"},
      {"varchar_utf8", "BigVarChar", "'né!'"},
      {"nvarchar", "NVarchar", "'héllo 😀'"},
      {"nchar", "NChar", "'ab  '"},
      {"char", "BigChar", "'abc'"},
      {"varbinary", "BigVarBin", "bin 0x00abff"},
      {"varbinary_empty", "BigVarBin", "bin 0x"},
      {"binary", "BigBinary", "bin 0x0102"},
      {"nvarchar_max", "NVarchar", "'" + std::string(5000, 'x') + "'"},
      {"varchar_max", "BigVarChar", "''"},
      {"text", "Text", "'old text'"},
      {"ntext", "NText", "'nt'"},
      {"image", "Image", "bin 0xcafe"},
      {"xml", "Xml", "xml <a>1</a>"},
      {"variant_int", "SSVariant", "i32 7"},
      {"variant_nvarchar", "SSVariant", "'v'"},
      {"variant_decimal", "SSVariant", "dec 1.25"},
      {"udt", "Udt", "bin 0x58"},
      {"null_type", "Null", "NULL"},
  };
  const auto& cols = *set.columns;
  for (const auto& k : cases) {
    std::size_t i = 0;
    while (i < cols.size() && cols[i].name != k.column) ++i;
    // Stops on a name the reply lacks, since the index is used unchecked below.
    ASSERT_LT(i, cols.size()) << k.column;
    // The type is the column's, not the value's: a variant column reports SSVariant whatever it
    // holds, while its value prints as the inner type.
    EXPECT_EQ(wire_type_name(cols[i].type), k.type_name) << k.column;
    EXPECT_EQ(show(set.rows[0][i]), k.value) << k.column;
    EXPECT_EQ(show(set.rows[1][i]), "NULL") << k.column;
  }
  // The long binary value came in chunks.
  std::size_t vb = 0;
  while (cols[vb].name != "varbinary_max") ++vb;
  const auto& bytes = std::get<Binary>(set.rows[0][vb]).bytes;
  // Checked before the access to byte 2559, which is the last one; together they show that the
  // final chunk was appended too.
  ASSERT_EQ(bytes.size(), 2560u);
  EXPECT_EQ(static_cast<unsigned char>(bytes[2559]), 255);
  EXPECT_EQ(r.statement_counts, (std::vector<std::uint64_t>{2}));
}

// The limit bounds what is kept in memory, not what is read. Of 7000 rows the first 5001 are
// stored, indexes 0 to 5000, while row_count still reaches 7000.
TEST_F(TdsConnectionTest, KeepsAtMostTheRowLimitAndCountsTheRest) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  auto r = run(*c, "MANY 7000");
  ASSERT_FALSE(r.failure) << r.failure->text;
  ASSERT_EQ(r.result_sets.size(), 1u);
  EXPECT_EQ(r.result_sets[0].rows.size(), 5001u);
  EXPECT_EQ(r.result_sets[0].row_count, 7000u);
  // Rows are numbered from 0, so value 5000 at index 5000 shows that the kept rows are the first
  // ones, with none skipped.
  EXPECT_EQ(show(r.result_sets[0].rows[5000][0]), "i64 5000");
  EXPECT_EQ(show(r.result_sets[0].rows[5000][2]), "'name 5000'");
  // The connection reads on after a large reply.
  auto again = run(*c, "SELECT 1");
  EXPECT_FALSE(again.failure);
}

// Sends the same statement under three keep modes and compares what remains. By default all four
// sets stay, the empty one included; the other modes leave exactly one.
TEST_F(TdsConnectionTest, ResultSetsAndCounts) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  auto all = run(*c, "SETS");
  ASSERT_FALSE(all.failure);
  ASSERT_EQ(all.result_sets.size(), 4u);
  EXPECT_EQ(all.result_sets[1].row_count, 0u);

  auto last = run(*c, "SETS", {}, {ReplyOptions::Keep::last_non_empty});
  ASSERT_EQ(last.result_sets.size(), 1u);
  // Column c identifies the kept set as the last one that has rows, whatever the position of empty
  // sets.
  EXPECT_EQ((*last.result_sets[0].columns)[0].name, "c");
  EXPECT_EQ(last.result_sets[0].rows.size(), 2u);

  auto first = run(*c, "SETS", {}, {ReplyOptions::Keep::first_set});
  ASSERT_EQ(first.result_sets.size(), 1u);
  EXPECT_EQ((*first.result_sets[0].columns)[0].name, "a");

  // Statement counts without rows are kept; the counted closing DONEPROC is not one.
  auto counts = run(*c, "COUNTS");
  ASSERT_FALSE(counts.failure);
  EXPECT_EQ(counts.statement_counts, (std::vector<std::uint64_t>{2, 0, 3}));
  // The sum of the statement counts: 2 + 0 + 3.
  EXPECT_EQ(counts.affected_rows(), 5u);
}

// Tells failures before any result from those after one. In both cases the same connection goes on
// to serve the next statement, because a server error leaves the reply stream readable.
TEST_F(TdsConnectionTest, ServerErrorsSayWhetherAResultCameFirst) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  auto early = run(*c, "ERROR_EARLY x");
  ASSERT_TRUE(early.failure);
  EXPECT_EQ(early.failure->text, "Incorrect syntax near 'x'.");
  EXPECT_TRUE(early.failure->server_error);
  EXPECT_FALSE(early.failure->after_first_result);

  auto late = run(*c, "ERROR_LATE");
  ASSERT_TRUE(late.failure);
  EXPECT_EQ(late.failure->text, "Invalid object name 'no_such_table'.");
  EXPECT_TRUE(late.failure->after_first_result);
  EXPECT_TRUE(c->is_open());  // read to the reply's end: the connection stays usable

  auto info = run(*c, "INFO");
  ASSERT_FALSE(info.failure);
  // An informational message is stored with error false and does not set failure, so the result
  // set is delivered as well.
  ASSERT_EQ(info.messages.size(), 1u);
  EXPECT_FALSE(info.messages[0].error);
  EXPECT_EQ(info.messages[0].number, 5701);
  EXPECT_EQ(show(info.result_sets.at(0).rows.at(0).at(0)), "i32 3");
}

// The server's ENVCHANGE tokens track the connection's transaction: a statement that commits or
// rolls back the transaction ends it (the next request carries no descriptor), a nested BEGIN and
// COMMIT say nothing and leave it open, and the commit is told as it is read.
TEST_F(TdsConnectionTest, TheTransactionIsTrackedFromTheServersChanges) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  // Sends begin or commit as a transaction request of its own rather than as statement text, and
  // waits for the reply.
  auto request = [&](TransactionRequest kind) {
    auto op = [](Connection& c, TransactionRequest k) -> asio::awaitable<Reply> {
      co_return co_await c.transaction(k);
    };
    return runtime::block_on(rt, op(*c, kind));
  };
  // Zero means that no transaction is open.
  EXPECT_EQ(c->transaction_descriptor(), 0u);
  using End = TransactionEnd;
  struct Case {
    std::string statement;
    bool committed, rolled_back, ended;
    End first_end;    // how the transaction the request began ended
    bool still_open;  // that transaction
  };
  // Each statement runs inside a transaction the loop has begun. In the first, COMMIT closes only
  // the nested BEGIN, so no flag is set and the outer one stays open. In the second, COMMIT ends
  // the outer one. XACT_ENDED ends it without saying how, so only ended is set. In the last, both
  // committed and rolled_back are true, and first_end alone tells that the outer transaction was
  // rolled back.
  const Case cases[] = {
      {"BEGIN TRAN; INSERT INTO sink VALUES (1); COMMIT", false, false, false, End::none, true},
      {"INSERT INTO sink VALUES (2); COMMIT", true, false, true, End::committed, false},
      {"BEGIN TRAN; INSERT INTO sink VALUES (3); ROLLBACK", false, true, true, End::rolled_back, false},
      {"INSERT INTO sink VALUES (4); XACT_ENDED", false, false, true, End::ended, false},
      // Its end is the first: the statement's own transaction that follows commits.
      {"INSERT INTO sink VALUES (5); ROLLBACK; BEGIN TRAN; INSERT INTO sink VALUES (6); COMMIT", true, true,
       true, End::rolled_back, false},
  };
  // Each pass must finish with no transaction open, as the next begins its own on the same
  // connection.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    Reply begun = request(TransactionRequest::begin);
    ASSERT_FALSE(begun.failure) << begun.failure->text;
    EXPECT_TRUE(begun.transaction.began);
    // Kept so that the check after the statement can demand this very transaction, not just some
    // open one.
    const std::uint64_t descriptor = c->transaction_descriptor();
    EXPECT_NE(descriptor, 0u);
    int commits_seen = 0;
    ReplyOptions ro;
    ro.on_commit = [&] { ++commits_seen; };
    Reply r = run(*c, k.statement, {}, ro);
    ASSERT_FALSE(r.failure) << r.failure->text;
    EXPECT_EQ(r.transaction.committed, k.committed);
    EXPECT_EQ(r.transaction.rolled_back, k.rolled_back);
    EXPECT_EQ(r.transaction.ended, k.ended);
    EXPECT_EQ(r.transaction.first_end, k.first_end);
    // The callback runs once for a commit and not at all for a nested one. The last case also
    // expects 1: its rollback is not counted, its later commit is.
    EXPECT_EQ(commits_seen, k.committed ? 1 : 0);
    EXPECT_EQ(c->transaction_descriptor(), k.still_open ? descriptor : 0u);
    // Only the nested case gets here. Committing now proves that the outer transaction was still
    // usable and clears the way for the next pass.
    if (k.still_open) {
      Reply committed = request(TransactionRequest::commit);
      ASSERT_FALSE(committed.failure) << committed.failure->text;
      EXPECT_TRUE(committed.transaction.committed);
      EXPECT_EQ(c->transaction_descriptor(), 0u);
    }
  }
  // With none open, a COMMIT is the server's error.
  Reply stray = request(TransactionRequest::commit);
  ASSERT_TRUE(stray.failure);
  EXPECT_EQ(stray.failure->text, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
}

TEST_F(TdsConnectionTest, ParametersAndLongTextsTravelIntact) {
  TdsPeer peer;
  auto c = must_open(peer, options());
  ASSERT_TRUE(c);
  // 5 characters of "ECHO " and 10000 of filler make the 10005 that the log shows for @stmt.
  const std::string long_statement = "ECHO " + std::string(10000, 'y');
  // Quotes, a bracket, a NUL and a character outside the BMP. The NUL is added as a char because a
  // string literal would be cut off at it.
  const std::string odd = std::string("a]b'c\"") + '\0' + "d 😀";
  // nullopt travels as NULL. The lengths 4001 and 4000 lie on either side of the limit for sending
  // a text in one piece.
  auto r = run(*c, long_statement, {odd, std::nullopt, std::string(4001, 'z'), std::string(4000, 'w')});
  ASSERT_FALSE(r.failure) << r.failure->text;
  const auto& row = r.result_sets.at(0).rows.at(0);
  // The echo returns the statement itself and then the four parameters, so parameter n is found at
  // row[n].
  ASSERT_EQ(row.size(), 5u);
  EXPECT_EQ(std::get<std::string>(row[0]), long_statement);
  EXPECT_EQ(std::get<std::string>(row[1]), odd);
  EXPECT_EQ(show(row[2]), "NULL");
  EXPECT_EQ(std::get<std::string>(row[3]).size(), 4001u);
  const std::string log = peer.log();
  // Past 4,000 UTF-16 units a text goes in chunks; at 4,000 it does not.
  EXPECT_NE(log.find("@stmt:10005:plp,@params:"), std::string::npos) << log;
  // The newline directly after 4000 shows that @P4 has no ":plp" mark, while @P3, one character
  // longer, has it.
  EXPECT_NE(log.find("@P3:4001:plp,@P4:4000\n"), std::string::npos) << log;
  EXPECT_NE(log.find("@P2:null"), std::string::npos) << log;

  // A row past the bound on one token ends the reply with its text instead of growing on.
  c.reset();
  auto small = options();
  // The echoed statement alone exceeds this bound, even at one byte for each of its 10005
  // characters.
  small.max_token = 8192;
  auto bounded = must_open(peer, small);
  ASSERT_TRUE(bounded);
  auto past = run(*bounded, long_statement);
  ASSERT_TRUE(past.failure);
  EXPECT_EQ(past.failure->text, "malformed reply: a row or value larger than 8 KiB");
  // Unlike after a server error, the client has stopped inside a token and cannot find the next
  // reply's start, so the connection must not be used again.
  EXPECT_FALSE(bounded->is_open());
}

// Each statement makes the peer send one thing a decoder must refuse, such as a decimal precision
// of 39 where 38 is the maximum, or a time scale of 8 where 7 is. The text must name the cause.
TEST_F(TdsConnectionTest, MalformedRepliesFailClearly) {
  const std::pair<const char*, const char*> cases[] = {
      {"BAD precision", "decimal precision 39"}, {"BAD scale", "time scale 8"},
      {"BAD date", "date past 9999-12-31"},      {"BAD token", "unknown token 0x01"},
      {"BAD type", "unknown data type 0x99"},    {"BAD length", "exceeds its column's"},
  };
  TdsPeer peer;
  for (const auto& [statement, text] : cases) {
    // A new connection for each case, since a malformed reply closes the one it arrived on. The
    // peer process serves them all.
    auto c = must_open(peer, options());
    ASSERT_TRUE(c);
    auto r = run(*c, statement);
    ASSERT_TRUE(r.failure) << statement;
    EXPECT_NE(r.failure->text.find(text), std::string::npos) << statement << ": " << r.failure->text;
    EXPECT_FALSE(c->is_open()) << statement;
  }
}

// A link that breaks during a reply must end run with a failure instead of leaving it waiting or
// returning a short result as complete.
TEST_F(TdsConnectionTest, PeerFaultsEndTheReplyWithAText) {
  TdsPeer peer;
  for (const char* statement : {"EOF_MID_ROW 100", "CLOSE_MID_PACKET"}) {
    auto c = must_open(peer, options());
    ASSERT_TRUE(c);
    auto r = run(*c, statement);
    ASSERT_TRUE(r.failure) << statement;
    EXPECT_NE(r.failure->text.find("connection reset"), std::string::npos) << r.failure->text;
    EXPECT_FALSE(c->is_open());
  }
  // Here the fault comes before a connection exists, so it is reported by open rather than in a
  // Reply.
  TdsPeer closing("close-accept");
  auto c = open(closing, options());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find("connection reset"), std::string::npos) << c.error();
}

TEST_F(TdsConnectionTest, CancelSendsAttentionAndReadsToItsAcknowledgement) {
  TdsPeer peer;
  runtime::CancellationToken token;
  auto o = options();
  // The options hold a copy of the token, and cancelling the test's own token must reach it.
  o.cancel = token;
  auto c = must_open(peer, o);
  ASSERT_TRUE(c);
  std::thread canceller([&] {
    // Waits until the peer has logged the request, for at most 2000 × 5 ms = 10 s plus the log
    // reads, so that the cancel hits the statement and not the login.
    for (int i = 0; i < 2000 && peer.log().find("rpc proc=10") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the first rows time to arrive, since the test expects after_first_result to be set.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.cancel();
  });
  auto r = run(*c, "STALL_ROWS 10");
  // Joined before any ASSERT: a failing one returns, and destroying a joinable std::thread ends
  // the process.
  canceller.join();
  ASSERT_TRUE(r.failure);
  EXPECT_TRUE(r.failure->cancelled);
  EXPECT_TRUE(r.failure->after_first_result);
  EXPECT_FALSE(c->is_open());
  // The peer writes its log in its own time, so the entry may appear after run has returned;
  // polling waits up to about 2 s for it.
  for (int i = 0; i < 200 && peer.log().find("attention") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(peer.log().find("1 attention"), std::string::npos) << peer.log();
}

TEST_F(TdsConnectionTest, CancelIsBoundedWhenTheServerNeverAcknowledges) {
  TdsPeer peer("ignore-attention");
  runtime::CancellationToken token;
  auto o = options();
  o.cancel = token;
  // Limits the wait for an acknowledgement that this peer withholds. Without such a bound, run
  // would not return after the cancel.
  o.attention_bound = std::chrono::milliseconds(200);
  auto c = must_open(peer, o);
  ASSERT_TRUE(c);
  std::thread canceller([&] {
    // Cancels as soon as the request is logged, with no pause for rows, which is why
    // after_first_result is not checked here.
    for (int i = 0; i < 2000 && peer.log().find("rpc proc=10") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  auto r = run(*c, "STALL_ROWS 3");
  canceller.join();
  ASSERT_TRUE(r.failure);
  EXPECT_TRUE(r.failure->cancelled);
  EXPECT_FALSE(c->is_open());
}

// Cancels while open is still waiting, once for the login reply and once for the pre-login reply.
// No request reaches the log at this stage, so the thread waits a fixed 100 ms instead.
TEST_F(TdsConnectionTest, CancelDuringLoginCloses) {
  for (const char* scenario : {"stall-login", "stall-prelogin"}) {
    TdsPeer peer(scenario);
    runtime::CancellationToken token;
    auto o = options();
    o.cancel = token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      token.cancel();
    });
    auto c = open(peer, o);
    canceller.join();
    ASSERT_FALSE(c) << scenario;
    EXPECT_NE(c.error().find("cancelled"), std::string::npos) << c.error();
  }
}

// Peers that never let open() finish, on the connect path that has no deadline of its caller:
// each open ends within its own deadline (plus a margin) or at the bound on a pre-login reply,
// and leaves no socket behind.
TEST_F(TdsConnectionTest, OpenEndsAtItsDeadlineOrAtTheBoundOfAReply) {
  using namespace std::chrono_literals;
  // A reply packet that never says it is the last: type 4, status 0, 16 bytes.
  const std::string not_last(
      "\x04\x00\x00\x10\x00\x00\x01\x00"
      "AAAAAAAA",
      16);
  // A peer behaviour and the exact error that open must give for it.
  struct Row {
    std::string name;
    vn::testing::FakeServer::Session peer;
    std::string text;
  };
  // The first 11 bytes are the 8-byte header and 3 bytes of data. The header announces 16 in
  // total, so the client waits for 5 that do not come. The flood must instead fail on size, before
  // the deadline.
  std::vector<Row> rows{
      {"silent after accept", vn::testing::stay_silent(), "login timed out after 300 ms"},
      {"stalls inside a packet", vn::testing::answer_then_stall(not_last.substr(0, 11)),
       "login timed out after 300 ms"},
      {"floods the pre-login reply", vn::testing::flood("", not_last), "pre-login reply larger than 4 KiB"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the fake server exists, so that the count after the inner block can be compared
    // with it.
    const int sockets = vn::testing::open_sockets();
    {
      vn::testing::FakeServer peer(row.peer);
      auto o = options();
      o.open_deadline = 300ms;
      // Differs from the fixture's open in passing an OpenFailure out-parameter. It lives in the
      // coroutine frame, so the pointer stays valid while open is suspended.
      auto op = [](unsigned short port,
                   ConnectOptions o) -> asio::awaitable<Result<std::unique_ptr<Connection>>> {
        asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
        OpenFailure why = OpenFailure::none;
        auto c = co_await Connection::open(std::move(socket), std::move(o), &why);
        // Only a timeout must be classed as a transport failure; the reason for the oversized
        // reply is not checked.
        if (!c && c.error().find("timed out") != std::string::npos) {
          EXPECT_EQ(why, OpenFailure::transport);
        }
        co_return c;
      };
      const auto started = std::chrono::steady_clock::now();
      auto c = runtime::block_on(rt, op(peer.port(), o));
      const auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error(), row.text);
      // The upper limit is 300 ms + 1 s = 1.3 s, loose enough for a slow machine yet far from a
      // hang.
      EXPECT_LT(took, o.open_deadline + 1s);
      peer.stop();
    }
    // The server and the result went out of scope with the inner block, so a higher count means
    // that the failed open left a socket behind.
    EXPECT_EQ(vn::testing::open_sockets(), sockets);
  }
}

}  // namespace
}  // namespace vn::tds
