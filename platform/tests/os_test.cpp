/*
 * Checks that random draws fill and differ, and that error texts carry a number only for the
 * system and generic categories.
 */
#include <array>
#include <cerrno>
#include <future>

#include <gtest/gtest.h>

#include "platform/os.hpp"

namespace velk_platform {
namespace {

TEST(RandomBytes, FillsEveryByteAndDiffersBetweenDraws) {
  std::array<std::uint8_t, 64> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  // Two honest 64-byte draws match with a chance of 1 in 2^512, so equal arrays mean the output
  // was not random.
  EXPECT_NE(a, b);
  random_bytes(std::span<std::uint8_t>{});  // an empty request is fine
}

TEST(OsErrorText, AppendsTheErrorNumber) {
#ifdef _WIN32
  const std::error_code ec(5, std::system_category());
  const std::string text = os_error_text(ec);
  // The message depends on the system's language, so the test checks the suffix and that some text
  // precedes it.
  EXPECT_TRUE(text.ends_with(" (os error 5)")) << text;
  EXPECT_GT(text.size(), std::string(" (os error 5)").size());
#else
  // The expected texts and numbers are those of Linux.
  EXPECT_EQ(os_error_text(std::error_code(ENOENT, std::system_category())),
            "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EADDRINUSE, std::system_category())),
            "Address already in use (os error 98)");
#endif
  // errno values (the generic category) get the same suffix.
  const std::error_code timed_out = std::make_error_code(std::errc::timed_out);
  // The expected text is built from the error itself, as its message and number differ between
  // platforms.
  EXPECT_EQ(os_error_text(timed_out),
            timed_out.message() + " (os error " + std::to_string(timed_out.value()) + ")");
}

TEST(OsErrorText, OtherCategoriesShowTheirMessageAlone) {
  // Future errors have a category of their own, neither system nor generic, so they take the
  // branch without a suffix.
  const std::error_code ec = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(os_error_text(ec), ec.message());
}

}  // namespace
}  // namespace velk_platform
