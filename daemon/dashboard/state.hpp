#pragma once
// The one record every dashboard filter and handler reads, built once by the daemon's run and
// shared by reference counting with every request. Every member is set once and never replaced;
// the parts carry their own locks.

#include <memory>
#include <string>
#include <vector>

#include "config/address.hpp"
#include "daemon/clients.hpp"
#include "daemon/server.hpp"
#include "daemon/sources.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"
#include "nts/server.hpp"
#include "runtime/sync.hpp"

namespace velkd {
namespace update {
class UpdateCheck;
class UpdateState;
}  // namespace update

namespace dashboard {

class Auth;

struct DashboardState {
  std::shared_ptr<StatusStore> status;
  std::shared_ptr<SystemStateLock> system;
  std::vector<SharedSource> sources;
  std::shared_ptr<NtpServerContext> server;
  std::shared_ptr<velk_nts::KeServer> ke;  // null when NTS-KE is not served
  std::vector<velk_config::SocketAddr> listen;
  std::vector<velk_config::SocketAddr> nts_listen;
  std::vector<std::string> hosts;
  std::shared_ptr<Auth> auth;
  std::shared_ptr<ClientTable> clients;
  std::shared_ptr<update::UpdateCheck> update_check;
  std::shared_ptr<update::UpdateState> updates;
  std::shared_ptr<velk_runtime::Semaphore> probe_permits;  // 2 permits
};

using SharedDashboardState = std::shared_ptr<DashboardState>;

}  // namespace dashboard
}  // namespace velkd
