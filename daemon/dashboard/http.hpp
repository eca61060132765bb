#pragma once
// The dashboard's own view of an HTTP exchange: what a filter or handler reads of a request and
// what it answers. Plain values without the HTTP library, so route code stays cheap to compile;
// the server converts to and from the wire.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/address.hpp"
#include "runtime/text.hpp"

namespace velkd::dashboard {

inline constexpr std::string_view kDashboardTarget = "velkd::dashboard";

struct Header {
  std::string name;
  std::string value;
};

// The signed-in user, handed by the sign-in check to the handlers of private routes.
struct CurrentUser {
  std::string name;
  std::string token;
};

struct Request {
  std::string method;           // as sent: "GET", "HEAD", "POST", ...
  std::string path;             // the target up to '?'
  std::optional<std::string> query;  // the text after '?', when there is one
  std::vector<Header> headers;  // in arrival order
  std::string body;             // read only for routes that take a body
  velk_config::SocketAddr peer;      // the connection's remote address
  std::optional<CurrentUser> user;   // set by the sign-in check

  // The value of the first header of this name (ASCII case-insensitive), when there is one.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // Content-Type among them when there is a body
  std::string body;

  // The value of the first header of this name (ASCII case-insensitive), when there is one.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Header names, media types, host names and user names compare with ASCII case folded.
using velk_runtime::iequals_ascii;

// {"error": message} with status 400, as application/json.
Response error_response(std::string message);
// {"error": message} with the given status.
Response error_status(unsigned status, std::string_view message);
// {"ok": true}.
Response ok_response();
// A JSON body (compact) with status 200 and the content type application/json.
Response json_response(const nlohmann::json& value);
// A JSON text written by the caller (a record serialized in its own member order).
Response json_text_response(std::string json);
// A plain-text answer (text/plain; charset=utf-8).
Response text_response(unsigned status, std::string text);

// The body of a JSON route: 415 without the JSON content type, 400 with the parser's reason when
// the body is not JSON. The caller decodes the value and answers 422 through
// `unprocessable_body` when members are missing or mistyped.
std::expected<nlohmann::json, Response> json_body(const Request& request);
Response unprocessable_body(std::string_view reason);

}  // namespace velkd::dashboard
