/*
 * Runs the data source store against a database supplied by the fixture and checks create, read,
 * list and update, with their refusals, then checks config validation on its own. Store tests
 * write through the coroutine-style calls wrapped in run and take, then often read the same row
 * with raw SQL, because the store hands passwords back in clear and only the column shows what
 * rests on disk. Some tests insert rows by SQL instead, to get clear-text passwords past the
 * sealing that create applies. There the order of calls matters, since the first use of the store
 * seals the clear rows already present. Validation needs no database and is driven by a table of
 * inputs and expected messages.
 */
#include <gtest/gtest.h>

#include <regex>

#include "database/secret_store.h"
#include "fixture.h"
#include "log/log.h"
#include "net/proxy_address.h"
#include "registry/store.h"

namespace vn::registry::testing {
namespace {

// Builds a config that create accepts as it stands, so a test changes only the field it is about.
// Fields not set here, such as params and environment_id, keep their defaults.
records::CreateDataSourceConfig config(std::string name, std::uint32_t port = 3306) {
  records::CreateDataSourceConfig c;
  c.name = std::move(name);
  c.type = "mysql";
  c.host = "db.local";
  c.port = port;
  c.username = "root";
  c.password = "s3cret";
  c.database = "app";
  return c;
}

class StoreTest : public RegistryFixture {};

TEST_F(StoreTest, CreateStoresSealedPasswordAndAnswersTheNewRecord) {
  // The capture has to exist before the create call, because the expected log line is written
  // during it.
  log::ScopedCapture capture;
  auto created = take(run(create_data_source(ctx_, config("A"))));
  // The fixed 4 and the [89ab] class are the version and variant digits of a random (version 4)
  // UUID.
  EXPECT_TRUE(std::regex_match(
      created.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(created.version, std::optional<std::string>(""));
  EXPECT_EQ(created.status, records::DataSourceStatus::unknown);
  EXPECT_EQ(created.created_at, created.updated_at);
  EXPECT_TRUE(
      capture.sink().contains("Creating datasource: id=" + created.id + ", type=mysql, host=db.local"));

  // Raw SQL bypasses the store's unsealing and so shows the value at rest.
  const std::string stored = column("SELECT password FROM datasources WHERE id = ?", {created.id});
  EXPECT_TRUE(database::is_sealed_secret(stored)) << "the password never rests in clear: " << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);

  auto with_password = take(run(fetch_data_source_with_password(ctx_, created.id)));
  // A fatal assertion, since the lines below dereference the optional.
  ASSERT_TRUE(with_password);
  EXPECT_EQ(with_password->password, std::optional<std::string>("s3cret"));
  EXPECT_EQ(with_password->source, created);
}

TEST_F(StoreTest, EmptyAndMissingPasswordsStayDistinct) {
  // An empty password is a value and comes back as an empty string, while an absent one is stored
  // as SQL NULL, which column renders as "<null>". Merging the two on either the write or the read
  // path breaks this test.
  auto with_empty = config("E");
  with_empty.password = "";
  auto without = config("N");
  without.password.reset();
  auto e = take(run(create_data_source(ctx_, with_empty)));
  auto n = take(run(create_data_source(ctx_, without)));
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, e.id)))->password, std::optional<std::string>(""));
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, n.id)))->password, std::nullopt);
  EXPECT_EQ(column("SELECT password FROM datasources WHERE id = ?", {n.id}), "<null>");
}

TEST_F(StoreTest, ListIsNewestFirstAndLookupsAreExact) {
  EXPECT_TRUE(take(run(fetch_data_sources(ctx_))).empty());
  auto a = take(run(create_data_source(ctx_, config("A"))));
  auto b = take(run(create_data_source(ctx_, config("B"))));
  auto list = take(run(fetch_data_sources(ctx_)));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[1].id, a.id);
  // Ids are compared without trimming, so a space on either side misses. A miss is a successful
  // call with an empty optional, not an error.
  for (std::string other : {std::string("nope"), " " + a.id, a.id + " "}) {
    EXPECT_FALSE(take(run(find_data_source(ctx_, other))));
    EXPECT_FALSE(take(run(fetch_data_source_with_password(ctx_, other))));
  }
}

TEST_F(StoreTest, PortOutsideTheUsableRangeIsRefusedAndNothingIsWritten) {
  // The check must look at the full 32-bit value before any narrowing: cut to 16 bits, 70000 would
  // become 4464 and 4294967295 would become 65535, both of which look usable.
  for (std::uint32_t port : {0u, 65536u, 70000u, 4294967295u}) {
    auto created = run(create_data_source(ctx_, config("P", port)));
    ASSERT_FALSE(created) << port;
    EXPECT_EQ(created.error(), "端口号无效");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM datasources"), 0);
  auto ok_source = take(run(create_data_source(ctx_, config("P", 65535))));
  // The new name travels with the bad port, so finding "P" still in the row shows that the update
  // was refused as a whole.
  auto updated = run(update_data_source(ctx_, ok_source.id, config("P2", 70000)));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error(), "端口号无效");
  EXPECT_EQ(column("SELECT name FROM datasources WHERE id = ?", {ok_source.id}), "P");
}

TEST_F(StoreTest, UpdateKeepsPasswordUnlessANewOneIsGiven) {
  auto a = take(run(create_data_source(ctx_, config("A"))));
  auto change = config("A2", 3307);
  change.type = "redis";
  change.username.reset();
  // On update both an absent and an empty password mean "keep", unlike on create, where an empty
  // one is stored. An update therefore cannot blank a password.
  for (std::optional<std::string> keep : {std::optional<std::string>(), std::optional<std::string>("")}) {
    change.password = keep;
    auto updated = take(run(update_data_source(ctx_, a.id, change)));
    EXPECT_EQ(updated.name, "A2");
    EXPECT_EQ(updated.type, "mysql") << "the kind never changes";
    EXPECT_EQ(updated.username, std::nullopt) << "a field without value clears its column";
    EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, a.id)))->password,
              std::optional<std::string>("s3cret"));
  }
  change.password = "new";
  (void)take(run(update_data_source(ctx_, a.id, change)));
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, a.id)))->password,
            std::optional<std::string>("new"));

  // An unknown id is reported as an error rather than passing as an update of no rows.
  auto missing = run(update_data_source(ctx_, "nope", change));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to retrieve updated data source");
}

// The parameters follow the password's rule: a `config` without them keeps the stored ones
// (a TLS mode is not dropped by an edit that does not show it); a text replaces them.
TEST_F(StoreTest, UpdateKeepsParamsUnlessNewOnesAreGiven) {
  auto with_tls = config("T");
  with_tls.params = "sslmode=verify-full";
  auto a = take(run(create_data_source(ctx_, with_tls)));
  auto change = config("T2");
  // Params are kept whether the same update keeps the password or replaces it, so the two rules
  // are independent.
  for (std::optional<std::string> password : {std::optional<std::string>(), std::optional<std::string>("new")}) {
    change.password = password;
    change.params.reset();
    EXPECT_EQ(take(run(update_data_source(ctx_, a.id, change))).params, with_tls.params);
  }
  change.params = "sslmode=require";
  EXPECT_EQ(take(run(update_data_source(ctx_, a.id, change))).params, change.params);
  // Here params part from the password rule: an empty text counts as a new value and replaces the
  // stored one.
  change.params = "";
  EXPECT_EQ(take(run(update_data_source(ctx_, a.id, change))).params, std::optional<std::string>(""));
}

TEST_F(StoreTest, ForeignKeyFailuresAreReported) {
  auto c = config("A");
  // Setting environment_id makes the write subject to the foreign key; the plain config leaves it
  // unset and is accepted below.
  c.environment_id = "";
  auto created = run(create_data_source(ctx_, c));
  ASSERT_FALSE(created);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the database's own detail free to vary.
  EXPECT_EQ(created.error().rfind("Failed to create data source: ", 0), 0u) << created.error();
  auto a = take(run(create_data_source(ctx_, config("A"))));
  auto updated = run(update_data_source(ctx_, a.id, c));
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().rfind("Failed to update data source: ", 0), 0u) << updated.error();
}

TEST_F(StoreTest, ClearTextRowsOfEarlierVersionsAreReadAndSealedOnFirstUse) {
  ASSERT_TRUE(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, password) VALUES "
                     "('old', 'Old', 'mysql', 'h', 3306, 'plain')"));
  // This is the first store call in the test, so it triggers the sealing pass and still answers
  // the clear password.
  auto read = take(run(fetch_data_source_with_password(ctx_, "old")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->password, std::optional<std::string>("plain"));
  EXPECT_TRUE(database::is_sealed_secret(column("SELECT password FROM datasources WHERE id = 'old'")))
      << "the first use of the database seals clear rows";
  // Calls the pass directly; its result is the number of rows it sealed. The 0 that follows shows
  // that sealed rows are skipped, not sealed twice.
  auto sealing = [this](database::Connection& c) { return seal_clear_passwords(ctx_, c); };
  EXPECT_EQ(take(pool_->with_connection(sealing)), 0);
  // A clear row that appears later (a copied-in file) is still read as it is.
  ASSERT_TRUE(pool_->execute("UPDATE datasources SET password = 'again' WHERE id = 'old'"));
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, "old")))->password,
            std::optional<std::string>("again"));
  // A count of 1 proves that the read just above left the clear row as it was: reading does not
  // seal.
  EXPECT_EQ(take(pool_->with_connection(sealing)), 1);
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, "old")))->password,
            std::optional<std::string>("again"));
}

TEST_F(StoreTest, UpdateSealsAKeptClearPassword) {
  (void)take(run(fetch_data_sources(ctx_)));  // the start-up pass has run
  // Inserted after the pass, so the row stays clear until the update below, which alone can
  // account for the sealed column.
  ASSERT_TRUE(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, password) VALUES "
                     "('old', 'Old', 'mysql', 'h', 3306, 'plain')"));
  auto c = config("Old");
  // With no password given the old one is kept, yet the update must write it back sealed, and it
  // must still open to "plain".
  c.password.reset();
  (void)take(run(update_data_source(ctx_, "old", c)));
  EXPECT_TRUE(database::is_sealed_secret(column("SELECT password FROM datasources WHERE id = 'old'")));
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, "old")))->password,
            std::optional<std::string>("plain"));
}

TEST_F(StoreTest, WithoutADatabaseEveryOperationSaysSo) {
  database::DatabaseState empty;
  // Works on a copy, so the fixture's own context keeps its database. The empty state is declared
  // first because the copy points to it.
  Context none = ctx_;
  none.database = &empty;
  EXPECT_EQ(run(fetch_data_sources(none)).error(), "Database not initialized");
  EXPECT_EQ(run(create_data_source(none, config("A"))).error(), "Database not initialized");
  EXPECT_EQ(run(delete_data_source(none, "x")).error(), "Database not initialized");
}

// Rules are tried in the order name, type, host, port, and the first failure gives the message:
// the row with both type and host empty expects the type message.
TEST(Validation, FirstBrokenRuleWins) {
  const std::string numeric = "主机地址以数字结尾时必须是 IPv4 地址的四段十进制写法，如 10.0.0.1 (host)";
  struct Case {
    std::string name, type, host;
    std::uint32_t port;
    std::string expected;
  };
  const Case cases[] = {
      {"   ", "mysql", "h", 3306, "数据源名称不能为空"},
      {"\u3000A\u3000", "mysql", "h", 3306, ""},
      {"\u3000", "mysql", "h", 3306, "数据源名称不能为空"},
      {"A", "", "", 3306, "数据源类型不能为空"},
      {"A", "t", " ", 3306, "主机地址不能为空"},
      {"A", "t", "h", 0, "端口号无效"},
      {"A", "t", "h", 70000, "端口号无效"},
      {"A", "t", "h", 65535, ""},
      // A host is an address or an ASCII host name; a name may hold any visible text.
      {"Prod\u00a0EU \uff11", "t", "10.0.0.1", 1, ""},
      {"A", "t", "::1", 1, ""},
      {"A", "t", "[::1]", 1, ""},
      {"A", "t", "fe80::1%eth0", 1, ""},
      {"A", "t", "db_1.Internal-Net.", 1, ""},
      {"A", "t", "xn--mnchen-3ya.example", 1, ""},
      {"A", "t", "db.example:3306", 1, "主机地址必须是 IP 地址或主机名 (host)"},
      {"A", "t", "db..example", 1, "主机地址必须是 IP 地址或主机名 (host)"},
      {"A", "t", " db", 1, "主机地址必须是 IP 地址或主机名 (host)"},
      {"A", "t", "[10.0.0.1]", 1, "主机地址必须是 IP 地址或主机名 (host)"},
      {"A", "t", std::string(64, 'a') + ".example", 1, "主机地址必须是 IP 地址或主机名 (host)"},
      // A name whose last label is a number is read by the system resolver as an address in an
      // older form, or sent to the name server: only the four decimal numbers pass.
      {"A", "t", "255.255.255.255", 1, ""},
      {"A", "t", "10.0.0.1.nip.io", 1, ""},
      {"A", "t", "0x7f.example", 1, ""},
      {"A", "t", "db-1.10x", 1, ""},
      {"A", "t", "1.2.3", 1, numeric},
      {"A", "t", "2130706433", 1, numeric},
      {"A", "t", "0x7F000001", 1, numeric},
      {"A", "t", "db.example.8", 1, numeric},
      {"A", "t", "1.2.3.4.5", 1, numeric},
      {"A", "t", "127.0.0.1%lo", 1, "主机地址必须是 IP 地址或主机名 (host)"},
  };
  for (const auto& c : cases) {
    records::ExportDataSource e;
    e.name = c.name;
    e.type = c.type;
    e.host = c.host;
    e.port = c.port;
    auto r = validate_data_source_config(e);
    // Success is folded into an empty string so that one comparison covers both outcomes; name and
    // port identify the failing row.
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.name << "/" << c.port;
  }
}

}  // namespace
}  // namespace vn::registry::testing
