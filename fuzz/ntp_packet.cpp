// NTP header and extension-field framing: any datagram either parses or is refused for the
// stated reason, parsing and writing round-trip, and the field scan agrees with an independent
// walk over the same bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/packet.hpp"
#include "fuzz/fixtures.hpp"

using velk_core::ExtensionField;
using velk_core::NtpHeader;

namespace {

std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Whether the bytes frame as a run of fields ending exactly at their end (RFC 7822 framing).
bool frames_exactly(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) return false;
    const std::size_t length = read_u16(bytes, at + 2);
    if (length < 4 || length % 4 != 0 || length > bytes.size() - at) return false;
    at += length;
  }
  return true;
}

void check_header(std::span<const std::uint8_t> bytes) {
  const auto header = NtpHeader::parse(bytes);
  if (!header) {
    const velk_core::PacketError& e = header.error();
    VELK_FUZZ_CHECK(!velk_core::display_text(e).empty());
    if (bytes.size() < velk_core::kHeaderSize) {
      VELK_FUZZ_CHECK(e.kind == velk_core::PacketError::TooShort && e.length == bytes.size());
    } else {
      const std::uint8_t version = (bytes[0] >> 3) & 7;
      VELK_FUZZ_CHECK(e.kind == velk_core::PacketError::UnsupportedVersion);
      VELK_FUZZ_CHECK(e.version == version && (version == 0 || version > 4));
    }
    return;
  }
  VELK_FUZZ_CHECK(bytes.size() >= velk_core::kHeaderSize);
  VELK_FUZZ_CHECK(header->version >= 1 && header->version <= 4);
  VELK_FUZZ_CHECK(header->mode < 8 && header->leap < 4);
  // Writing gives back the bytes read; reading that again gives the same header.
  const auto wire = header->serialize();
  VELK_FUZZ_CHECK(std::equal(wire.begin(), wire.end(), bytes.begin()));
  const auto again = NtpHeader::parse(wire);
  VELK_FUZZ_CHECK(again && *again == *header);
  std::array<std::uint8_t, velk_core::kHeaderSize> into{};
  header->serialize_into(into);
  VELK_FUZZ_CHECK(into == wire);
}

void check_fields(std::span<const std::uint8_t> bytes) {
  const auto fields = velk_core::parse_extension_fields(bytes);
  VELK_FUZZ_CHECK(fields.has_value() == frames_exactly(bytes));
  if (!fields) return;

  // The fields tile the input: each begins where the one before it ends, and each body is a
  // view of the input right after its 4-byte field header.
  std::size_t at = 0;
  for (const ExtensionField& f : *fields) {
    VELK_FUZZ_CHECK(f.offset == at);
    VELK_FUZZ_CHECK(f.field_type == read_u16(bytes, at));
    VELK_FUZZ_CHECK(f.body.data() == bytes.data() + at + 4);
    VELK_FUZZ_CHECK((4 + f.body.size()) % 4 == 0 && 4 + f.body.size() == read_u16(bytes, at + 2));
    at += 4 + f.body.size();
  }
  VELK_FUZZ_CHECK(at == bytes.size());

  // parse(serialize(parse(x))) == parse(x): writing the fields again and reading them back
  // gives the same types and bodies, except that a field shorter than 16 bytes comes back
  // padded with zeros to the shortest length the writer produces.
  std::vector<std::uint8_t> rebuilt;
  for (const ExtensionField& f : *fields) {
    velk_core::push_extension_field(rebuilt, f.field_type, f.body);
  }
  const auto reparsed = velk_core::parse_extension_fields(rebuilt);
  VELK_FUZZ_CHECK(reparsed && reparsed->size() == fields->size());
  for (std::size_t i = 0; i < fields->size(); ++i) {
    const ExtensionField& a = (*fields)[i];
    const ExtensionField& b = (*reparsed)[i];
    VELK_FUZZ_CHECK(a.field_type == b.field_type);
    VELK_FUZZ_CHECK(b.body.size() == std::max<std::size_t>(a.body.size(), 12));
    VELK_FUZZ_CHECK(std::equal(a.body.begin(), a.body.end(), b.body.begin()));
    VELK_FUZZ_CHECK(std::all_of(b.body.begin() + static_cast<std::ptrdiff_t>(a.body.size()),
                                b.body.end(), [](std::uint8_t x) { return x == 0; }));
  }
  // Fields of 16 bytes or more are written back byte for byte.
  const bool all_long = std::ranges::all_of(
      *fields, [](const ExtensionField& f) { return f.body.size() >= 12; });
  if (all_long) {
    VELK_FUZZ_CHECK(rebuilt.size() == bytes.size() &&
                    std::equal(rebuilt.begin(), rebuilt.end(), bytes.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  check_header(bytes);
  // The fields as a datagram carries them (after the header), and the whole input as a run of
  // fields, so the framing sees inputs of every length.
  if (bytes.size() >= velk_core::kHeaderSize) check_fields(bytes.subspan(velk_core::kHeaderSize));
  check_fields(bytes);
  return 0;
}
