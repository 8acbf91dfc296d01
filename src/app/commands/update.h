#pragma once

// The update check and the installer download. The manifest address, the trusted download
// prefixes and the Ed25519 key that installers are signed with are build settings.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/command.h"
#include "base/result.h"
#include "json/record.h"

namespace vn::app::update {

inline constexpr const char* kDownloadProgressEvent = "update-download-progress";

struct UpdateSettings {
  std::string manifest_url;
  std::vector<std::string> trusted_prefixes;
  std::string public_key_hex;  // 32 bytes as hex; empty: no key, installs are refused
  std::string ca_file;         // empty: the system's certificate store
  std::chrono::milliseconds check_connect_timeout{5'000};
  std::chrono::milliseconds check_timeout{10'000};
  std::chrono::milliseconds download_connect_timeout{10'000};
  std::chrono::milliseconds download_timeout{600'000};
};

// The build settings (with the test overrides from the environment when the build allows them).
UpdateSettings update_settings();

using VersionTriple = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
std::optional<VersionTriple> parse_dotted_version(std::string_view text);

// Accepts an installer address, or refuses it with "Update download must use HTTPS" or
// "Download URL is not from a trusted domain".
Result<void> check_update_url(std::string_view url, const std::vector<std::string>& trusted_prefixes);

struct ReleaseNotes {
  std::optional<std::string> zh_cn;
  std::optional<std::string> en_us;
};

// The platforms object: installer address per platform key; a repeated key keeps its later value.
struct PlatformUrls {
  std::map<std::string, std::string> urls;
};

struct VersionInfo {
  std::string version;
  std::optional<ReleaseNotes> release_notes;
  std::optional<std::string> download_page;
  std::optional<std::string> release_date;
  std::optional<PlatformUrls> platforms;
};

// The manifest body; a failure carries the client's decoding text.
Result<VersionInfo> decode_version_info(std::string_view body);

struct UpdateCheckResult {
  bool has_update = false;
  std::string latest_version;
  std::string current_version;
  std::optional<std::string> release_notes_zh;
  std::optional<std::string> release_notes_en;
  std::optional<std::string> download_page;
  std::optional<std::string> release_date;
  std::optional<std::string> platform_download_url;
};

// "linux-x86_64" on this system.
std::string platform_key();

// Compares and builds the reply (logs the comparison line at info level).
UpdateCheckResult compare_with_manifest(std::string_view current_version, const VersionInfo& manifest);

// The installer's extension from the end of its address: exe, dmg, deb, rpm, AppImage or bin.
std::string installer_extension(std::string_view url);

// "404 Not Found"; a code without a standard phrase: "599 <unknown status code>".
std::string status_text(long code);

// Ed25519 over `data`; `public_key_hex` 64 hex digits, `signature` 64 raw bytes or 128 hex digits.
Result<void> verify_signature(std::string_view public_key_hex, std::string_view data,
                              std::string_view signature);

// What the signing key vouches for: one installer of one version for one platform. The text
// `<installer URL>.sig` holds these lines, each ended by a line feed (0x0A) and nothing else:
//
//   varnitude-update 1
//   version <the release's version, three dot-separated numbers>
//   platform <platform key, as platform_key() gives it>
//   size <the installer's length in bytes, decimal>
//   sha256 <SHA-256 of the installer's bytes, 64 lower-case hex digits>
//   signature <Ed25519 signature, 128 hex digits>
//
// The signature is over the bytes of the first five lines, their line feeds included (all of
// the text before "signature"). A signature over the installer alone would let an older signed
// installer, or one built for another platform, be served in place of the newest.
struct SignedUpdate {
  std::string version;
  VersionTriple triple;
  std::string platform;
  std::uint64_t size = 0;
  std::string sha256_hex;
};

// Reads and verifies the statement; fails with "Update signature is malformed" or
// "Update signature verification failed".
Result<SignedUpdate> read_signed_update(std::string_view public_key_hex, std::string_view text);

// Removes the update downloads that a process left unfinished (it was killed or quit at once):
// those no process holds any more. Called at every start.
void remove_abandoned_downloads();

}  // namespace vn::app::update

namespace vn::app::commands {
asio::awaitable<CommandResult> check_for_updates(Invocation call);
asio::awaitable<CommandResult> download_and_install_update(Invocation call);
}  // namespace vn::app::commands

template <>
struct vn::json::Record<vn::app::update::ReleaseNotes> {
  static constexpr std::string_view name = "ReleaseNotes";
  static constexpr auto fields = std::tuple{field("zh-CN", &vn::app::update::ReleaseNotes::zh_cn),
                                            field("en-US", &vn::app::update::ReleaseNotes::en_us)};
};

template <>
struct vn::json::Codec<vn::app::update::PlatformUrls> {
  static void write(Writer& w, const vn::app::update::PlatformUrls& v);
  static Result<void> read(Reader& r, vn::app::update::PlatformUrls& out);
};

template <>
struct vn::json::Record<vn::app::update::VersionInfo> {
  using V = vn::app::update::VersionInfo;
  static constexpr std::string_view name = "VersionInfo";
  static constexpr auto fields =
      std::tuple{field("version", &V::version), field("releaseNotes", &V::release_notes),
                 field("downloadPage", &V::download_page), field("releaseDate", &V::release_date),
                 field("platforms", &V::platforms)};
};

template <>
struct vn::json::Record<vn::app::update::UpdateCheckResult> {
  using U = vn::app::update::UpdateCheckResult;
  static constexpr std::string_view name = "UpdateCheckResult";
  static constexpr auto fields = std::tuple{field("has_update", &U::has_update),
                                            field("latest_version", &U::latest_version),
                                            field("current_version", &U::current_version),
                                            field("release_notes_zh", &U::release_notes_zh),
                                            field("release_notes_en", &U::release_notes_en),
                                            field("download_page", &U::download_page),
                                            field("release_date", &U::release_date),
                                            field("platform_download_url", &U::platform_download_url)};
};
