// Feeds arbitrary bytes to the team-bundle reader twice: as a bundle file (either form) and,
// sealed under a known password, as the plain text inside one (the first form, whose key costs
// nothing to derive, so the fuzzer spends its time on the reader). Either way it answers a file
// or an error text and never throws or crashes. A file of the second form whose count lies in
// the accepted range is not opened: its key takes up to seconds to derive, and no mutation gets
// past the tag check after it, so it would only slow the run.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "database/encrypted.h"
#include "records/results.h"
#include "registry/bundle.h"

namespace {

bool costly_key(std::span<const std::uint8_t> bytes) {
  const auto magic = vn::registry::kBundleMagic;
  if (bytes.size() < 8 || !std::equal(magic.begin(), magic.end(), bytes.begin())) return false;
  std::uint32_t count = 0;
  for (std::size_t i = 4; i < 8; ++i) count = (count << 8) | bytes[i];
  return count >= vn::registry::kBundleIterationsMin && count <= vn::registry::kBundleIterationsMax;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (!costly_key(bytes)) {
    auto raw = vn::registry::open_bundle(bytes, "fuzz");
    if (!raw && raw.error().empty()) std::abort();
  }

  const auto key = vn::registry::derive_v1_bundle_key("fuzz");
  auto sealed = vn::database::encrypt_with_key(bytes, key);
  if (!sealed) return 0;
  vn::registry::Bytes bundle(vn::registry::kBundleMagicV1.begin(), vn::registry::kBundleMagicV1.end());
  bundle.insert(bundle.end(), sealed->begin(), sealed->end());
  auto opened = vn::registry::open_bundle(bundle, "fuzz");
  if (opened) {
    (void)vn::records::team_bundle_preview(*opened);
  } else if (opened.error().empty()) {
    std::abort();
  }
  return 0;
}
