#include "daemon/updates/history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/tests/unreadable_files.hpp"

namespace velkd::update {
namespace {

TEST(History, FileTextAndValue) {
  History failed = History::failure("install", "0.1.0", "?", "no package: \"x\"\n");
  // A fixed time makes the whole text below predictable.
  failed.when = 17;
  EXPECT_EQ(failed.file_text(),
            "{\n  \"action\": \"install\",\n  \"from\": \"0.1.0\",\n  \"to\": \"?\",\n"
            "  \"when\": 17,\n  \"ok\": false,\n  \"rolled_back\": false,\n"
            "  \"error\": \"no package: \\\"x\\\"\\n\"\n}");
  // The value form sorts its keys by name, while the file text keeps the order of the record's
  // fields.
  EXPECT_EQ(failed.to_value().dump(),
            R"({"action":"install","error":"no package: \"x\"\n","from":"0.1.0","ok":false,)"
            R"("rolled_back":false,"to":"?","when":17})");
  // A record without an error leaves the key out instead of writing null. The time may be
  // negative.
  History ok{"rollback", "0.1.0", "0.0.9", -3, true, true, std::nullopt};
  EXPECT_EQ(ok.file_text().find("error"), std::string::npos);
  EXPECT_FALSE(ok.to_value().contains("error"));
  // Both forms read back.
  EXPECT_EQ(History::from_json(failed.file_text()), failed);
  EXPECT_EQ(History::from_json(ok.file_text()), ok);
}

TEST(History, FromJson) {
  const std::string base = R"("action":"install","from":"0.1.0","to":"0.2.0","when":5,"ok":true,"rolled_back":false)";
  // A null error reads the same as an absent one, and unknown keys are passed over.
  auto h = History::from_json("{" + base + R"(,"error":null,"extra":[1]})");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->error, std::nullopt);
  EXPECT_EQ(h->to, "0.2.0");
  // The array form takes the values in field order, with the error last.
  h = History::from_json(R"(["rollback","0.1.0","0.0.9",1,false,false,"e"])");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->error, "e");
  // Refused in turn: a missing `when`, a second value or stray text after the object, a repeated
  // key, a string for a flag, a fraction for the time, and a number for the error.
  for (const std::string& bad : std::vector<std::string>{std::string(R"({"action":"install","from":"0.1.0","to":"0.2.0","ok":true,"rolled_back":false})"),
        "{" + base + "} {}", "{" + base + "} x", "{" + base + R"(,"ok":true})",
        std::string(R"({"action":"install","from":"0.1.0","to":"0.2.0","when":5,"ok":"true","rolled_back":false})"),
        std::string(R"({"action":"install","from":"0.1.0","to":"0.2.0","when":5.5,"ok":true,"rolled_back":false})"),
        "{" + base + R"(,"error":3})"}) {
    EXPECT_FALSE(History::from_json(bad)) << bad;
  }
}

TEST(History, ReadHistory) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "history_read";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(read_history(dir), std::nullopt);
  std::filesystem::create_directories(dir / "previous");
  std::ofstream(dir / "previous" / "history.json") << "{\"action\":1}";
  EXPECT_EQ(read_history(dir), std::nullopt);
  History h = History::failure("install", "0.1.0", "?", "e");
  std::ofstream(dir / "previous" / "history.json", std::ios::trunc) << h.file_text();
  EXPECT_EQ(read_history(dir), h);

  // A folder, a FIFO without a writer or a huge file in its place is no history, at once: the
  // dashboard reads it on every request for the update state.
  const velk_platform::testing::UnreadableFiles unreadable("previous/history.json");
  for (const auto& c : unreadable.cases()) {
    if (c.path.filename() != "history.json") continue;  // the device keeps a path of its own
    EXPECT_EQ(read_history(c.path.parent_path().parent_path()), std::nullopt) << c.what;
  }
}

TEST(UpdateActionJson, Reading) {
  using nlohmann::json;
  // An action is either a plain lower-case string or an object with that one key and a null value.
  // Another value, a second key or different case is refused.
  EXPECT_EQ(deserialize_action(json("install")), UpdateAction::Install);
  EXPECT_EQ(deserialize_action(json("rollback")), UpdateAction::Rollback);
  EXPECT_EQ(deserialize_action(json::parse(R"({"rollback":null})")), UpdateAction::Rollback);
  for (const char* bad : {R"("Install")", R"("other")", R"({"install":1})",
                          R"({"install":null,"rollback":null})", "1", "null", "[\"install\"]"}) {
    EXPECT_FALSE(deserialize_action(json::parse(bad))) << bad;
  }
  // The debug name is capitalised, so it can't be fed back to `deserialize_action`.
  EXPECT_EQ(debug_name(UpdateAction::Rollback), "Rollback");
}

TEST(Added, Json) {
  EXPECT_EQ(added_to_json({}), "[]");
  EXPECT_EQ(added_to_json({"a/b.dll", "c"}), R"(["a/b.dll","c"])");
  // White space around the list is allowed. Other text after it is not, and neither is an element
  // that isn't a string.
  EXPECT_EQ(added_from_json(" [\"a\",\"b\"] \n"), (std::vector<std::string>{"a", "b"}));
  for (const char* bad : {"[1]", "{}", "[\"a\"] x", "", "\"a\""}) {
    EXPECT_FALSE(added_from_json(bad)) << bad;
  }
}

}  // namespace
}  // namespace velkd::update
