#include "kinds/dameng/sync.h"

namespace vn::kinds::dameng {

asio::awaitable<Result<connect::SyncSummary>> sync_dameng_metadata(const DamengConnector&,
                                                                   const connect::SyncRun&) {
  co_return err("Dameng metadata sync is not available in this build");
}

}  // namespace vn::kinds::dameng
