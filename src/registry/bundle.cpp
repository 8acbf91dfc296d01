#include "registry/bundle.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "database/encrypted.h"
#include "log/log.h"
#include "registry/export.h"
#include "registry/input_file.h"
#include "registry/list_files.h"
#include "registry/local_call.h"
#include "runtime/blocking.h"
#include "text/time.h"

namespace vn::registry {
namespace {

Result<records::ExportFile> open_bundle_file(const std::string& file_path, const std::string& password) {
  const std::string bytes = VN_TRY(read_input_file(file_path));
  return open_bundle(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      password);
}

}  // namespace

BundleKey derive_bundle_key(std::string_view password, std::span<const std::uint8_t> salt,
                            std::uint32_t iterations) {
  BundleKey key{};
  const bool done = PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                                      static_cast<int>(salt.size()), static_cast<int>(iterations),
                                      EVP_sha256(), static_cast<int>(key.size()), key.data()) == 1;
  // Only a failing allocation inside OpenSSL gets here; stop rather than use a weak key.
  if (!done) std::abort();
  return key;
}

BundleKey derive_v1_bundle_key(std::string_view password) {
  BundleKey key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* kctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  bool done = false;
  if (kctx != nullptr) {
    char digest[] = "SHA256";
    // OpenSSL takes the buffers as non-const; it only reads them.
    std::string ikm(password);
    std::string salt(kBundleKeySalt);
    std::string info(kBundleKeyInfo);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm.data(), ikm.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    done = EVP_KDF_derive(kctx, key.data(), key.size(), params) == 1;
  }
  EVP_KDF_CTX_free(kctx);
  EVP_KDF_free(kdf);
  // HKDF-SHA256 is part of every OpenSSL 3 default provider; without it no bundle can be made
  // or opened safely, so stop rather than use a weak key.
  if (!done) std::abort();
  return key;
}

Result<Bytes> seal_bundle(const records::ExportFile& file, std::string_view password,
                          std::uint32_t iterations) {
  const std::string text = records::export_file_text(file);
  Bytes out(kBundleMagic.begin(), kBundleMagic.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(iterations >> shift));
  std::array<std::uint8_t, kBundleSaltSize> salt{};
  // The system's random source is the only one used; without it no bundle is made.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return err("Failed to draw a salt");
  out.insert(out.end(), salt.begin(), salt.end());
  const BundleKey key = derive_bundle_key(password, salt, iterations);
  std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto sealed = VN_TRY(database::encrypt_with_key(plain, key));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

Result<records::ExportFile> open_bundle(std::span<const std::uint8_t> bundle, std::string_view password) {
  auto starts_with = [&](std::string_view magic) {
    return bundle.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bundle.begin());
  };
  BundleKey key{};
  std::span<const std::uint8_t> sealed;
  if (starts_with(kBundleMagic)) {
    // The header, then at least the nonce, as the first form asks at least its magic and nonce.
    if (bundle.size() < kBundleHeaderSize + database::kNonceSize) return err("INVALID_BUNDLE_FORMAT");
    std::uint32_t iterations = 0;
    for (std::size_t i = 4; i < 8; ++i) iterations = (iterations << 8) | bundle[i];
    if (iterations < kBundleIterationsMin || iterations > kBundleIterationsMax)
      return err("INVALID_BUNDLE_FORMAT");
    key = derive_bundle_key(password, bundle.subspan(8, kBundleSaltSize), iterations);
    sealed = bundle.subspan(kBundleHeaderSize);
  } else if (starts_with(kBundleMagicV1) && bundle.size() >= 16) {
    key = derive_v1_bundle_key(password);
    sealed = bundle.subspan(4);
  } else {
    return err("INVALID_BUNDLE_FORMAT");
  }
  // The salt and count are not authenticated by the tag, but any change to them changes the
  // key, so the tag fails all the same.
  auto plain = database::decrypt_with_key(sealed, key);
  if (!plain) return err("BUNDLE_DECRYPT_FAILED");
  auto file = records::read_export_file(*plain);
  if (!file) return errf("BUNDLE_PARSE_FAILED: {}", file.error());
  return std::move(file).value();
}

std::string bundle_bytes_json(const Bytes& bundle) {
  std::string out;
  out.reserve(bundle.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    if (i != 0) out += ',';
    fmt::format_to(std::back_inserter(out), "{}", bundle[i]);
  }
  out += ']';
  return out;
}

asio::awaitable<Result<Bytes>> export_team_bundle(Context ctx, std::optional<std::vector<std::string>> ids,
                                                  std::string password) {
  if (password.size() < 4) co_return err("PASSWORD_TOO_SHORT");
  auto pool = co_await pool_of(ctx);
  if (!pool) co_return Err{std::move(pool).error()};
  auto fail = [](const std::string& e) { return errf("QUERY_FAILED: {}", e); };
  auto load = [ctx, ids = std::move(ids)](database::Connection& c) {
    return load_export_records(ctx, c, ids, "QUERY_FAILED", true, true);
  };
  auto records = co_await on_connection(ctx.database, std::move(load), fail);
  if (!records) co_return Err{std::move(records).error()};
  if (records->empty()) co_return err("NO_DATASOURCES_TO_EXPORT");
  // The key derivation is long work for the processor: it runs on the general lane, with the
  // connection already given back.
  auto job = [records = std::move(*records), password = std::move(password)]() mutable -> Result<Bytes> {
    const std::size_t count = records.size();
    records::ExportFile file{std::string(records::kExportFormatVersion), text::rfc3339_local_now(),
                             std::move(records)};
    auto bundle = VN_TRY(seal_bundle(file, password));
    log::info(kLogTarget, "Team bundle exported: {} datasources", count);
    return bundle;
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<Result<records::TeamBundlePreview>> preview_team_bundle(std::string file_path,
                                                                        std::string password) {
  auto job = [file_path = std::move(file_path),
              password = std::move(password)]() -> Result<records::TeamBundlePreview> {
    auto file = VN_TRY(open_bundle_file(file_path, password));
    return records::team_bundle_preview(file);
  };
  co_return co_await runtime::run_blocking(std::move(job));
}

asio::awaitable<Result<records::ImportResult>> import_team_bundle(Context ctx, std::string file_path,
                                                                  std::string password,
                                                                  records::ImportOptions options) {
  auto job = [file_path = std::move(file_path), password = std::move(password)]() {
    return open_bundle_file(file_path, password);
  };
  auto file = co_await runtime::run_blocking(std::move(job));
  if (!file) co_return Err{std::move(file).error()};
  if (file->datasources.empty()) co_return err("NO_DATASOURCES_IN_BUNDLE");
  // The list goes to the import in memory: the passwords inside never touch the disk in clear.
  auto result = co_await import_entries(ctx, std::move(file->datasources), options);
  if (!result) co_return result;
  std::vector<std::string> added;
  for (const auto& item : result->details) {
    if ((item.status == "imported" || item.status == "renamed") && item.id) added.push_back(*item.id);
  }
  if (!added.empty() && ctx.start_bundle_follow_up) ctx.start_bundle_follow_up(std::move(added));
  co_return result;
}

}  // namespace vn::registry
