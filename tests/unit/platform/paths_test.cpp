/*
 * Runs Paths against real folders under a fresh temporary root, so that created directories,
 * permission bits and the exact bytes of config.json can be checked on disk. Tests plant a config
 * or a blocking file, call Paths, then look at both the returned value and the file system. The
 * last test builds Paths from process-wide environment variables instead, so the order of setting,
 * building and unsetting matters there.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vn::platform {
namespace {
namespace fs = std::filesystem;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vn-paths-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  Paths paths() const { return Paths::for_folders(root_ / "app" / "data", root_ / "user"); }
  void write_config(const std::string& text) {
    // An output stream does not create missing parent folders, so without this the write would be
    // silently lost.
    fs::create_directories(root_ / "app" / "data");
    std::ofstream(root_ / "app" / "data" / "config.json", std::ios::binary) << text;
  }
  std::string read_config() {
    std::ifstream in(root_ / "app" / "data" / "config.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits: a directory's 040700 becomes 0700. A failed stat leaves
    // the zeroed struct, giving 0, which matches no expected mode.
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(PathsTest, WithoutConfigTheDataFolderIsUsed) {
  Paths p = paths();
  EXPECT_EQ(p.load_cache_directory(), std::nullopt);
  EXPECT_EQ(*p.resolve_cache_directory(), (root_ / "app" / "data").string());
  Result<fs::path> db = p.database_file_path(std::nullopt);
  ASSERT_TRUE(db);
  EXPECT_EQ(*db, root_ / "app" / "data" / "data.db");
  // The test itself never makes this folder, so it exists only because the calls above created it,
  // open to its owner alone.
  EXPECT_TRUE(fs::is_directory(root_ / "app" / "data"));
  EXPECT_EQ(mode_of(root_ / "app" / "data"), 0700u);
}

TEST_F(PathsTest, InvalidOrEmptySettingsMeanNoFolder) {
  // The last text is well-formed JSON apart from one byte that is not UTF-8.
  for (const char* text : {"{}", R"({"cache_directory": null})", R"({"cache_directory": 7})", "{}{}", "[]",
                           "not json", "{\"cache_directory\": \"/x\xFF\"}"}) {
    write_config(text);
    EXPECT_EQ(paths().load_cache_directory(), std::nullopt) << text;
  }
  write_config(R"({"theme": "dark", "cache_directory": "/srv/db"})");
  EXPECT_EQ(paths().load_cache_directory(), "/srv/db");
  EXPECT_EQ(*paths().resolve_cache_directory(), "/srv/db");
}

TEST_F(PathsTest, SavedFolderReadsBackAndDropsOtherKeys) {
  write_config(R"({"theme": "dark"})");
  Paths p = paths();
  // A backslash is written doubled; only a full path is read back as a folder.
  ASSERT_TRUE(p.save_cache_directory(std::string("/mnt/D:\\db")));
  EXPECT_EQ(read_config(), "{\n  \"cache_directory\": \"/mnt/D:\\\\db\"\n}");
  EXPECT_EQ(p.load_cache_directory(), "/mnt/D:\\db");
  // Saving no folder keeps the file and writes null in it.
  ASSERT_TRUE(p.save_cache_directory(std::nullopt));
  EXPECT_EQ(read_config(), "{\n  \"cache_directory\": null\n}");
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(root_ / "app" / "data")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(PathsTest, DatabaseFolderIsCreatedWithParents) {
  Result<fs::path> db = paths().database_file_path((root_ / "a" / "b").string());
  ASSERT_TRUE(db);
  EXPECT_EQ(*db, root_ / "a" / "b" / "data.db");
  EXPECT_TRUE(fs::is_directory(root_ / "a" / "b"));
}

TEST_F(PathsTest, UnusableFolderGivesTheSystemMessage) {
  // A plain file where the data folder's parent should be.
  std::ofstream(root_ / "app") << "x";
  // With app being a plain file, app/data cannot be created and the system reports ENOTDIR, which
  // is 20 on Linux.
  Paths p = paths();
  Result<fs::path> config = p.config_file_path();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(), "Not a directory (os error 20)");
  EXPECT_FALSE(p.database_file_path(std::nullopt));
  // Loading turns the failure into no folder, while saving passes it on with a prefix.
  EXPECT_EQ(p.load_cache_directory(), std::nullopt);
  Result<void> saved = p.save_cache_directory(std::string("/x"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Failed to get config path: Not a directory (os error 20)");
}

TEST_F(PathsTest, UserFolderIsPrivate) {
  Result<fs::path> user = paths().user_data_dir();
  ASSERT_TRUE(user);
  EXPECT_EQ(mode_of(*user), 0700u);
}

TEST_F(PathsTest, EnvironmentVariableNamesTheDataFolder) {
  fs::path chosen = root_ / "chosen";
  ::setenv(kDataDirVariable, chosen.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  Paths p = Paths::from_environment();
  ::unsetenv(kDataDirVariable);
  // The variable is already unset here, so the folder must have been taken when Paths was built.
  EXPECT_EQ(*p.app_data_dir(), chosen);
  EXPECT_EQ(*p.user_data_dir(), root_ / "xdg" / kAppIdentifier);

  // Without it: beside the executable when that folder can be written.
  Paths beside = Paths::from_environment();
  ::unsetenv("XDG_DATA_HOME");
  // On Linux this link leads to the running test binary, so the expected folder depends on where
  // the binary lies, and that place must be writable.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(*beside.app_data_dir(), exe.parent_path() / "data");
}

}  // namespace
}  // namespace vn::platform
