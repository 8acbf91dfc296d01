#pragma once

// A text gathered in a block of the allocator's memory that grows in place, for a text whose
// final size is not known ahead (a reply body sent without its length). Grown step by step, a
// std::string is copied whole at every step and ends in room of up to twice its size; a large
// block here is remapped, not copied, and only the bytes written take memory.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace vn {

// The `size` bytes of `data`, a block from malloc, as a std::string; the block is freed. A large
// block is copied out a step at a time and the pages already copied are handed back as it goes,
// so the text and its copy never stand in memory whole side by side.
inline std::string text_from_block(char* data, std::size_t size) {
  constexpr std::size_t kStep = std::size_t{1} << 20;
  std::string text;
  if (size < kStep) {
    text.assign(data, size);
    std::free(data);
    return text;
  }
  text.reserve(size);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  std::uintptr_t released = (start + page - 1) & ~(page - 1);
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min(kStep, size - at);
    text.append(data + at, n);
    at += n;
    const std::uintptr_t copied = (start + at) & ~(page - 1);
    if (copied > released) {
      ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
      released = copied;
    }
  }
  std::free(data);
  return text;
}

class GrowingText {
 public:
  GrowingText() = default;
  // The room never grows past `most` bytes unless one append needs more: a text gathered up to a
  // cap then takes no more than the cap, where doubling would take up to twice it.
  explicit GrowingText(std::size_t most) : most_(most) {}
  ~GrowingText() { std::free(data_); }
  GrowingText(const GrowingText&) = delete;
  GrowingText& operator=(const GrowingText&) = delete;

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Room for `n` bytes in all, taken from the system only as they are written.
  void reserve(std::size_t n) {
    if (n > capacity_) resize_block(n);
  }
  void append(const char* bytes, std::size_t n) {
    if (capacity_ - size_ < n) resize_block(std::max(std::min(capacity_ * 2, most_), size_ + n));
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  // Drops what was gathered and gives its room back; this is then empty again.
  void release() {
    std::free(std::exchange(data_, nullptr));
    size_ = 0;
    capacity_ = 0;
  }
  // The text gathered; this is then empty again.
  std::string take() {
    char* data = std::exchange(data_, nullptr);
    const std::size_t size = std::exchange(size_, 0);
    capacity_ = 0;
    return data == nullptr ? std::string() : text_from_block(data, size);
  }

 private:
  void resize_block(std::size_t capacity) {
    void* p = std::realloc(data_, capacity);
    if (p == nullptr) std::abort();  // out of memory ends the process
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t most_ = SIZE_MAX;
};

}  // namespace vn
