/*
 * Checks how errors gather context and how they print. Plain errors made by `fail` go through the
 * context helpers, which turn them into a chain of links, outermost first, and the tests compare
 * that chain and its one-line form with fixed text. `to_error` is the bridge from the local error
 * type to `Error`. The report tests skip the helpers and build `Error` values directly, because
 * only the multi-line layout matters there.
 */
#include <gtest/gtest.h>

#include "runtime/error.hpp"

namespace velk_runtime {
namespace {

// A plain error type of some component, with causes of its own.
struct ParseError {
  std::string text;
  std::string detail;
};
// An empty `detail` adds no cause: fail("denied") under one context gives two links, while
// fail("outer", "inner") gives three.
Error to_error(const ParseError& e) {
  return e.detail.empty() ? Error(e.text) : Error(e.text, {e.detail});
}

std::expected<int, ParseError> fail(std::string text, std::string detail = "") {
  return std::unexpected(ParseError{std::move(text), std::move(detail)});
}

struct Addr {
  std::string text;
};

}  // namespace
}  // namespace velk_runtime

// The specialization must stand outside `velk_runtime` and before the first use of `Addr` in a
// context, so the namespace is closed here and reopened below. Format specs are parsed by the
// inherited string_view formatter.
template <>
struct fmt::formatter<velk_runtime::Addr> : fmt::formatter<std::string_view> {
  auto format(const velk_runtime::Addr& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text, ctx);
  }
};

namespace velk_runtime {
namespace {

TEST(ErrorChain, SuccessPassesThroughWithoutFormatting) {
  // Set only if the context callable runs. A successful result has to come back with its value and
  // without the cost of building the context text.
  bool formatted = false;
  auto r = with_context(std::expected<int, ParseError>(7), [&] {
    formatted = true;
    return std::string("never");
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 7);
  EXPECT_FALSE(formatted);
}

TEST(ErrorChain, ContextsAndOneLineForms) {
  struct Case {
    std::expected<int, Error> result;
    std::vector<std::string> links;
    // Left empty where the links alone are checked; the loop then skips the one-line comparison.
    std::string one_line;
  };
  const Case cases[] = {
      {context_loading(fail("unknown field `mde`"), "conf/riduzud.toml"),
       {"loading conf/riduzud.toml", "unknown field `mde`"},
       "loading conf/riduzud.toml: unknown field `mde`"},
      // A plain error with causes keeps them behind the new context.
      {context_checking(fail("outer", "inner"), "a.toml"),
       {"checking a.toml", "outer", "inner"},
       "checking a.toml: outer: inner"},
      {context_binding_ntp(fail("Address already in use (os error 98)"), Addr{"0.0.0.0:123"}),
       {"binding 0.0.0.0:123 (is another time service, e.g. W32Time, chronyd or ntpd, already "
        "using this port?)",
        "Address already in use (os error 98)"},
       "binding 0.0.0.0:123 (is another time service, e.g. W32Time, chronyd or ntpd, already "
       "using this port?): Address already in use (os error 98)"},
      {context_binding_dashboard(fail("denied"), Addr{"[::1]:8123"}),
       {"binding dashboard [::1]:8123", "denied"},
       "binding dashboard [::1]:8123: denied"},
      {context_binding_nts_ke(fail("x"), Addr{"127.0.0.1:4460"}),
       {"binding NTS-KE 127.0.0.1:4460", "x"},
       "binding NTS-KE 127.0.0.1:4460: x"},
      {context_opening_log_file(fail("x"), "logs/velkd.log"), {"opening log file logs/velkd.log", "x"}, ""},
      {context_creating_log_directory(fail("x"), "logs"), {"creating log directory logs", "x"}, ""},
      {context_creating(fail("x"), "C:/ProgramData/RiduZUD"), {"creating C:/ProgramData/RiduZUD", "x"}, ""},
      {context_copying_program(fail("x"), "bin/velkd.exe"), {"copying velkd to bin/velkd.exe", "x"}, ""},
      {context_copying_config(fail("x"), "data/riduzud.toml"), {"copying config to data/riduzud.toml", "x"}, ""},
      {context_running(fail("x"), "sc.exe"), {"running sc.exe", "x"}, ""},
      {context_service_not_started(fail("x"), "velkd.log"),
       {"the service was installed but didn't start; see velkd.log", "x"}, ""},
      {with_context(fail("x"), kContextLoadingLogins), {"loading dashboard logins", "x"}, ""},
      // Wrapping a chained error puts the new context in front of the old one.
      {with_context(context_loading(fail("bad"), "a.toml"), kContextLoadingNtsCert),
       {"loading the NTS certificate/key ([nts] cert/key)", "loading a.toml", "bad"},
       "loading the NTS certificate/key ([nts] cert/key): loading a.toml: bad"},
  };
  for (const auto& c : cases) {
    // Reading error() from a result that holds a value is undefined, so this has to stop the test
    // before the lines below.
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(c.result.error().links(), c.links);
    EXPECT_EQ(c.result.error().message(), c.links.front());
    if (!c.one_line.empty()) {
      EXPECT_EQ(c.result.error().one_line(), c.one_line);
    }
  }
}

TEST(ErrorChain, OsErrorsShowTheirNumber) {
  // The void result shows that the helpers also accept operations with no value. ENOENT is 2, and
  // the wording before the number varies by platform, so only the ending of link 1 is compared.
  auto r = context_loading(std::expected<void, std::error_code>(std::unexpected(
                               std::error_code(ENOENT, std::generic_category()))),
                           "missing.toml");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().links().at(1).ends_with(" (os error 2)")) << r.error().one_line();
}

TEST(ErrorReport, Forms) {
  struct Case {
    Error error;
    std::string report;
  };
  // A single cause is indented by four spaces and has no number. With several, the number is
  // right-aligned in five columns and followed by a colon and a space, so the second line of cause
  // 1, "d", is indented by seven to stand under "c".
  const Case cases[] = {
      {Error("invalid --log-level"), "Error: invalid --log-level\n"},
      {Error("invalid --log-level", {"invalid filter directive"}),
       "Error: invalid --log-level\n\nCaused by:\n    invalid filter directive\n"},
      {Error("loading a.toml", {"TOML parse error at line 1, column 1\n  |\n1 | x\n  | ^"}),
       "Error: loading a.toml\n\nCaused by:\n    TOML parse error at line 1, column 1\n"
       "      |\n    1 | x\n      | ^\n"},
      {Error("a", {"b", "c\nd"}),
       "Error: a\n\nCaused by:\n    0: b\n    1: c\n       d\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
  std::vector<std::string> many;
  // Eleven causes are the fewest that reach a two-digit number: m10 gets number 10, which takes
  // one leading space less than 0 to 9, so the texts stay aligned.
  for (int i = 0; i < 11; ++i) many.push_back("m" + std::to_string(i));
  const std::string r = Error("top", many).report();
  EXPECT_NE(r.find("\n   10: m10\n"), std::string::npos) << r;
}

}  // namespace
}  // namespace velk_runtime
