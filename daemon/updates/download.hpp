#pragma once
// The update download client: one HTTP/1.1 GET at a time over TCP or TLS 1.3, at most three
// redirections, the whole answer read into memory up to a cap, status 200 only. Every failure
// is one line of text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"

namespace velkd::updates {

inline constexpr std::string_view kUserAgent = "RiduZUD/0.1.0";
inline constexpr std::size_t kHeadRoom = 65536;
inline constexpr std::size_t kReadPiece = 8192;
inline constexpr int kMaxRequests = 4;

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
};

// One request's target as the URL names it.
struct Target {
  bool tls = false;
  std::string authority;
  std::string path;
  std::string host;
  std::uint16_t port = 0;
};
std::expected<Target, std::string> parse_target(std::string_view url);
// The request text for a target.
std::string request_text(const Target& target);

// The body of the final status-200 answer. `trust` replaces the platform's root certificates
// (DER) when given (tests).
velk_runtime::awaitable<std::expected<std::string, std::string>> http_get(
    std::string url, std::size_t limit,
    std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> trust = nullptr);

// One read of an answer: appends `piece` to the raw answer `raw`; false when the raw answer is
// then longer than `limit` + 65536 bytes ("the download is too large").
bool append_piece(std::string& raw, std::string_view piece, std::size_t limit);

std::expected<HttpResponse, std::string> parse_response(std::string_view raw);
std::optional<std::string> find_header(const std::vector<HttpHeader>& headers,
                                       std::string_view name);
std::expected<std::string, std::string> decode_chunked(std::string_view body);
std::optional<std::pair<std::string, std::string>> split_header_line(std::string_view line);
// The next URL after a redirection to `location` from `current`: the reference resolved against
// the current URL as RFC 3986 section 5 says.
std::string redirect_url(std::string_view current, std::string_view location);

}  // namespace velkd::updates
