#pragma once

// Cancels the newest run registered for a data source once a while has passed, from a thread of
// its own (a user pressing cancel while the command waits, as cancel_datasource_query does it: a
// run past its COMMIT refuses); the destructor waits for it.

#include <chrono>
#include <string>
#include <thread>

#include "base/thread_name.h"
#include "query/cancellation.h"

namespace vn::testing {

class CancelLater {
 public:
  CancelLater(std::string datasource_id, std::chrono::milliseconds after)
      : thread_([id = std::move(datasource_id), after] {
          name_this_thread("cancel-later");
          std::this_thread::sleep_for(after);
          (void)query::query_cancellations().cancel_newest(id);
        }) {}
  ~CancelLater() { thread_.join(); }
  CancelLater(const CancelLater&) = delete;
  CancelLater& operator=(const CancelLater&) = delete;

 private:
  std::thread thread_;
};

}  // namespace vn::testing
