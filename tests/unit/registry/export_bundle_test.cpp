/*
 * Covers moving data sources out of one installation and into another, as CSV, as JSON and as a
 * password-protected bundle. Sources are created in the fixture's database, exported, and then
 * parsed, opened or imported again, so most checks compare what comes back with what went in. A
 * bundle is a header followed by sealed JSON, and its tests rebuild the older form by hand and
 * damage the newer one at chosen bytes. The last tests swap or spoil the secret key that protects
 * stored passwords and check that exports name the sources concerned.
 */
#include <functional>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "database/encrypted.h"
#include "fixture.h"
#include "log/log.h"
#include "registry/bundle.h"
#include "registry/export.h"
#include "registry/list_files.h"
#include "registry/store.h"

namespace vn::registry::testing {
namespace {

class ExportTest : public RegistryFixture {
 protected:
  // Goes through create_data_source and not plain SQL, so that a password is stored sealed with
  // the context's key, as the key tests further down need. Returns the new source's id.
  std::string add(const std::string& name, std::optional<std::string> password = "pw",
                  std::string type = "mysql") {
    records::CreateDataSourceConfig c;
    c.name = name;
    c.type = std::move(type);
    c.host = "h";
    c.port = 3306;
    c.password = std::move(password);
    return take(run(create_data_source(ctx_, c))).id;
  }
  // The row's id is the source id joined with the path, so two sources can hold the same path
  // without a clash. The path also serves as the object's name.
  void favourite(const std::string& source, const std::string& path) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
        "navigation_metadata) VALUES (?, ?, 'mysql', 'table', ?, ?, '{\"db\":\"x\"}')",
        {source + path, source, path, path}));
  }
};

TEST(CsvWrite, QuotingRule) {
  EXPECT_EQ(quote_csv_field(""), "");
  // A lone CR does not call for quotes, whereas a comma, a quote or an LF does. Quotes inside a
  // quoted field are doubled, as the say "x" case shows.
  EXPECT_EQ(quote_csv_field("a\rb"), "a\rb");
  EXPECT_EQ(quote_csv_field("Prod, EU"), "\"Prod, EU\"");
  EXPECT_EQ(quote_csv_field("say \"x\""), "\"say \"\"x\"\"\"");
  EXPECT_EQ(quote_csv_field("a\nb"), "\"a\nb\"");
}

TEST(CsvWrite, ExportReadsBackAsTheSameEntries) {
  // Each field holds something that could be lost on the way: a comma, a quote, outer spaces, line
  // breaks, and a name starting with # that must not be dropped as a comment. Absent values must
  // come back absent and not as empty text.
  std::vector<records::ExportDataSource> entries = {
      {"Prod, EU", "my,sql", " spaced host ", 3306, "u\"ser", "p\r\nw", "line\nfeed", {}},
      {"#first", "redis", "h", 6379, std::nullopt, "pw", std::nullopt, {}},
  };
  auto back = take(parse_data_source_csv(write_data_source_csv(entries)));
  EXPECT_EQ(back, entries);
}

TEST_F(ExportTest, SelectionErrorsAndOrder) {
  // No list means all sources, and an empty list means that nothing was selected. A list of
  // unknown ids gives the same error as an empty database, since in both cases no source is found.
  EXPECT_EQ(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::csv)).error(),
            "NO_DATASOURCES_TO_EXPORT");
  auto a = add("A");
  auto b = add("B", std::nullopt);
  EXPECT_EQ(run(export_data_sources(ctx_, std::vector<std::string>{}, records::ExportFormat::csv)).error(),
            "NO_DATASOURCES_SELECTED");
  EXPECT_EQ(
      run(export_data_sources(ctx_, std::vector<std::string>{"gone"}, records::ExportFormat::json)).error(),
      "NO_DATASOURCES_TO_EXPORT");
  log::ScopedCapture capture;
  auto csv = take(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::csv)));
  // B was added second and so comes first. Its missing password becomes an empty field, and the
  // row still has seven columns.
  EXPECT_EQ(csv, "name,type,host,port,username,password,database\nB,mysql,h,3306,,,\nA,mysql,h,3306,,pw,\n")
      << "newest first, the password opened";
  EXPECT_TRUE(capture.sink().contains("Exported 2 datasources"));
  (void)b;
  (void)a;
}

TEST_F(ExportTest, JsonCarriesFavouritesOfEachSourceById) {
  auto first = add("Same");
  // Both sources carry the same name on purpose: favourites matched by name would be mixed up, so
  // only the id can tell them apart.
  auto second = add("Same");
  favourite(first, "db/one");
  favourite(second, "db/two");
  auto text = take(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::json)));
  auto file = take(records::read_export_file(text));
  ASSERT_EQ(file.datasources.size(), 2u);
  ASSERT_EQ(file.datasources[0].templates.size(), 1u);
  ASSERT_EQ(file.datasources[1].templates.size(), 1u);
  EXPECT_EQ(file.datasources[0].templates[0].object_path, "db/two") << "the newer source keeps its own";
  EXPECT_EQ(file.datasources[1].templates[0].object_path, "db/one");
  EXPECT_EQ(file.datasources[0].password, std::optional<std::string>("pw"));
  EXPECT_NE(text.find("\n  \"datasources\": ["), std::string::npos) << "pretty form";
}

TEST(Template, BothFormsReadBackAsTheThreeSamples) {
  auto csv = take(parse_data_source_csv(import_template(records::ExportFormat::csv, "")));
  auto json =
      take(parse_data_source_json(import_template(records::ExportFormat::json, "2026-01-01T00:00:00+00:00")));
  ASSERT_EQ(csv.size(), 3u);
  // Both formats have to describe the same three entries, so a change to one template must be made
  // in the other. The second sample has no username and the third no password, which tries absent
  // values in both parsers.
  EXPECT_EQ(csv, json);
  EXPECT_EQ(csv[1].username, std::nullopt);
  EXPECT_EQ(csv[2].password, std::nullopt);
  for (const auto& e : csv) EXPECT_TRUE(validate_data_source_config(e));
}

// The first form's key, computed here from HMAC alone: HKDF-SHA256 extract-then-expand with
// one output block.
BundleKey hkdf_v1_key(std::string_view password) {
  unsigned char prk[32];
  unsigned int len = 0;
  // The extract step: the salt is the HMAC key and the password is the message. The 32 bytes it
  // gives become the key of the second HMAC.
  HMAC(EVP_sha256(), kBundleKeySalt.data(), static_cast<int>(kBundleKeySalt.size()),
       reinterpret_cast<const unsigned char*>(password.data()), password.size(), prk, &len);
  std::string info(kBundleKeyInfo);
  // The expand step ends its message with the block number, and the first block is 1. One SHA-256
  // output fills the 32-byte key, so no further block is needed.
  info += '\x01';
  BundleKey t1{};
  HMAC(EVP_sha256(), prk, 32, reinterpret_cast<const unsigned char*>(info.data()), info.size(), t1.data(),
       &len);
  return t1;
}

// A bundle of the first form ("VNB1", then what encrypt_with_key makes), as earlier versions wrote it.
Bytes v1_bundle(const records::ExportFile& file, std::string_view password) {
  const std::string text = records::export_file_text(file);
  auto sealed = take(database::encrypt_with_key(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
      hkdf_v1_key(password)));
  // This form stores neither a salt nor a count, so the same password always leads to the same
  // key. The nonce comes right after the four magic bytes, as part of the sealed data.
  Bytes out(kBundleMagicV1.begin(), kBundleMagicV1.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

// Reads the count that follows the four magic bytes, highest byte first: 00 01 86 A0 gives 100000.
// The casts come before the shifts because a byte is promoted to signed int, where a high first
// byte would reach the sign bit. The bundle must have at least eight bytes.
std::uint32_t iterations_of(const Bytes& bundle) {
  return static_cast<std::uint32_t>(bundle[4]) << 24 | static_cast<std::uint32_t>(bundle[5]) << 16 |
         static_cast<std::uint32_t>(bundle[6]) << 8 | bundle[7];
}

TEST(BundleKey, BothForms) {
  // The non-ASCII letters show that the password enters the derivation as its UTF-8 bytes, the
  // same way as in the separate computation above.
  EXPECT_EQ(derive_v1_bundle_key("pässwörd"), hkdf_v1_key("pässwörd"));
  EXPECT_NE(derive_v1_bundle_key(""), derive_v1_bundle_key(" "));
  // PBKDF2-HMAC-SHA256 of "passwd" with the salt "salt" and one iteration (RFC 7914, section 11).
  const std::string salt = "salt";
  const BundleKey expected = {0x55, 0xac, 0x04, 0x6e, 0x56, 0xe3, 0x08, 0x9f, 0xec, 0x16, 0x91,
                              0xc2, 0x25, 0x44, 0xb6, 0x05, 0xf9, 0x41, 0x85, 0x21, 0x6d, 0xde,
                              0x04, 0x65, 0xe6, 0x8b, 0x9d, 0x57, 0xc2, 0x0d, 0xac, 0xbc};
  // The derivation uses the count it is given, even 1. The limits on the count are applied when a
  // bundle is opened.
  EXPECT_EQ(derive_bundle_key("passwd",
                              std::span(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()), 1),
            expected);
}

// A new bundle is salted and costly to guess: "VNB2", the count, a salt of its own; every part
// of it is checked on opening.
TEST(BundleFormat, SealOpenAndDamage) {
  records::ExportFile file{"1.0", "2026-01-01T00:00:00+08:00", {{"A", "mysql", "h", 1, "u", "pw", "d", {}}}};
  // Each seal and each open derives the key anew, and this test does so many times, so it uses the
  // lowest count that opening still accepts.
  constexpr std::uint32_t kCheap = kBundleIterationsMin;
  auto bundle = take(seal_bundle(file, "pass", kCheap));
  EXPECT_EQ(std::string(bundle.begin(), bundle.begin() + 4), "VNB2");
  EXPECT_EQ(iterations_of(bundle), kCheap);
  // The 28 extra bytes are the 12-byte nonce in front of the ciphertext and the 16-byte tag behind
  // it. The ciphertext is as long as the JSON text.
  EXPECT_EQ(bundle.size(), records::export_file_text(file).size() + kBundleHeaderSize + 28);
  auto again = take(seal_bundle(file, "pass", kCheap));
  EXPECT_NE(Bytes(again.begin() + 8, again.begin() + 24), Bytes(bundle.begin() + 8, bundle.begin() + 24))
      << "a salt of its own for every bundle";
  EXPECT_EQ(take(open_bundle(bundle, "pass")), file);
  EXPECT_EQ(take(open_bundle(again, "pass")), file);

  // Success is turned into the text "<ok>", so that a bundle which opens against expectation shows
  // up as a readable mismatch.
  auto error_of = [](const Bytes& b, std::string_view pw) {
    auto r = open_bundle(b, pw);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(error_of(bundle, "Pass"), "BUNDLE_DECRYPT_FAILED");
  // The count's low bytes, both ends of the salt, the nonce, the ciphertext and the tag.
  for (std::size_t i : {std::size_t{6}, std::size_t{7}, std::size_t{8}, kBundleHeaderSize - 1,
                        kBundleHeaderSize, kBundleHeaderSize + 12, bundle.size() - 1}) {
    Bytes flipped = bundle;
    // A flip in byte 7 changes the count by 1 and one in byte 6 by 256. Both results stay within
    // the accepted range, so the damage shows as a failed decryption and not as a format error. A
    // damaged bundle and a wrong password therefore give the same answer.
    flipped[i] ^= 0x01;
    EXPECT_EQ(error_of(flipped, "pass"), "BUNDLE_DECRYPT_FAILED") << i;
  }
  auto with_count = [&](std::uint32_t n) {
    Bytes b = bundle;
    // Writes the count highest byte first, the reverse of iterations_of: k = 0 shifts by 24 and k
    // = 3 by 0. It works on a copy, so the good bundle stays usable.
    for (std::size_t k = 0; k < 4; ++k) b[4 + k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
    return b;
  };
  // Counts just outside either limit, and zero, are reported as a bad format and not as a wrong
  // password.
  EXPECT_EQ(error_of(with_count(kBundleIterationsMin - 1), "pass"), "INVALID_BUNDLE_FORMAT");
  EXPECT_EQ(error_of(with_count(kBundleIterationsMax + 1), "pass"), "INVALID_BUNDLE_FORMAT");
  EXPECT_EQ(error_of(with_count(0), "pass"), "INVALID_BUNDLE_FORMAT");
  // Header plus nonce is the shortest input that passes as a bundle. One byte less is a format
  // error; exactly this length passes that check but has no tag, so decryption fails. The type is
  // signed because it is added to an iterator.
  const auto header_and_nonce = static_cast<std::ptrdiff_t>(kBundleHeaderSize + 12);
  EXPECT_EQ(error_of(Bytes(bundle.begin(), bundle.begin() + header_and_nonce - 1), "pass"),
            "INVALID_BUNDLE_FORMAT");
  EXPECT_EQ(error_of(Bytes(bundle.begin(), bundle.begin() + header_and_nonce), "pass"),
            "BUNDLE_DECRYPT_FAILED");
  EXPECT_EQ(error_of(Bytes(bundle.begin(), bundle.end() - 1), "pass"), "BUNDLE_DECRYPT_FAILED");
  Bytes magic = bundle;
  magic[3] = '3';
  EXPECT_EQ(error_of(magic, "pass"), "INVALID_BUNDLE_FORMAT");
  EXPECT_EQ(error_of({}, "pass"), "INVALID_BUNDLE_FORMAT");

  // A sealed text that is not an export file.
  std::string junk = "{\"version\":1}";
  // The key is derived from this salt, so the header must carry the same one; the fill further
  // down writes those zeros into it.
  std::array<std::uint8_t, kBundleSaltSize> salt{};
  auto sealed = take(database::encrypt_with_key(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()),
      derive_bundle_key("pass", salt, kCheap)));
  // Reuses the magic and count of the good bundle, then cuts off everything after the header. With
  // the new salt and sealed text in place, decryption succeeds and the error can come only from
  // parsing the JSON.
  Bytes bad = with_count(kCheap);
  bad.resize(kBundleHeaderSize);
  std::fill(bad.begin() + 8, bad.end(), 0);
  bad.insert(bad.end(), sealed.begin(), sealed.end());
  EXPECT_EQ(error_of(bad, "pass").rfind("BUNDLE_PARSE_FAILED: ", 0), 0u);
}

// Bundles written before the salted form open as they always did, damage rules included.
TEST(BundleFormat, FirstFormStillOpens) {
  records::ExportFile file{"1.0", "2026-01-01T00:00:00+08:00", {{"A", "mysql", "h", 1, "u", "pw", "d", {}}}};
  const Bytes bundle = v1_bundle(file, "pass");
  EXPECT_EQ(take(open_bundle(bundle, "pass")), file);
  auto error_of = [](const Bytes& b, std::string_view pw) {
    auto r = open_bundle(b, pw);
    return r ? std::string("<ok>") : r.error();
  };
  EXPECT_EQ(error_of(bundle, "Pass"), "BUNDLE_DECRYPT_FAILED");
  Bytes flipped = bundle;
  // In this form the nonce fills bytes 4 to 15, so byte 10 lies inside it.
  flipped[10] ^= 0x01;
  EXPECT_EQ(error_of(flipped, "pass"), "BUNDLE_DECRYPT_FAILED");
  // Without salt and count the shortest accepted length is 4 + 12 = 16 bytes. Fifteen is a format
  // error, and sixteen fails for want of a tag.
  EXPECT_EQ(error_of(Bytes(bundle.begin(), bundle.begin() + 15), "pass"), "INVALID_BUNDLE_FORMAT");
  EXPECT_EQ(error_of(Bytes(bundle.begin(), bundle.begin() + 16), "pass"), "BUNDLE_DECRYPT_FAILED");
}

TEST_F(ExportTest, FirstFormBundleImports) {
  records::ExportFile file{"1.0", "", {{"Old", "mysql", "h", 3306, "u", "old-pw", "d", {}}}};
  // The lambda keeps the bundle in a named object so that both iterators belong to the same
  // container; two separate calls would pair iterators of different ones.
  auto path = write_file("old.vnb", [&] {
    const Bytes b = v1_bundle(file, "team");
    return std::string(b.begin(), b.end());
  }());
  EXPECT_EQ(take(run(preview_team_bundle(path.string(), "team"))).total_datasources, 1u);
  auto result = take(run(import_team_bundle(ctx_, path.string(), "team", {})));
  ASSERT_EQ(result.imported_count, 1u);
  // Reading the password back through the context shows that the import stored it under this
  // installation's own key, with no further need of the bundle's password.
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, *result.details[0].id)))->password,
            std::optional<std::string>("old-pw"));
}

TEST_F(ExportTest, BundleRoundTripBetweenInstallations) {
  // Three bytes are too short and four are enough. Both calls also select nothing, and the first
  // one still reports the password, so the password is checked before the selection.
  EXPECT_EQ(run(export_team_bundle(ctx_, std::vector<std::string>{}, "abc")).error(), "PASSWORD_TOO_SHORT");
  EXPECT_EQ(run(export_team_bundle(ctx_, std::vector<std::string>{}, "abcd")).error(),
            "NO_DATASOURCES_SELECTED");
  auto a = add("A");
  favourite(a, "db/t");
  log::ScopedCapture capture;
  // Two characters pass where "abc" did not, because the length is counted in bytes.
  auto bundle = take(run(export_team_bundle(ctx_, std::nullopt, "密码")));  // two characters, six bytes
  EXPECT_EQ(std::string(bundle.begin(), bundle.begin() + 4), "VNB2");
  EXPECT_EQ(iterations_of(bundle), kBundleIterations) << "an export takes the full count";
  EXPECT_TRUE(capture.sink().contains("Team bundle exported: 1 datasources"));
  EXPECT_TRUE(capture.sink().contains("[Bundle] fav_row: ds_name=A, obj=table/db/t"));
  auto path = write_file("team.vnb", std::string(bundle.begin(), bundle.end()));

  auto preview = take(run(preview_team_bundle(path.string(), "密码")));
  EXPECT_EQ(preview.total_datasources, 1u);
  EXPECT_EQ(preview.total_templates, 1u);
  EXPECT_EQ(run(preview_team_bundle(path.string(), "wrong")).error(), "BUNDLE_DECRYPT_FAILED");
  EXPECT_EQ(run(preview_team_bundle((dir_ / "none").string(), "x")).error(),
            "READ_FILE_FAILED: No such file or directory (os error 2)");

  std::vector<std::string> followed;
  // The follow-up is replaced by a recorder, which shows the ids handed over without starting the
  // real work. It refers to a local variable, so it must not be called after this test ends.
  ctx_.start_bundle_follow_up = [&](std::vector<std::string> ids) { followed = std::move(ids); };
  auto result =
      take(run(import_team_bundle(ctx_, path.string(), "密码", {records::ConflictStrategy::rename})));
  ASSERT_EQ(result.details.size(), 1u);
  // The import goes into the database the bundle came from, so the name A is already taken. With
  // the rename strategy a second source is added under another name.
  EXPECT_EQ(result.details[0].status, "renamed");
  EXPECT_EQ(followed, std::vector<std::string>{*result.details[0].id});
  EXPECT_EQ(take(run(fetch_data_source_with_password(ctx_, followed[0])))->password,
            std::optional<std::string>("pw"));
  // One favourite belongs to the original source and one to the imported copy.
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 2);
  // The opened bundle holds passwords in plain text, so no temporary JSON file may remain at this
  // path after the import.
  EXPECT_FALSE(fs::exists(fs::temp_directory_path() / "varnitude-bundle-import.json"));

  // Cleared so that the next check sees only what the skipping import hands over and not the ids
  // of the earlier one.
  followed.clear();
  auto skipped =
      take(run(import_team_bundle(ctx_, path.string(), "密码", {records::ConflictStrategy::skip})));
  EXPECT_EQ(skipped.skipped_count, 1u);
  EXPECT_TRUE(followed.empty()) << "nothing added, no follow-up";

  auto empty = take(seal_bundle(records::ExportFile{"1.0", "", {}}, "pass"));
  auto empty_path = write_file("empty.vnb", std::string(empty.begin(), empty.end()));
  // An empty bundle can still be previewed and shows zero sources; only the import refuses it.
  EXPECT_EQ(take(run(preview_team_bundle(empty_path.string(), "pass"))).total_datasources, 0u);
  EXPECT_EQ(run(import_team_bundle(ctx_, empty_path.string(), "pass", {})).error(),
            "NO_DATASOURCES_IN_BUNDLE");
}

// A source's connection parameters (its TLS mode) go with it through the JSON export and the
// team bundle and are kept by both imports; the CSV keeps its seven columns.
TEST_F(ExportTest, ParamsTravelWithTheSource) {
  records::CreateDataSourceConfig c;
  c.name = "PG";
  c.type = "postgresql";
  c.host = "h";
  c.port = 5432;
  c.password = "pw";
  c.params = "sslmode=verify-full";
  const std::string id = take(run(create_data_source(ctx_, c))).id;

  auto csv = take(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::csv)));
  EXPECT_EQ(csv, "name,type,host,port,username,password,database\nPG,postgresql,h,5432,,pw,\n");
  auto json = take(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::json)));
  EXPECT_EQ(take(records::read_export_file(json)).datasources.at(0).params, c.params);

  // The original goes away first, so that the import meets no name conflict and the parameters can
  // come only from the file.
  ASSERT_TRUE(pool_->execute("DELETE FROM datasources WHERE id = ?", {id}));
  auto listed = take(run(import_data_source_list(ctx_, write_file("list.json", json).string(),
                                                  {records::ConflictStrategy::rename})));
  ASSERT_EQ(listed.imported_count, 1u);
  EXPECT_EQ(column("SELECT params FROM datasources WHERE id = ?", {*listed.details[0].id}), *c.params);

  auto bundle = take(run(export_team_bundle(ctx_, std::nullopt, "team")));
  ctx_.start_bundle_follow_up = [](std::vector<std::string>) {};
  // This time the source from the list import is still present, so the rename strategy adds
  // another one. The lookup below uses the new id and cannot find the older row by mistake.
  auto imported = take(run(import_team_bundle(ctx_, write_file("t.vnb", std::string(bundle.begin(), bundle.end())).string(),
                                               "team", {records::ConflictStrategy::rename})));
  ASSERT_EQ(imported.details.size(), 1u);
  ASSERT_TRUE(imported.details[0].id);
  EXPECT_EQ(column("SELECT params FROM datasources WHERE id = ?", {*imported.details[0].id}), *c.params);
}

}  // namespace
}  // namespace vn::registry::testing

namespace vn::registry::testing {
namespace {

// Adds nothing to the fixture; it only gives the secret key tests a suite name of their own.
class LostKeyTest : public ExportTest {};

// A password that does not open (the key replaced, or the key file not readable) is never left
// out in silence: every export fails and names each source concerned. A source without a
// password needs no key, and only the password command answers for a single source.
TEST_F(LostKeyTest, ExportsFailNamingTheSourcesWhosePasswordDoesNotOpen) {
  const auto a = add("A", "pw");
  const auto b = add("B", std::nullopt);
  const auto c = add("C", "pw2");
  // A directory stands where the key file should be, which gives a path that exists but cannot be
  // read as a key.
  fs::create_directories(dir_ / "user" / "folder.key");
  // The password command names why the key does not open: another key, or no key file at all.
  const std::pair<fs::path, std::string> keys[] = {
      {dir_ / "user" / "replaced.key", std::string(kPasswordUnreadable)},
      {dir_ / "user" / "folder.key",
       "the saved password cannot be opened: this installation's secret key cannot be used (Failed to "
       "read secret key: " +
           (dir_ / "user" / "folder.key").string() +
           " is not a regular file); put the key file back as it was, or enter the password again"}};
  for (const auto& [key, why] : keys) {
    // From here on the context no longer has the key that sealed the passwords of A and C. The
    // stored rows themselves stay as they were.
    ctx_.secrets = std::make_shared<SecretKeys>(key);
    // B has no password and is not counted. C comes before A because exports list the newest
    // source first. The text is the same for both keys, since an export names the sources and
    // leaves the cause to the single-source command.
    const std::string expected =
        "PASSWORD_UNREADABLE: the saved passwords of 2 data sources cannot be opened with this "
        "installation's secret key (enter them again, or leave these sources out): \"C\" (" +
        c + "), \"A\" (" + a + ")";
    // The parameter is generic because the exports return different types, text for CSV and JSON
    // but bytes for the bundle.
    auto error_of = [](auto r) { return r ? std::string("<ok>") : r.error(); };
    EXPECT_EQ(error_of(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::json))), expected)
        << key;
    EXPECT_EQ(error_of(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::csv))), expected);
    EXPECT_EQ(error_of(run(export_team_bundle(ctx_, std::nullopt, "secret"))), expected);
    // Selecting only B works even with an unusable key, because there is no password to open.
    EXPECT_EQ(take(run(export_data_sources(ctx_, std::vector<std::string>{b}, records::ExportFormat::csv))),
              "name,type,host,port,username,password,database\nB,mysql,h,3306,,,\n");

    auto password = run(fetch_data_source_with_password(ctx_, a));
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error(), "Failed to fetch data source: " + why);
  }
}

// A key file that is there but cannot be used is named as such, not as a lost key; a key
// that reads but is another one is the lost or replaced key.
TEST_F(LostKeyTest, AKeyFileThatCannotBeUsedSaysWhy) {
  const auto a = add("A", "pw");
  const fs::path key = dir_ / "user" / "secret.key";
  const fs::path real = dir_ / "user" / "real.key";
  // The working key moves aside, which frees the path for each case and keeps the real file as the
  // target of the link.
  fs::rename(key, real);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string expected;
  };
  // The link leads to the right key and is refused all the same, because only a regular file is
  // accepted. 31 bytes count as damage, while 32 bytes of other content read well as a key and
  // fail only when the password is opened.
  const Case cases[] = {
      {"link", [&] { fs::create_symlink(real, key); },
       "this installation's secret key cannot be used (Failed to read secret key: " + key.string() +
           " is a symbolic link, not the key file itself)"},
      {"short", [&] { std::ofstream(key, std::ios::binary) << std::string(31, 'k'); },
       "this installation's secret key cannot be used (Failed to read secret key: " + key.string() +
           " is damaged: it holds 31 bytes, a key has 32)"},
      {"other key", [&] { std::ofstream(key, std::ios::binary) << std::string(32, 'k'); },
       std::string(kPasswordUnreadable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. Removing a link does not touch its target, so real.key
    // stays, and on the first pass there is nothing to remove, which is no error.
    fs::remove(key);
    c.make();
    // A new object for each case, so that the key is taken from the file as it is now and not from
    // one read earlier.
    ctx_.secrets = std::make_shared<SecretKeys>(key);
    auto password = run(fetch_data_source_with_password(ctx_, a));
    ASSERT_FALSE(password);
    EXPECT_NE(password.error().find(c.expected), std::string::npos) << password.error();
  }
}

// A start that has to make a new key while sealed passwords exist says they must be entered again.
TEST_F(LostKeyTest, ANewKeyOverSealedRowsIsReported) {
  // The row is inserted by SQL because add() would have sealed its password and so created the key
  // beforehand. Here the key must still be missing when the list is first read.
  ASSERT_TRUE(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, password) VALUES "
                     "('s', 'S', 'mysql', 'h', 1, 'vnsealed:v1:AAAA')"));
  log::ScopedCapture capture;
  // The list itself succeeds although the password can no longer be opened; the problem is
  // reported only in the log.
  EXPECT_TRUE(run(fetch_data_sources(ctx_)));
  EXPECT_TRUE(capture.sink().contains("A new secret key was created while 1 saved passwords are sealed"));
}

// A row the list leaves out is left out, with the same warning, by every reader of the list.
TEST_F(LostKeyTest, EveryReaderSkipsTheSameRow) {
  add("Good");
  // The byte 0xff is not valid UTF-8, and the cast stores it as text unchanged, which makes this
  // row one that cannot be read as a data source.
  ASSERT_TRUE(
      pool_->execute("INSERT INTO datasources (id, name, type, host, port, last_sync_message) VALUES "
                     "('bad', 'Bad', 'mysql', 'h', 1, CAST(x'ff' AS TEXT))"));
  log::ScopedCapture capture;
  EXPECT_EQ(take(run(fetch_data_sources(ctx_))).size(), 1u);
  auto csv = take(run(export_data_sources(ctx_, std::nullopt, records::ExportFormat::csv)));
  EXPECT_EQ(csv.find("Bad"), std::string::npos) << csv;
  auto bundle = take(run(export_team_bundle(ctx_, std::nullopt, "secret")));
  EXPECT_EQ(take(open_bundle(bundle, "secret")).datasources.size(), 1u);
  std::size_t warnings = 0;
  for (const auto& line : capture.sink().lines())
    if (line.message.find("Skipped stored data source bad: ") != std::string::npos) ++warnings;
  // The list, the CSV export and the bundle export each warn once. Fewer would mean that a reader
  // dropped the row silently, more that one reported it twice.
  EXPECT_EQ(warnings, 3u);
}

}  // namespace
}  // namespace vn::registry::testing
