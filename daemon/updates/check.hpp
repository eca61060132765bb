#pragma once
// The online update check: the manifest fetch, the version comparison and the daily task.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/updates/check_state.hpp"
#include "runtime/asio.hpp"

namespace velkd::updates {

inline constexpr std::string_view kUpdatesTarget = "velkd::updates";
inline constexpr std::size_t kManifestLimit = 262144;
inline constexpr std::size_t kPackageLimit = 134217728;

using TrustSet = std::vector<std::vector<std::uint8_t>>;

// True when `a` (white space trimmed, leading "v"s removed) is a newer semantic version than
// `b`; false when either does not parse.
bool is_newer(std::string_view a, std::string_view b);

// GET of the manifest address (limit 262144) and its reading; the error is the user's text.
velk_runtime::awaitable<std::expected<Manifest, std::string>> fetch_manifest(
    std::string url, std::shared_ptr<const TrustSet> trust = nullptr);

// Checks at once, then every day after the end of the previous check; ends at once without an
// address.
velk_runtime::awaitable<void> check_task(std::shared_ptr<update::UpdateCheck> check);

}  // namespace velkd::updates
