// The shared answers and the JSON body reader.

#include "daemon/dashboard/http.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velkd::dashboard {
namespace {

// An empty content type means no header at all, not a header with an empty value. The name is
// written in lower case, so the reader has to find it regardless of case.
Request json_request(std::string content_type, std::string body) {
  Request r;
  r.method = "POST";
  r.path = "/api/login";
  if (!content_type.empty()) r.headers.push_back({"content-type", std::move(content_type)});
  r.body = std::move(body);
  return r;
}

TEST(HttpAnswers, ErrorAndOkBodiesAreCompactJson) {
  auto e = error_response("Sign in first.");
  EXPECT_EQ(e.status, 400u);
  EXPECT_EQ(e.body, R"({"error":"Sign in first."})");
  // The tests look this header up in three spellings, so header() has to ignore case.
  EXPECT_EQ(e.header("CONTENT-TYPE"), "application/json");
  auto s = error_status(429, "Too many");
  EXPECT_EQ(s.status, 429u);
  EXPECT_EQ(s.body, R"({"error":"Too many"})");
  EXPECT_EQ(ok_response().body, R"({"ok":true})");
  auto t = text_response(403, "missing X-RiduZUD header");
  EXPECT_EQ(t.header("content-type"), "text/plain; charset=utf-8");
  // Members sorted by key, floats in shortest form.
  EXPECT_EQ(json_response(nlohmann::json{{"b", 0.1}, {"a", nullptr}}).body, R"({"a":null,"b":0.1})");
}

TEST(HttpJsonBody, ContentTypeAndParseChecks) {
  struct Case {
    std::string type;
    std::string body;
    unsigned status;  // 0: accepted
    std::string prefix;
  };
  // Only this prefix is compared for malformed bodies, which leaves the parser's own wording free.
  const std::string parse = "Failed to parse the request body as JSON: ";
  // Each refused row sits close to an accepted one: a "+json" subtype passes but "jsonx" does not,
  // and 100 nested arrays pass below while 200 fail. A byte order mark counts as a syntax error. A
  // repeated key is well-formed JSON, so it gives 422 instead of 400.
  const Case cases[] = {
      {"application/json", R"({"a":1})", 0, ""},
      {"Application/JSON; charset=utf-8", R"({"a":1})", 0, ""},
      {"application/vnd.x+json", "[]", 0, ""},
      {"", R"({"a":1})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", R"({"a":1})", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected"},
      {"application/json", "not json", 400, parse},
      {"application/json", "", 400, parse},
      {"application/json", "{} trailing", 400, parse},
      {"application/json", "\xEF\xBB\xBF{}", 400, parse},
      {"application/json", std::string(200, '[') + std::string(200, ']'), 400, parse},
      {"application/json", R"({"a":1,"a":2})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `a`"},
  };
  for (const auto& c : cases) {
    auto r = json_body(json_request(c.type, c.body));
    // Accepted rows stop here, because error() may only be read from a result without a value.
    if (c.status == 0) {
      EXPECT_TRUE(r.has_value()) << c.type << " " << c.body;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.type << " " << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().body.starts_with(c.prefix)) << r.error().body;
    EXPECT_EQ(r.error().header("Content-Type"), "text/plain; charset=utf-8");
  }
  // Nesting up to the limit is fine.
  EXPECT_TRUE(json_body(json_request("application/json",
                                     std::string(100, '[') + std::string(100, ']')))
                  .has_value());
}

}  // namespace
}  // namespace velkd::dashboard
