#pragma once

// Team bundles: data sources with their passwords and favourites, sealed under a password so
// they can travel between installations. Layout: "VNB1", then the AES-256-GCM nonce,
// ciphertext and tag of the compact export file, under a key derived from the password with
// HKDF-SHA256 and fixed labels (the same in every installation).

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

inline constexpr std::string_view kBundleMagic = "VNB1";
// The two HKDF labels: part of the bundle format, never to change.
inline constexpr std::string_view kBundleKeySalt = "varnitude-team-bundle-v1";  // 24 bytes
inline constexpr std::string_view kBundleKeyInfo = "team-bundle-aes256";        // 18 bytes
static_assert(kBundleKeySalt.size() == 24 && kBundleKeyInfo.size() == 18);

using BundleKey = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;

// HKDF-SHA256 (extract and expand) of the password's bytes, unchanged.
BundleKey derive_bundle_key(std::string_view password);

// The magic followed by the sealed compact JSON of `file`.
Result<Bytes> seal_bundle(const records::ExportFile& file, std::string_view password);
// "INVALID_BUNDLE_FORMAT", "BUNDLE_DECRYPT_FAILED", "BUNDLE_PARSE_FAILED: {}".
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
