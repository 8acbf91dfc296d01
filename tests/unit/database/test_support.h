/*
 * Gives each test its own folder tree and database state, and turns asynchronous calls into plain
 * blocking ones. SetUp makes the root folder and the paths under it; a test can then call init()
 * with its options and take a Pool from pool(), both going through run(). TearDown drops the state
 * before it deletes the folder. layout_of() renders a schema as text, so that two databases can be
 * compared with one string comparison.
 */
#pragma once

// Shared fixture of the database tests: a throw-away folder, a runtime to drive
// coroutines, and helpers to look at a file's layout.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/connection.h"
#include "database/database.h"
#include "platform/paths.h"
#include "runtime/runtime.h"
#include "runtime/spawn.h"

namespace vn::database::testing {

namespace fs = std::filesystem;

// The value of a Result, by value (so a range-for over it owns what it walks).
template <class T>
T take(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error());
  return std::move(*r);
}

inline fs::path make_temp_dir() {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/vn-db-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  // A path that stat can't look up gives 0, the same result as a file with no permission bits.
  // Otherwise the mask drops the file type: 0100600 becomes 0600.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// A file's layout as SQLite reports it: columns, indexes and foreign keys of every table.
inline std::string layout_of(Connection& c) {
  std::string out;
  auto tables = c.fetch_all("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  for (const Row& t : take(tables)) {
    std::string name = *t.text("name");
    out += "table " + name + "\n";
    for (const Row& col : take(c.fetch_all("SELECT * FROM pragma_table_info(?1)", {name}))) {
      out += fmt::format("  col {} {} notnull={} default={} pk={}\n", *col.text("name"), *col.text("type"),
                         *col.int64("notnull"), col.optional_text("dflt_value")->value_or("NULL"),
                         *col.int64("pk"));
    }
    for (const Row& idx : take(c.fetch_all("SELECT * FROM pragma_index_list(?1) ORDER BY name", {name}))) {
      std::string cols;
      for (const Row& ic :
           take(c.fetch_all("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {*idx.text("name")}))) {
        cols += *ic.text("name") + ",";
      }
      std::string iname = *idx.text("name");
      // SQLite's automatic index names carry a counter that depends on history.
      if (iname.starts_with("sqlite_autoindex_")) iname = "auto";
      out += fmt::format("  index {} unique={} ({})\n", iname, *idx.int64("unique"), cols);
    }
    for (const Row& fk :
         take(c.fetch_all("SELECT * FROM pragma_foreign_key_list(?1) ORDER BY id, seq", {name}))) {
      // SQLite reports a null `to` when the foreign key names no parent column; such a key prints
      // with empty parentheses after the table name.
      out += fmt::format("  fk {} -> {}({}) on_delete={}\n", *fk.text("from"), *fk.text("table"),
                         fk.optional_text("to")->value_or(""), *fk.text("on_delete"));
    }
  }
  return out;
}

class DatabaseFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = make_temp_dir();
    paths_.emplace(platform::Paths::for_folders(root_ / "app" / "data", root_ / "user"));
  }
  void TearDown() override {
    // The state goes first, so that what it owns is released while its folder still exists.
    state_.reset();
    fs::remove_all(root_);
  }

  template <class T>
  T run(asio::awaitable<T> op) {
    return runtime::block_on(runtime_, std::move(op));
  }

  DatabaseOptions quiet_options() const {
    DatabaseOptions o;
    o.start_maintenance = false;
    return o;
  }

  DatabaseState& state() { return *state_; }
  const platform::Paths& paths() const { return *paths_; }
  fs::path data_dir() const { return root_ / "app" / "data"; }

  Result<void> init(DatabaseOptions options) {
    return run(init_database(*state_, *paths_, std::move(options)));
  }
  Pool pool() {
    Result<Pool> p = run(get_db_pool(*state_));
    if (!p) ADD_FAILURE() << p.error();
    return std::move(*p);
  }

  fs::path root_;
  std::optional<platform::Paths> paths_;
  runtime::Runtime runtime_{2, 8};
  // Declared after runtime_, so that member destruction would also take the state before the
  // runtime.
  std::unique_ptr<DatabaseState> state_ = std::make_unique<DatabaseState>();
};

}  // namespace vn::database::testing
