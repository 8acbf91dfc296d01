#pragma once

// BLAKE3 hashing (the default, unkeyed mode) with a 32-byte digest.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vn::query {

class Blake3 {
 public:
  Blake3();
  void update(std::string_view bytes);
  // The 32-byte digest of everything given so far; the hasher may go on being fed.
  std::array<std::uint8_t, 32> digest() const;

 private:
  struct Chunk {
    std::array<std::uint32_t, 8> cv;
    std::uint64_t counter = 0;
    std::array<std::uint8_t, 64> block{};
    std::size_t block_len = 0;
    std::size_t blocks_done = 0;
    std::size_t length() const { return blocks_done * 64 + block_len; }
  };
  void push_chunk_cv(std::array<std::uint32_t, 8> cv, std::uint64_t total_chunks);

  Chunk chunk_;
  std::array<std::array<std::uint32_t, 8>, 54> stack_{};  // one entry per level of a 2^64-chunk tree
  std::size_t stack_len_ = 0;
};

// The lower-case hexadecimal digest of `bytes` (64 digits).
std::string blake3_hex(std::string_view bytes);

}  // namespace vn::query
