#pragma once

// Registry steps that never wait, for the steps a walk takes per object (walk.cpp): each acts
// only when its lock is free at once and nobody waits for it, and otherwise tells the caller to
// await the ordinary operation of progress.h instead. Same effects, same lock order.

#include <functional>
#include <optional>
#include <string>

#include "sync/progress.h"

namespace vn::sync {

// When the progress lock is free: applies `change` to the id's entry (if any) under it and
// answers true. Else changes nothing and answers false (await update_sync_progress).
bool try_update_sync_progress_now(const std::string& id, const std::function<void(SyncProgress&)>& change);

// check_sync_control's answer when it needs no wait: false without a control entry or with one
// marked cancelled, true with one neither paused nor cancelled. None when the entry is paused or
// the control lock is not free at once (await check_sync_control).
std::optional<bool> try_check_sync_control_now(const std::string& id);

}  // namespace vn::sync
