#pragma once

// A fixed set of commands and its index by name length, both built at compile time: a lookup
// allocates nothing, and a name whose length no command has is rejected without any comparison.
// The program's table (app/command_table.cpp) is one; a test that runs the dispatcher or the
// bridge on a few commands of its own gives another to VN_DEFINE_COMMAND_TABLE.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dispatcher.h"

namespace vn::app {

namespace command_entries {

constexpr CommandEntry task(std::string_view name, TaskHandler handler) {
  return CommandEntry{name, CommandMode::task, handler, nullptr};
}

constexpr CommandEntry immediate(std::string_view name, ImmediateHandler handler) {
  return CommandEntry{name, CommandMode::immediate, nullptr, handler};
}

}  // namespace command_entries

inline constexpr std::size_t kMaxCommandNameLength = 36;

template <std::size_t N>
class CommandIndex {
 public:
  constexpr explicit CommandIndex(const std::array<CommandEntry, N>& commands) {
    for (std::size_t i = 0; i < N; ++i) by_length_[i] = commands[i];
    std::sort(by_length_.begin(), by_length_.end(),
              [](const CommandEntry& a, const CommandEntry& b) { return a.name.size() < b.name.size(); });
    std::size_t pos = 0;
    for (std::size_t len = 0; len <= kMaxCommandNameLength + 1; ++len) {
      while (pos < N && by_length_[pos].name.size() < len) ++pos;
      first_[len] = static_cast<std::uint16_t>(pos);
    }
  }

  constexpr const CommandEntry* find(std::string_view name) const {
    if (name.size() > kMaxCommandNameLength) return nullptr;
    for (std::size_t i = first_[name.size()]; i < first_[name.size() + 1]; ++i) {
      if (by_length_[i].name == name) return &by_length_[i];
    }
    return nullptr;
  }

 private:
  std::array<CommandEntry, N> by_length_{};
  std::array<std::uint16_t, kMaxCommandNameLength + 2> first_{};  // entries of length n: [first[n], first[n+1])
};

// Names of 10 to 36 bytes of [a-z0-9_], no two alike.
template <std::size_t N>
constexpr bool names_are_well_formed(const std::array<CommandEntry, N>& commands) {
  for (const auto& e : commands) {
    if (e.name.size() < 10 || e.name.size() > kMaxCommandNameLength) return false;
    for (char c : e.name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
  }
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (commands[i].name == commands[j].name) return false;
  return true;
}

}  // namespace vn::app

// Defines `command_table` and `find_command` (app/dispatcher.h) over `table`, a constexpr
// std::array<CommandEntry, N> checked by names_are_well_formed. Used once in a program, inside
// namespace vn::app.
#define VN_DEFINE_COMMAND_TABLE(table)                                                           \
  static_assert(::vn::app::names_are_well_formed(table),                                         \
                "command names: 10 to 36 bytes of [a-z0-9_], unique");                           \
  std::span<const CommandEntry> command_table() { return table; }                               \
  const CommandEntry* find_command(std::string_view name) {                                      \
    static constexpr ::vn::app::CommandIndex index{table};                                       \
    return index.find(name);                                                                     \
  }
