/*
 * Exercises adding, listing, renaming, updating and removing favourites on a real local database.
 * Favourites depend on a data source row, so the tests create "ds" with source() before an add can
 * succeed. Listing joins the source's name and environment into each record, and navigation data
 * travels as JSON that is stored as text. Some checks read the table directly through pool_,
 * because the commands' own answers would not show the stored form.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "search/favorites.h"

namespace vn::search::testing {
namespace {

using nlohmann::json;

class Favorites : public LocalDatabase {
 protected:
  // Source, type and object name stay fixed, so two requests differ only in path and navigation
  // data.
  records::AddFavoriteRequest request(const std::string& path, json navigation = json::object()) {
    return {"ds", "mysql", "table", "Orders", path, std::move(navigation)};
  }
};

TEST_F(Favorites, AddListAndJoinedEnvironment) {
  EXPECT_TRUE(take(run(get_favorites(&state_))).empty());
  EXPECT_FALSE(take(run(is_favorited(&state_, "ds", "table", "db.orders"))));
  EXPECT_EQ(run(add_favorite(&state_, request("db.orders"))).error().rfind("Failed to add favorite: ", 0), 0u)
      << "the data source must exist";

  // env-dev is a preset, which supplies the name and colour expected from the join below.
  source("ds", "mysql", {}, "env-dev");
  // The keys are given out of order; nlohmann's default object sorts them, so z, a comes back as
  // a, z at both levels.
  auto added =
      take(run(add_favorite(&state_, request("db.orders", json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}))));
  EXPECT_EQ(added.id.size(), 36u);
  // source() names its rows "name-" plus the id.
  EXPECT_EQ(added.datasource_name, "name-ds");
  EXPECT_EQ(added.datasource_environment_name, "开发环境");
  EXPECT_EQ(added.datasource_environment_color, "#3b82f6");
  EXPECT_EQ(added.created_at, added.updated_at);
  EXPECT_EQ(json::parse(records::favorite_json(added))["navigation_metadata"].dump(),
            R"({"a":{"b":3,"y":2},"z":1})");
  EXPECT_EQ(take(pool_->fetch_all("SELECT navigation_metadata FROM favorites"))[0]
                .text("navigation_metadata")
                .value(),
            R"({"a":{"b":3,"y":2},"z":1})");

  // A repeated path is reported by the read-back after the insert, not as a failed insert, and the
  // new navigation value "other" does not replace the stored one.
  auto again = run(add_favorite(&state_, request("db.orders", "other")));
  EXPECT_EQ(again.error(), "Favorite not found after insert (duplicate?)");
  EXPECT_EQ(take(run(get_favorites(&state_))), std::vector<records::Favorite>{added}) << "left as it was";

  // A missing environment shows its id only; a navigation text that is not JSON reads as null.
  source("ds2", "redis", {}, "env-missing");
  // Written by hand because add_favorite would store valid JSON and current times. The old
  // created_at puts the row last, and the omitted updated_at reads back as empty text.
  exec(
      "INSERT INTO favorites (id, datasource_id, datasource_type, object_type, object_name, object_path, "
      "navigation_metadata, created_at) VALUES ('f2', 'ds2', 'redis', 'key', 'k', 'DB0/k', '{oops', "
      "'2000-01-01 00:00:00')");
  auto list = take(run(get_favorites(&state_)));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].id, "f2") << "newest first";
  EXPECT_EQ(list[1].datasource_environment_id, "env-missing");
  EXPECT_EQ(list[1].datasource_environment_name, std::nullopt);
  EXPECT_EQ(list[1].navigation_metadata, nullptr);
  EXPECT_EQ(list[1].updated_at, "");
}

TEST_F(Favorites, ChangesAnswerWhetherARowWasMatched) {
  source("ds", "mysql");
  auto a = take(run(add_favorite(&state_, request("db.a", nullptr))));
  auto b = take(run(add_favorite(&state_, request("db.b"))));
  // A null navigation value is stored as the four-letter JSON text, not as an SQL NULL.
  EXPECT_EQ(take(pool_->fetch_all("SELECT navigation_metadata FROM favorites WHERE id = ?", {a.id}))[0]
                .text("navigation_metadata")
                .value(),
            "null");
  // Back-dating the rows makes a rewritten timestamp visible without waiting for the clock to
  // move.
  exec("UPDATE favorites SET updated_at = '2000-01-01 00:00:00'");
  struct Case {
    const char* what;
    std::function<Result<bool>()> call;
    bool expected;
  };
  // True means a row was matched, even if its values stay the same. Paths are compared by case, so
  // "DB.A" does not find "db.a".
  const Case cases[] = {
      {"is_favorited", [&] { return run(is_favorited(&state_, "ds", "table", "db.a")); }, true},
      {"is_favorited by case", [&] { return run(is_favorited(&state_, "ds", "table", "DB.A")); }, false},
      {"rename unknown", [&] { return run(rename_favorite(&state_, "nope", "x")); }, false},
      {"rename to same name", [&] { return run(rename_favorite(&state_, a.id, "Orders")); }, true},
      {"update unknown",
       [&] {
         return run(update_favorite(&state_, {"nope", "x", "db.x", nullptr}));
       },
       false},
      {"remove unknown", [&] { return run(remove_favorite(&state_, "nope")); }, false},
      {"remove by other case path",
       [&] { return run(remove_favorite_by_path(&state_, "ds", "table", "DB.B")); }, false},
  };
  // take() fails on an error, so a false here is a real answer and not a failed call.
  for (const auto& c : cases) EXPECT_EQ(take(c.call()), c.expected) << c.what;
  EXPECT_NE(take(pool_->fetch_all("SELECT updated_at FROM favorites WHERE id = ?", {a.id}))[0]
                .text("updated_at")
                .value(),
            "2000-01-01 00:00:00")
      << "a rename to the same name still rewrites updated_at";

  // Path db.a already belongs to the other favourite, so SQLite's unique constraint refuses the
  // move and its text is passed on.
  auto clash = run(update_favorite(&state_, {b.id, "B", "db.a", json::array({1})}));
  EXPECT_EQ(clash.error().rfind("Failed to update favorite: ", 0), 0u);
  EXPECT_NE(clash.error().find("UNIQUE"), std::string::npos);
  EXPECT_TRUE(take(run(update_favorite(&state_, {b.id, "B", "db.b2", json::array({1})}))));
  // Finding the row under db.b2 also proves that the update moved its path.
  EXPECT_TRUE(take(run(remove_favorite_by_path(&state_, "ds", "table", "db.b2"))));
  EXPECT_TRUE(take(run(remove_favorite(&state_, a.id))));
  EXPECT_EQ(count("SELECT COUNT(*) FROM favorites"), 0);
}

}  // namespace
}  // namespace vn::search::testing
