/*
 * Loads named byte sequences from a text file, so that tests can use frames written out by hand
 * with notes. A single pass cuts off the notes, splits the rest at blanks and adds each byte to
 * the section opened last.
 */
#pragma once

// Reads the hand-checked annotated frames (tests/fakes/dameng_frames.txt): "[name]" starts a
// section, ';' starts a note, "XX*N" stands for N bytes XX.

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace vn::wire::dameng::testing {

// The path comes from a macro that the build must define. If the file cannot be opened, the loop
// does not run and the map is empty.
inline std::map<std::string, std::vector<std::uint8_t>> annotated_frames() {
  std::map<std::string, std::vector<std::uint8_t>> frames;
  std::ifstream in(VN_DAMENG_FRAMES);
  std::string line;
  // Stays null until the first section name, so bytes must not come before one. Pointers into a
  // std::map stay valid while other sections are added.
  std::vector<std::uint8_t>* current = nullptr;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find(';'));
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      if (word[0] == '#') break;
      if (word[0] == '[') {
        // The brackets are stripped. A name that occurs again adds to its earlier bytes.
        current = &frames[word.substr(1, word.size() - 2)];
        continue;
      }
      const auto star = word.find('*');
      const auto byte = static_cast<std::uint8_t>(std::stoul(word.substr(0, star), nullptr, 16));
      // The byte is hex but the count is decimal: "0A*12" adds twelve bytes 0A. Without a star the
      // whole word is the byte, added once.
      const std::size_t times = star == std::string::npos ? 1 : std::stoul(word.substr(star + 1));
      current->insert(current->end(), times, byte);
    }
  }
  return frames;
}

}  // namespace vn::wire::dameng::testing
