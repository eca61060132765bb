#pragma once
// Shared pieces of the dashboard tests: a temporary folder, cheap password hashes and a
// dashboard state with an engine context and logins of its own.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "daemon/dashboard/auth.hpp"
#include "daemon/dashboard/http.hpp"
#include "daemon/dashboard/state.hpp"

namespace velkd::dashboard::testing {

class TempDir {
public:
  TempDir() {
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("dcore-test-" + std::to_string(getpid_portable()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  static int getpid_portable();
  std::filesystem::path path_;
};

// A hash of the least cost: verification takes the cost from the string, so tests stay fast.
inline std::string cheap_hash(const std::string& password) {
  return auth::hash_password(password, auth::HashCost{8, 1, 1});
}

// A state with an open engine context (no access lists), the given logins in `folder`, and
// empty other parts.
SharedDashboardState make_state(const std::filesystem::path& folder,
                                std::vector<UserRecord> users);

// A request as the server hands it on: method, target, headers, from 127.0.0.1:50000 with
// "Host: localhost:8123" unless `headers` holds a Host of its own.
Request make_request(std::string method, std::string target, std::vector<Header> headers = {},
                     std::string body = {});

}  // namespace velkd::dashboard::testing
