/*
 * Computes the default BLAKE3 digest piece by piece. update fills the open chunk's 64-byte block
 * and compresses it only once more input follows; push_chunk_cv merges the value of a finished
 * 1024-byte chunk into a stack of complete left subtrees. digest closes the open chunk on a copy,
 * folds the stack onto it and compresses the last node with the root flag. The newest block must
 * wait in this way because its flags depend on whether anything comes after it.
 */
#include "query/blake3.h"

#include <algorithm>
#include <cstring>

#include "text/hex.h"

namespace vn::query {

namespace {

constexpr std::array<std::uint32_t, 8> kIv{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                           0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<std::size_t, 16> kPermutation{2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Separate bits, so one compression can carry several: a message of at most 64 bytes uses 1 | 2 |
// 8 = 11.
constexpr std::uint32_t kChunkStart = 1;
constexpr std::uint32_t kChunkEnd = 2;
constexpr std::uint32_t kParent = 4;
constexpr std::uint32_t kRoot = 8;

constexpr std::size_t kChunkLen = 1024;

using BlockWords = std::array<std::uint32_t, 16>;
using Cv = std::array<std::uint32_t, 8>;

// n must lie in 1 to 31, since a shift by 32 is undefined.
constexpr std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

void g(BlockWords& s, std::size_t a, std::size_t b, std::size_t c, std::size_t d, std::uint32_t mx,
       std::uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = rotr(s[b] ^ s[c], 7);
}

BlockWords compress(const Cv& cv, const BlockWords& block, std::uint64_t counter, std::uint32_t block_len,
               std::uint32_t flags) {
  BlockWords s{cv[0],
          cv[1],
          cv[2],
          cv[3],
          cv[4],
          cv[5],
          cv[6],
          cv[7],
          kIv[0],
          kIv[1],
          kIv[2],
          kIv[3],
          static_cast<std::uint32_t>(counter),
          static_cast<std::uint32_t>(counter >> 32),
          block_len,
          flags};
  BlockWords m = block;
  for (int round = 0; round < 7; ++round) {
    g(s, 0, 4, 8, 12, m[0], m[1]);
    g(s, 1, 5, 9, 13, m[2], m[3]);
    g(s, 2, 6, 10, 14, m[4], m[5]);
    g(s, 3, 7, 11, 15, m[6], m[7]);
    g(s, 0, 5, 10, 15, m[8], m[9]);
    g(s, 1, 6, 11, 12, m[10], m[11]);
    g(s, 2, 7, 8, 13, m[12], m[13]);
    g(s, 3, 4, 9, 14, m[14], m[15]);
    // The words are reordered between rounds only, so seven rounds need six permutations. p is a
    // separate array because permuting in place would overwrite words still to be read.
    if (round < 6) {
      BlockWords p;
      for (std::size_t i = 0; i < 16; ++i) p[i] = m[kPermutation[i]];
      m = p;
    }
  }
  // The upper half must be folded into s[i] before cv changes it. Chaining values and the 32-byte
  // digest use the first eight words only.
  for (std::size_t i = 0; i < 8; ++i) {
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads 64 bytes whatever the block's length, so a short block must be zero-padded. The shifts
// give little-endian words on any host.
BlockWords block_words(const std::uint8_t* bytes) {
  BlockWords w;
  for (std::size_t i = 0; i < 16; ++i) {
    w[i] = static_cast<std::uint32_t>(bytes[4 * i]) | static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return w;
}

Cv first_eight(const BlockWords& w) {
  Cv cv;
  std::copy_n(w.begin(), 8, cv.begin());
  return cv;
}

// The inputs of a node's last compression, kept so that the root can be compressed with its flag.
struct Node {
  Cv cv;
  BlockWords block;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;
  Cv chaining_value() const { return first_eight(compress(cv, block, counter, block_len, flags)); }
};

// The order of the children matters: left is the earlier input, and swapping them changes the
// hash.
Node parent_node(const Cv& left, const Cv& right) {
  BlockWords block;
  std::copy(left.begin(), left.end(), block.begin());
  std::copy(right.begin(), right.end(), block.begin() + 8);
  return Node{kIv, block, 0, 64, kParent};
}

}  // namespace

Blake3::Blake3() {
  chunk_.cv = kIv;
}

// total_chunks counts the chunk being pushed and must not be 0, or the loop would never end. At 3
// (binary 11) nothing merges and the stack holds two entries; at 4 (binary 100) chunk 4 joins
// chunk 3, then that pair joins chunks 1 and 2, leaving one.
void Blake3::push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks) {
  // Each trailing zero bit of the chunk count completes one subtree.
  while ((total_chunks & 1) == 0) {
    cv = parent_node(stack_[--stack_len_], cv).chaining_value();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    // Reached only with input left, so a message of exactly 1024 bytes stays in the open chunk and
    // digest can make it the root. The start flag went in with the chunk's first block.
    if (chunk_.length() == kChunkLen) {
      const Node node{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
                      static_cast<std::uint32_t>(chunk_.block_len), kChunkEnd};
      const std::uint64_t total = chunk_.counter + 1;
      push_chunk_cv(node.chaining_value(), total);
      chunk_ = Chunk{kIv, total};
    }
    if (chunk_.block_len == 64) {
      const std::uint32_t flags = chunk_.blocks_done == 0 ? kChunkStart : 0;
      chunk_.cv =
          first_eight(compress(chunk_.cv, block_words(chunk_.block.data()), chunk_.counter, 64, flags));
      ++chunk_.blocks_done;
      chunk_.block_len = 0;
      // Clears the old bytes so that a short last block is padded with zeros.
      chunk_.block.fill(0);
    }
    // At least 1 here, as a full block was emptied above. With 40 bytes held and 100 coming, the
    // takes are 24, 64 and 12.
    const std::size_t take = std::min(left, 64 - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len += take;
    in += take;
    left -= take;
  }
}

std::array<std::uint8_t, 32> Blake3::digest() const {
  Node node{chunk_.cv, block_words(chunk_.block.data()), chunk_.counter,
            static_cast<std::uint32_t>(chunk_.block_len),
            kChunkEnd | (chunk_.blocks_done == 0 ? kChunkStart : 0)};
  // From the top down: the newest, smallest subtree is joined first, and the stack itself stays
  // unchanged.
  for (std::size_t i = stack_len_; i > 0; --i) node = parent_node(stack_[i - 1], node.chaining_value());
  const BlockWords out = compress(node.cv, node.block, 0, node.block_len, node.flags | kRoot);
  std::array<std::uint8_t, 32> digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) digest[4 * i + b] = static_cast<std::uint8_t>(out[i] >> (8 * b));
  }
  return digest;
}

std::string blake3_hex(std::string_view bytes) {
  Blake3 h;
  h.update(bytes);
  const auto d = h.digest();
  return text::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace vn::query
