#pragma once

// A compact copy, in memory, of the cached objects of every source's last complete sync batch,
// in name order, for the object look-up of a search. The statements that the look-up stands
// for take no index (a LIKE on "%query%") and sort their hits: every search would read every
// cached row. A batch never changes once its source has switched to it, so the copy of a source
// stays right until the source switches again (the copy is rebuilt then) and needs no change to
// the file's layout. Sources still without a complete batch are looked up by the statement.
//
// A copy is made from one read of the file and never changes. Once made, a look-up does not
// wait for a new one: the sources whose batch changed since are looked up by the statement on
// their own rows (the index on the source takes them), and the caller asks for a new copy in
// the background (refresh_object_copy). Only a look-up that finds no copy at all makes one; while
// the first copy is being made, the caller waits for it off the database's threads
// (first_copy_being_made, wait_for_object_copy), and a look-up that meets one being made all the
// same answers by the statement rather than wait on the thread it holds.
//
// The copy keeps the ASCII-lowered name and path of each object, which is all LIKE compares
// (it folds ASCII letters only): a row is a candidate when the longest literal run of the
// query's pattern occurs in either, and candidates get the database's LIKE (database/like.h).
// The answer is read back by id, so it carries the stored texts.

#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "database/connection.h"
#include "search/cache_queries.h"

namespace vn::search {

class ObjectCopy;

// The copy of the database file `c` is connected to.
std::shared_ptr<ObjectCopy> object_copy_for(database::Connection& c);

// The rows the object statement would answer for q (same rows, same order, same cut).
Result<std::vector<ObjectHit>> find_objects_in_copy(ObjectCopy& copy, database::Connection& c,
                                                    const CacheQuery& q);

// The copy of `c`'s file when it has none yet and one is being made, else nothing.
std::shared_ptr<ObjectCopy> first_copy_being_made(database::Connection& c);
// Until that copy is made or its making has ended. A cancel of the caller ends the wait.
asio::awaitable<void> wait_for_object_copy(std::shared_ptr<ObjectCopy> copy);
// For tests: `c`'s file counts as having its first copy made until the handle goes.
std::shared_ptr<void> hold_object_copy_making(database::Connection& c);

// Whether the last look-up found batches that the copy does not hold, with no new copy being
// made: the moment to call refresh_object_copy.
bool object_copy_outdated(database::Connection& c);

// Makes the copy anew from the file's current batches on `c`, unless it holds them already or
// a copy is being made. `stop`, once true, ends the making early and keeps the copy there was.
Result<void> refresh_object_copy(database::Connection& c, const std::atomic<bool>* stop = nullptr);

}  // namespace vn::search
