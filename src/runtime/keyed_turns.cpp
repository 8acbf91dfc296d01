/*
 * Lets one holder at a time through for each key: wait_for counts itself on the key's line, then
 * waits for the line's single permit, and the last user to leave removes the line.
 */
#include "runtime/keyed_turns.h"

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "runtime/semaphore.h"

namespace vn::runtime {
namespace {

struct Line {
  Semaphore turn{1};
  std::size_t users = 0;  // holding or waiting
};

}  // namespace

struct KeyedTurns::Lines {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Line>, std::less<>> by_key;
};

struct KeyedTurns::Turn::Hold {
  Hold(std::shared_ptr<Lines> all, std::string k) : lines(std::move(all)), key(std::move(k)) {
    std::lock_guard lock(lines->mutex);
    std::shared_ptr<Line>& l = lines->by_key[key];
    if (!l) l = std::make_shared<Line>();
    ++l->users;
    line = l;
  }
  ~Hold() {
    permit.release();
    std::lock_guard lock(lines->mutex);
    // With one holder and one waiter the count is 2: the holder's exit leaves 1 and the entry
    // stays, the waiter's exit makes it 0 and erases it.
    if (--line->users == 0) lines->by_key.erase(key);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  std::shared_ptr<Lines> lines;
  std::string key;
  std::shared_ptr<Line> line;
  Semaphore::Permit permit;
};

KeyedTurns::KeyedTurns() : lines_(std::make_shared<Lines>()) {}

asio::awaitable<KeyedTurns::Turn> KeyedTurns::wait_for(std::string key) const {
  // Counted before the wait, so the line outlasts its queue; a wait given up destroys the hold,
  // which counts it out.
  auto hold = std::make_shared<Turn::Hold>(lines_, std::move(key));
  hold->permit = co_await hold->line->turn.acquire();
  co_return Turn(std::move(hold));
}

std::size_t KeyedTurns::users(std::string_view key) const {
  std::lock_guard lock(lines_->mutex);
  auto found = lines_->by_key.find(key);
  return found == lines_->by_key.end() ? 0 : found->second->users;
}

}  // namespace vn::runtime
