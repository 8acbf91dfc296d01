#pragma once

// Team bundles: data sources with their passwords and favourites, sealed under a password so
// they can travel between installations. A bundle is written as
//   "VNB2", the PBKDF2 iteration count (4 bytes, most significant first), a random salt of
//   16 bytes, then the AES-256-GCM nonce, ciphertext and tag of the compact export file,
// under the key PBKDF2-HMAC-SHA256(password, salt, count): each guess costs the whole count,
// and the salt makes every bundle a guess of its own. Bundles of the first form,
//   "VNB1", then nonce, ciphertext and tag, under HKDF-SHA256 of the password with fixed labels,
// are still opened, never written.

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "records/export_file.h"
#include "records/import_result.h"
#include "records/results.h"
#include "registry/context.h"

namespace vn::registry {

inline constexpr std::string_view kBundleMagic = "VNB2";
inline constexpr std::size_t kBundleSaltSize = 16;
inline constexpr std::size_t kBundleHeaderSize = 4 + 4 + kBundleSaltSize;
// The count a new bundle is written with (the current recommendation for PBKDF2-HMAC-SHA256),
// and the counts a bundle is opened with: below the floor a file is not one this system
// writes, above the ceiling a crafted file would hold the processor for many seconds.
inline constexpr std::uint32_t kBundleIterations = 600'000;
inline constexpr std::uint32_t kBundleIterationsMin = 100'000;
inline constexpr std::uint32_t kBundleIterationsMax = 10'000'000;

// The first form: the two HKDF labels are part of it, never to change.
inline constexpr std::string_view kBundleMagicV1 = "VNB1";
inline constexpr std::string_view kBundleKeySalt = "varnitude-team-bundle-v1";  // 24 bytes
inline constexpr std::string_view kBundleKeyInfo = "team-bundle-aes256";        // 18 bytes
static_assert(kBundleKeySalt.size() == 24 && kBundleKeyInfo.size() == 18);

using BundleKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// PBKDF2-HMAC-SHA256 of the password's bytes, unchanged, with the bundle's salt and count.
BundleKey derive_bundle_key(std::string_view password, std::span<const std::uint8_t> salt,
                            std::uint32_t iterations);
// The first form's key: HKDF-SHA256 (extract and expand) of the password's bytes, unchanged.
BundleKey derive_v1_bundle_key(std::string_view password);

// The sealed compact JSON of `file` in the current form, with a fresh salt and nonce.
// `iterations` is for tests, which cannot wait for the full count on every bundle.
Result<Bytes> seal_bundle(const records::ExportFile& file, std::string_view password,
                          std::uint32_t iterations = kBundleIterations);
// Either form. "INVALID_BUNDLE_FORMAT", "BUNDLE_DECRYPT_FAILED", "BUNDLE_PARSE_FAILED: {}".
Result<records::ExportFile> open_bundle(std::span<const std::uint8_t> bundle, std::string_view password);

// "PASSWORD_TOO_SHORT" below 4 bytes, then the pool, "NO_DATASOURCES_SELECTED",
// "QUERY_FAILED: {}", "NO_DATASOURCES_TO_EXPORT", sealing.
asio::awaitable<Result<Bytes>> export_team_bundle(Context ctx, std::optional<std::vector<std::string>> ids,
                                                  std::string password);
// The bundle's bytes as the reply writes them: a JSON array of numbers without blanks.
std::string bundle_bytes_json(const Bytes& bundle);

asio::awaitable<Result<records::TeamBundlePreview>> preview_team_bundle(std::string file_path,
                                                                        std::string password);
// Opens the bundle and imports its list in memory (no plain-text copy on disk); then hands the
// ids it added to the context's follow-up hook.
asio::awaitable<Result<records::ImportResult>> import_team_bundle(Context ctx, std::string file_path,
                                                                  std::string password,
                                                                  records::ImportOptions options);

}  // namespace vn::registry
