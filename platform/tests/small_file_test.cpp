/*
 * Exercises read_small_file on real files: one whose size is moved across the limit, the paths
 * that UnreadableFiles makes, and a missing name.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "platform/small_file.hpp"
#include "platform/tests/unreadable_files.hpp"

namespace velk_platform {
namespace {

TEST(ReadSmallFile, ReadsARegularFileUpToTheLimit) {
  const testing::UnreadableFiles files;
  const auto path = files.root() / "small.toml";
  // The explicit length of 22 keeps the NUL and 0xff bytes; without it the string would stop after
  // the 20 bytes before the NUL.
  const std::string text("mode = \"serve-only\"\n\0\xff", 22);
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // it is read.
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
  EXPECT_EQ(read_small_file(path), text);

  // Exactly at the limit it is read; one byte more is refused.
  std::filesystem::resize_file(path, kSmallFileLimit);
  const auto full = read_small_file(path);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->size(), kSmallFileLimit);
  // Growing the file keeps its first bytes, so the text must still lead.
  EXPECT_EQ(full->substr(0, text.size()), text);
  std::filesystem::resize_file(path, kSmallFileLimit + 1);
  EXPECT_EQ(read_small_file(path), std::unexpected(make_error_code(SmallFileError::TooLarge)));
}

TEST(ReadSmallFile, RefusesWhatIsNoSmallRegularFileWithoutWaiting) {
  const testing::UnreadableFiles files;
  for (const auto& c : files.cases()) {
    const auto r = read_small_file(c.path);
    ASSERT_FALSE(r.has_value()) << c.what;
    // Compares the text, since the cases' errors come from different sources.
    EXPECT_EQ(os_error_text(r.error()), c.error) << c.what;
  }
  const auto missing = read_small_file(files.root() / "missing.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace velk_platform
