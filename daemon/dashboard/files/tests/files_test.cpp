// The built-in files as the program carries them: what each is served as, and the rules the
// page must keep to work under the dashboard's Content-Security-Policy (relative URLs only, no
// inline script, style or event handlers), that every element the script looks up exists, and
// that the sign-in hint and the manual name the initial password of this build.

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/dashboard/files/files.hpp"

namespace velkd::dashboard {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The initial password of this build, from the hexadecimal form the build hands the test.
std::string initial_password() {
  const std::string_view hex = VELKD_INITIAL_PASSWORD_HEX;
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One start tag of an HTML text: its lower-case name, its attributes (lower-case names, raw
// values) and where its text ends.
struct Tag {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::vector<std::string> attribute_names;  // in order, repeats included
  std::size_t end = 0;
};

// The start tags of an HTML text in order, comments and end tags skipped. Enough HTML for the
// dashboard's own files: quoted or bare attribute values, no tags inside attribute values.
std::vector<Tag> start_tags(std::string_view html) {
  std::vector<Tag> tags;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.substr(i, 4) == "<!--") {
      const std::size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (i + 1 >= html.size() || html[i + 1] == '/' || html[i + 1] == '!') {
      ++i;
      continue;
    }
    Tag tag;
    std::size_t j = i + 1;
    while (j < html.size() && (std::isalnum(static_cast<unsigned char>(html[j])) != 0 || html[j] == '-')) ++j;
    tag.name = lower(html.substr(i + 1, j - i - 1));
    for (;;) {
      while (j < html.size() && (std::isspace(static_cast<unsigned char>(html[j])) != 0 || html[j] == '/')) ++j;
      if (j >= html.size() || html[j] == '>') break;
      const std::size_t name_start = j;
      while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j])) == 0 && html[j] != '=' &&
             html[j] != '>' && html[j] != '/') {
        ++j;
      }
      const std::string name = lower(html.substr(name_start, j - name_start));
      std::string value;
      if (j < html.size() && html[j] == '=') {
        ++j;
        if (j < html.size() && (html[j] == '"' || html[j] == '\'')) {
          const char quote = html[j];
          const std::size_t close = html.find(quote, j + 1);
          value = std::string(html.substr(j + 1, close - j - 1));
          j = close + 1;
        } else {
          const std::size_t value_start = j;
          while (j < html.size() && std::isspace(static_cast<unsigned char>(html[j])) == 0 && html[j] != '>') ++j;
          value = std::string(html.substr(value_start, j - value_start));
        }
      }
      tag.attribute_names.push_back(name);
      tag.attributes.emplace(name, value);
    }
    tag.end = j + 1;
    tags.push_back(std::move(tag));
    i = j;
  }
  return tags;
}

std::set<std::string> ids_of(const std::vector<Tag>& tags) {
  std::set<std::string> ids;
  for (const Tag& tag : tags) {
    if (auto it = tag.attributes.find("id"); it != tag.attributes.end()) ids.insert(it->second);
  }
  return ids;
}

struct FileCase {
  const char* route;
  BuiltInFile (*get)();
  const char* content_type;
  const char* starts_with;
};

const FileCase kFiles[] = {
    {"/", page_file, "text/html; charset=utf-8", "<!DOCTYPE html>"},
    {"/app.js", app_js_file, "text/javascript; charset=utf-8", "/*"},
    {"/app.css", app_css_file, "text/css; charset=utf-8", "/*"},
    {"/logo.svg", logo_svg_file, "image/svg+xml", "<svg "},
    {"/manual", manual_file, "text/html; charset=utf-8", "<!DOCTYPE html>"},
};

TEST(BuiltInFiles, EachHasItsContentTypeAndContent) {
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.route);
    const BuiltInFile file = c.get();
    EXPECT_EQ(file.content_type, c.content_type);
    ASSERT_GT(file.body.size(), 100u);
    EXPECT_TRUE(file.body.starts_with(c.starts_with)) << file.body.substr(0, 40);
    // Text files, in UTF-8 without a byte-order mark, with no build placeholder left over.
    EXPECT_EQ(file.body.find('\0'), std::string_view::npos);
    EXPECT_EQ(file.body.find("@VELKD_"), std::string_view::npos);
  }
  EXPECT_NE(app_js_file().body.find("\"use strict\";"), std::string_view::npos);
}

// Both HTML files: only the dashboard's own files by relative URL (or an anchor of the same
// page), no inline script or style, no event-handler attributes, no form that submits anywhere.
TEST(BuiltInFiles, HtmlKeepsToTheContentSecurityPolicy) {
  const std::set<std::string> own_files = {"app.css", "app.js", "logo.svg", "manual", "./"};
  const std::set<std::string> url_attributes = {"href", "src", "action", "formaction", "poster", "data",
                                                "xlink:href", "srcset", "background", "cite"};
  for (const FileCase* c : {&kFiles[0], &kFiles[4]}) {
    SCOPED_TRACE(c->route);
    const std::string_view html = c->get().body;
    const std::vector<Tag> tags = start_tags(html);
    const std::set<std::string> ids = ids_of(tags);
    ASSERT_GT(tags.size(), 20u);
    bool has_script = false;
    for (const Tag& tag : tags) {
      SCOPED_TRACE(tag.name);
      EXPECT_NE(tag.name, "style");
      EXPECT_NE(tag.name, "iframe");
      EXPECT_NE(tag.name, "base");
      for (const std::string& name : tag.attribute_names) {
        EXPECT_NE(name, "style");
        EXPECT_FALSE(name.starts_with("on")) << name;
        EXPECT_NE(name, "action");
      }
      for (const auto& [name, value] : tag.attributes) {
        if (url_attributes.count(name) == 0) continue;
        if (value.starts_with("#")) {
          EXPECT_EQ(ids.count(value.substr(1)), 1u) << "anchor without a target: " << value;
        } else {
          EXPECT_EQ(own_files.count(value), 1u) << name << "=" << value;
        }
      }
      if (tag.name == "script") {
        has_script = true;
        EXPECT_EQ(tag.attributes.count("src"), 1u);
        EXPECT_TRUE(html.substr(tag.end).starts_with("</script>")) << "inline script";
      }
      if (tag.name == "meta" && tag.attributes.count("http-equiv") != 0) {
        ADD_FAILURE() << "meta http-equiv " << tag.attributes.at("http-equiv");
      }
    }
    EXPECT_TRUE(has_script);
    EXPECT_EQ(lower(html).find("javascript:"), std::string::npos);
  }
}

// The script finds its elements by literal id (and the tab panels through the tabs'
// aria-controls); each must exist exactly once in the page.
TEST(BuiltInFiles, EveryElementTheScriptUsesIsInThePage) {
  const std::string script(app_js_file().body);
  const std::vector<Tag> tags = start_tags(page_file().body);

  std::map<std::string, int> id_count;
  for (const Tag& tag : tags) {
    if (auto it = tag.attributes.find("id"); it != tag.attributes.end()) ++id_count[it->second];
  }
  for (const auto& [id, count] : id_count) EXPECT_EQ(count, 1) << "id used twice: " << id;

  const std::regex lookup(R"re(byId\("([^"]+)"\))re");
  std::set<std::string> wanted;
  for (auto it = std::sregex_iterator(script.begin(), script.end(), lookup); it != std::sregex_iterator(); ++it) {
    wanted.insert((*it)[1].str());
  }
  EXPECT_GT(wanted.size(), 60u);
  for (const std::string& id : wanted) EXPECT_EQ(id_count.count(id), 1u) << "#" << id << " missing from the page";
  // The script looks elements up only through byId.
  EXPECT_EQ(script.find("getElementById(\""), std::string::npos);

  int tabs = 0;
  for (const Tag& tag : tags) {
    if (tag.attributes.count("data-tab") == 0) continue;
    ++tabs;
    auto controls = tag.attributes.find("aria-controls");
    ASSERT_NE(controls, tag.attributes.end());
    EXPECT_EQ(id_count.count(controls->second), 1u) << controls->second;
  }
  EXPECT_EQ(tabs, 4);

  // Every API call goes to a relative URL.
  EXPECT_EQ(script.find("\"/api"), std::string::npos);
  EXPECT_EQ(script.find("\"http:"), std::string::npos);
  EXPECT_EQ(script.find("\"https:"), std::string::npos);
}

TEST(BuiltInFiles, SignInHintAndManualNameTheInitialPassword) {
  const std::string password = html_escape(initial_password());
  ASSERT_FALSE(password.empty());
  const std::string hint = "First time? The default login is admin / " + password + ".";
  EXPECT_NE(page_file().body.find(hint), std::string_view::npos) << hint;
  EXPECT_NE(manual_file().body.find(password), std::string_view::npos);
}

}  // namespace
}  // namespace velkd::dashboard
