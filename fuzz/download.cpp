// The update download client's reading of an answer: the raw answer taken in pieces under its
// cap, the status line and headers, and the chunked decoder. Every refusal is one of the client's
// texts; an answer is refused for its size exactly when it outgrows `limit` + 65536 bytes, so a
// body it returns never exceeds that; header names and values come out trimmed; a decoded body is
// never longer than its encoding, reads the same with anything appended after the last chunk,
// and no cut-short copy of it decodes to other data.
//
// Input: two bytes of `limit`, one byte of repetitions (the answer is read that many times over,
// so the cap is reachable), one byte of a cut position, then the answer.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "daemon/updates/download.hpp"
#include "fuzz/fixtures.hpp"
#include "runtime/utf8.hpp"

namespace {

namespace updates = velkd::updates;

bool is_chunk_error(const std::string& e) {
  return e == "bad chunked encoding" || e == "bad chunk size" || e == "truncated chunk";
}

void check_chunked(std::string_view encoded, std::size_t cut) {
  const auto decoded = updates::decode_chunked(encoded);
  if (!decoded) {
    VELK_FUZZ_CHECK(is_chunk_error(decoded.error()));
    return;
  }
  VELK_FUZZ_CHECK(decoded->size() <= encoded.size());
  std::string longer(encoded);
  longer += "\r\nFF\r\n";
  VELK_FUZZ_CHECK(updates::decode_chunked(longer) == decoded);
  const auto shorter = updates::decode_chunked(encoded.substr(0, cut % (encoded.size() + 1)));
  VELK_FUZZ_CHECK(!shorter || *shorter == *decoded);
  // The data sent again as one chunk with an extension.
  const std::string again = fmt::format("{:x};x=1\r\n{}\r\n0\r\n\r\n", decoded->size(), *decoded);
  VELK_FUZZ_CHECK(updates::decode_chunked(again) == decoded);
}

void check_response(std::string_view raw, std::size_t cut) {
  static const std::set<std::string> kErrors = {
      "malformed HTTP response", "malformed HTTP headers", "malformed HTTP status line"};
  const auto response = updates::parse_response(raw);
  if (!response) {
    VELK_FUZZ_CHECK(kErrors.contains(response.error()) || is_chunk_error(response.error()));
    return;
  }
  const std::size_t head_end = raw.find("\r\n\r\n");
  VELK_FUZZ_CHECK(head_end != std::string_view::npos);
  VELK_FUZZ_CHECK(response->body.size() <= raw.size() - head_end - 4);
  for (const auto& h : response->headers) {
    VELK_FUZZ_CHECK(velk_runtime::trim_unicode(h.name) == h.name);
    VELK_FUZZ_CHECK(velk_runtime::trim_unicode(h.value) == h.value);
    VELK_FUZZ_CHECK(h.name.find("\r\n") == std::string::npos);
    VELK_FUZZ_CHECK(h.value.find("\r\n") == std::string::npos);
  }
  check_chunked(raw.substr(head_end + 4), cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t limit = std::size_t{data[0]} | std::size_t{data[1]} << 8;
  const std::size_t repeats = data[2] == 0 ? 1 : data[2];
  const std::size_t cut = data[3];
  const std::string_view answer(reinterpret_cast<const char*>(data + 4), size - 4);

  check_response(answer, cut);
  if (const auto split = updates::split_header_line(answer)) {
    VELK_FUZZ_CHECK(answer.find(':') != std::string_view::npos);
    VELK_FUZZ_CHECK(velk_runtime::trim_unicode(split->first) == split->first);
    VELK_FUZZ_CHECK(velk_runtime::trim_unicode(split->second) == split->second);
  } else {
    VELK_FUZZ_CHECK(answer.find(':') == std::string_view::npos);
  }

  // The answer read in pieces of at most one read each, as the client reads it.
  const std::size_t cap = limit + updates::kHeadRoom;
  const std::size_t total = answer.size() * repeats;
  std::string raw;
  bool refused = false;
  for (std::size_t r = 0; r < repeats && !refused; ++r) {
    for (std::size_t at = 0; at < answer.size() && !refused; at += updates::kReadPiece) {
      refused = !updates::append_piece(raw, answer.substr(at, updates::kReadPiece), limit);
    }
  }
  VELK_FUZZ_CHECK(refused == (total > cap));
  if (refused) return 0;
  VELK_FUZZ_CHECK(raw.size() == total);
  if (repeats > 1) {
    const auto response = updates::parse_response(raw);
    if (response) VELK_FUZZ_CHECK(response->body.size() <= cap);
  }
  return 0;
}
