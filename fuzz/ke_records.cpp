// NTS-KE records and the judgements made on whole messages: the record parser reports a
// complete message exactly when the bytes end with End of Message, writes it back byte for byte,
// and calls every proper prefix incomplete; the server's and the client's judgements give only
// their stated outcomes, and a response the client accepts survives being written again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fixtures.hpp"
#include "nts/ke.hpp"

using velk_nts::Bytes;
using velk_nts::ByteView;
using velk_nts::KeError;
using velk_nts::KeRecord;
namespace ke = velk_nts::ke;
using State = ke::ParseResult::State;

namespace {

void check_result_shape(const ke::ParseResult& r, ByteView bytes) {
  switch (r.state) {
    case State::Complete:
      VELK_FUZZ_CHECK(!r.records.empty() && !r.error);
      VELK_FUZZ_CHECK(r.records.back().record_type == ke::kEndOfMessage);
      VELK_FUZZ_CHECK(std::none_of(r.records.begin(), r.records.end() - 1, [](const KeRecord& k) {
        return k.record_type == ke::kEndOfMessage;
      }));
      break;
    case State::Incomplete:
      VELK_FUZZ_CHECK(r.records.empty() && !r.error && bytes.size() <= ke::kMaxIncomplete);
      break;
    case State::Failed:
      VELK_FUZZ_CHECK(r.records.empty() && r.error && r.error->kind() == KeError::Kind::Protocol);
      VELK_FUZZ_CHECK(!r.error->display().empty() && !r.error->debug().empty());
      break;
  }
}

void check_server_judgement(const std::vector<KeRecord>& records) {
  const auto code = ke::check_client_request(records);
  VELK_FUZZ_CHECK(!code || *code == 0 || *code == 1);
  if (code) {
    // The answer to a refused request is itself a complete message the client reads as that
    // error.
    const Bytes answer = ke::error_response(*code);
    const auto parsed = ke::parse_records(answer);
    VELK_FUZZ_CHECK(parsed.complete());
    const auto read = ke::parse_server_response(parsed.records);
    VELK_FUZZ_CHECK(!read && read.error() == KeError::server_error(*code));
  }
}

void check_client_judgement(const std::vector<KeRecord>& records) {
  const auto response = ke::parse_server_response(records);
  if (!response) {
    const KeError& e = response.error();
    VELK_FUZZ_CHECK(e.kind() == KeError::Kind::ServerError || e.kind() == KeError::Kind::Protocol);
    VELK_FUZZ_CHECK(!e.display().empty() && !e.debug().empty());
    return;
  }
  // Every New Cookie record, in order, is a cookie of the response.
  std::vector<Bytes> cookies;
  for (const KeRecord& r : records) {
    if (r.record_type == ke::kNewCookie) cookies.push_back(r.body);
  }
  VELK_FUZZ_CHECK(response->cookies == cookies);
  // The server name is only kept when a server sent one: the writer sends none, so compare the
  // cookies and the port after writing the response again.
  const Bytes written = ke::server_response(response->cookies, response->port);
  const auto parsed = ke::parse_records(written);
  VELK_FUZZ_CHECK(parsed.complete());
  const auto again = ke::parse_server_response(parsed.records);
  VELK_FUZZ_CHECK(again && again->cookies == response->cookies && again->port == response->port);
  VELK_FUZZ_CHECK(!again->server);
}

}  // namespace

// The request this system sends is one its own server accepts.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const auto request = ke::parse_records(ke::client_request());
  VELK_FUZZ_CHECK(request.complete() && !ke::check_client_request(request.records));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  const ke::ParseResult result = ke::parse_records(bytes);
  check_result_shape(result, bytes);
  if (!result.complete()) return 0;

  // Writing the records gives back the bytes read.
  const Bytes written = ke::serialize_records(result.records);
  VELK_FUZZ_CHECK(written.size() == size && std::equal(written.begin(), written.end(), bytes.begin()));
  // A message read in pieces is incomplete until its last byte (or fails once too long).
  for (const std::size_t cut : {size - 1, size / 2, std::size_t{0}}) {
    const auto prefix = ke::parse_records(bytes.first(cut));
    VELK_FUZZ_CHECK(prefix.incomplete() || (prefix.failed() && cut > ke::kMaxIncomplete));
  }
  check_server_judgement(result.records);
  check_client_judgement(result.records);
  return 0;
}
