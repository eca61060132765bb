// The dashboard's plain request and answer values and the answers every route shares.

#include "daemon/dashboard/http.hpp"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/dashboard/status_json.hpp"
#include "daemon/updates/strict_json.hpp"

namespace velkd::dashboard {
namespace {

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A media type is JSON when it is application/json or application/<anything>+json, with any
// parameters after ';'.
bool is_json_media_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view essence = trim(value.substr(0, semi));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!iequals_ascii(type, "application")) return false;
  if (iequals_ascii(subtype, "json")) return true;
  return subtype.size() > 5 && iequals_ascii(subtype.substr(subtype.size() - 5), "+json");
}

// The dump of a value that never throws on text that is not UTF-8.
std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
  return find_header(headers, name);
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Response error_status(unsigned status, std::string_view message) {
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::string(message);
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = compact(body);
  return r;
}

Response error_response(std::string message) { return error_status(400, message); }

Response ok_response() { return json_text_response(R"({"ok":true})"); }

// Floats in their shortest round-trip form, like every other JSON answer of the dashboard.
Response json_response(const nlohmann::json& value) { return json_text_response(json_text(value)); }

Response json_text_response(std::string json) {
  Response r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(json);
  return r;
}

Response text_response(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

std::expected<nlohmann::json, Response> json_body(const Request& request) {
  auto type = request.header("Content-Type");
  if (!type || !is_json_media_type(*type)) {
    return std::unexpected(
        text_response(415, "Expected request with `Content-Type: application/json`"));
  }
  auto parse_failure = [](std::string_view reason) {
    return text_response(400, "Failed to parse the request body as JSON: " + std::string(reason));
  };
  // The strict reader: no byte-order mark, no member given twice, bounded nesting (so a crafted
  // body cannot exhaust the stack), nothing after the value.
  auto parsed = update::strict_json::parse_checked(request.body);
  if (!parsed) {
    if (parsed.error().duplicate) return std::unexpected(unprocessable_body(parsed.error().reason));
    return std::unexpected(parse_failure(parsed.error().message));
  }
  return std::move(*parsed);
}

Response unprocessable_body(std::string_view reason) {
  return text_response(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(reason));
}

}  // namespace velkd::dashboard
