/*
 * Hands registry code its database pool, keeps saved passwords encrypted at rest and makes record
 * ids. pool_of is the way to the pool, and on the first use of a database file in a run it also
 * seals the passwords still stored in clear. Sealing and opening both take the key from the
 * context's SecretKeys, which loads it on first demand and guards it with a mutex. Failures come
 * back as error text, except that new_uuid aborts the process when no random bytes can be drawn.
 */
#include "registry/context.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <map>
#include <set>

#include "database/database.h"
#include "log/log.h"
#include "platform/paths.h"

namespace vn::registry {

Result<database::SecretKey> SecretKeys::key() {
  std::lock_guard lock(mutex_);
  // Only a successful load fills key_, so a failed one is tried again on the next call. The mutex
  // is held through the file access, so two threads sharing this instance cannot both create a
  // key.
  if (!key_) key_ = VN_TRY(database::load_or_create_secret_key(key_file_, &created_));
  return *key_;
}

bool SecretKeys::created_new_key() const {
  std::lock_guard lock(mutex_);
  return created_;
}

Result<std::shared_ptr<SecretKeys>> SecretKeys::for_paths(const platform::Paths& paths) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<SecretKeys>> by_file;
  auto file = VN_TRY(database::secret_key_file_path(paths));
  std::lock_guard lock(mutex);
  // The reference lets the next line fill the map entry itself; the map's own shared_ptr then
  // keeps the instance until the process ends.
  auto& slot = by_file[file];
  if (!slot) slot = std::make_shared<SecretKeys>(file);
  return slot;
}

namespace {

// Clear-text rows left by an earlier version are sealed once per database file and run.
bool first_use_of(const std::filesystem::path& file) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> seen;
  std::lock_guard lock(mutex);
  return seen.insert(file).second;
}

// Sealed passwords with a key made just now were sealed under a key that is gone: say so once.
void warn_if_key_is_new(const Context& ctx, database::Connection& c) {
  auto sealed = c.fetch_one_int("SELECT COUNT(*) FROM datasources WHERE password LIKE ?",
                                   {std::string(database::kSealedPrefix) + "%"});
  if (!sealed || *sealed == 0) return;
  // key() has to run before created_new_key(), because only loading the key sets that flag. Asking
  // after the count means that a database without sealed passwords does not load the key here.
  if (auto key = ctx.secrets->key(); !key) return;
  if (!ctx.secrets->created_new_key()) return;
  log::warn(kLogTarget,
            "A new secret key was created while {} saved passwords are sealed under an earlier one: those "
            "passwords cannot be opened and must be entered again",
            *sealed);
}

}  // namespace

asio::awaitable<Result<database::Pool>> pool_of(Context ctx) {
  if (ctx.database == nullptr) co_return err(database::kDatabaseNotInitialized);
  auto pool = co_await database::get_db_pool(*ctx.database);
  if (!pool) co_return pool;
  // The test for secrets comes first, so a context without keys does not use up the file's one
  // turn. Later callers get the pool without waiting for the sealing, and a failed sealing is not
  // started again from here in the same run.
  if (ctx.secrets && first_use_of(pool->file())) {
    auto job = [ctx](database::Connection& c) {
      // This has to precede the sealing: rows sealed below under a newly made key would otherwise
      // be counted as lost.
      warn_if_key_is_new(ctx, c);
      return seal_clear_passwords(ctx, c);
    };
    auto sealed = co_await database::with_pool_connection(*pool, std::move(job));
    if (!sealed) {
      log::warn(kLogTarget, "Failed to seal stored passwords: {}", sealed.error());
    } else if (*sealed > 0) {
      log::info(kLogTarget, "Sealed {} stored passwords", *sealed);
    }
  }
  co_return pool;
}

Result<std::optional<std::string>> seal_password(const Context& ctx,
                                                 const std::optional<std::string>& clear) {
  return PasswordSealer(ctx).seal(clear);
}

Result<std::optional<std::string>> PasswordSealer::seal(const std::optional<std::string>& clear) {
  if (!clear) return std::optional<std::string>{};
  if (!sealer_) {
    if (!ctx_.secrets) return err("Failed to seal password: no secret key");
    auto key = ctx_.secrets->key();
    if (!key) return errf("Failed to seal password: {}", key.error());
    auto made = database::Sealer::create(key->bytes());
    if (!made) return errf("Failed to seal password: {}", made.error());
    sealer_.emplace(std::move(made).value());
  }
  auto sealed = database::seal_secret(*clear, *sealer_);
  if (!sealed) return errf("Failed to seal password: {}", sealed.error());
  return std::optional<std::string>{std::move(sealed).value()};
}

std::string password_unreadable_text(const Context& ctx) {
  if (!ctx.secrets) return std::string(kPasswordUnreadable);
  auto key = ctx.secrets->key();
  if (key) return std::string(kPasswordUnreadable);
  return fmt::format(
      "the saved password cannot be opened: this installation's secret key cannot be used ({}); put the key "
      "file back as it was, or enter the password again",
      key.error());
}

Result<std::optional<std::string>> open_password(const Context& ctx, std::optional<std::string> stored) {
  // Tested before the key is asked for, so null and clear-text values come back unchanged even
  // when no key is available.
  if (!stored || !database::is_sealed_secret(*stored)) return stored;
  if (!ctx.secrets) return err("Failed to open password: no secret key");
  auto key = ctx.secrets->key();
  if (!key) return errf("Failed to open password: {}", key.error());
  auto opened = database::open_secret(*stored, *key);
  if (!opened) return errf("Failed to open password: {}", opened.error());
  return std::optional<std::string>{std::move(opened).value()};
}

Result<std::int64_t> seal_clear_passwords(const Context& ctx, database::Connection& c) {
  auto rows = VN_TRY(c.fetch_all("SELECT id, password FROM datasources WHERE password IS NOT NULL"));
  std::int64_t changed = 0;
  PasswordSealer sealer(ctx);
  for (const auto& row : rows) {
    auto stored = row.optional_text("password");
    if (!stored || !*stored || database::is_sealed_secret(**stored)) continue;
    auto id = VN_TRY(row.text("id"));
    auto sealed = VN_TRY(sealer.seal(**stored));
    // Guarded by the old value, so a password changed meanwhile is not overwritten.
    changed += VN_TRY(c.execute("UPDATE datasources SET password = ? WHERE id = ? AND password = ?",
                                {sealed, id, **stored}));
  }
  return changed;
}

std::string new_uuid() {
  // Random bytes are drawn from the system's generator in blocks, a thread's own, so that an
  // import making thousands of ids does not enter the generator for each.
  thread_local std::array<unsigned char, 4096> pool{};
  thread_local std::size_t used = pool.size();
  // The counter starts at the pool's size, so a thread's first call fills the pool. One fill gives
  // 4096 / 16 = 256 ids, and the counter then lands exactly on the size, as this equality test
  // needs.
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) {
      // The system's random source is the only one used; without it, abort rather than reuse ids.
      std::abort();
    }
    used = 0;
  }
  std::array<unsigned char, 16> b{};
  std::memcpy(b.data(), pool.data() + used, b.size());
  used += b.size();
  // Puts the version, 4, in the high half of the byte and keeps the random low half: 0xAB becomes
  // 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF, so this group starts with 8,
  // 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

}  // namespace vn::registry
