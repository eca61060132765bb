/*
 * Gives SmallFileError its error category and puts the fixed size limit on top of
 * read_regular_file.
 */
#include "platform/small_file.hpp"

namespace velk_platform {

namespace {

class SmallFileCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "small file"; }
  std::string message(int code) const override {
    switch (static_cast<SmallFileError>(code)) {
      case SmallFileError::NotRegular:
        return "not a regular file";
      case SmallFileError::TooLarge:
        return "file is larger than 4 MiB";
    }
    // Reached for a number outside the enum, since an error_code can carry any int.
    return "unreadable file";
  }
};

}  // namespace

static_assert(kSmallFileLimit == 4 * 1024 * 1024, "the TooLarge text names the limit");

const std::error_category& small_file_category() noexcept {
  // Categories compare by address, so one object has to serve all codes.
  static const SmallFileCategory category;
  return category;
}

std::error_code make_error_code(SmallFileError e) noexcept {
  return {static_cast<int>(e), small_file_category()};
}

std::expected<std::string, std::error_code> read_small_file(const std::filesystem::path& path) {
  auto text = read_regular_file(path, kSmallFileLimit);
  // Only the size refusal is translated; other errors, NotRegular among them, pass through
  // unchanged.
  if (!text && text.error() == std::errc::file_too_large) {
    return std::unexpected(make_error_code(SmallFileError::TooLarge));
  }
  return text;
}

}  // namespace velk_platform
