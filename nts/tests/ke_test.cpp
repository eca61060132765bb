/*
 * Pins down the NTS key exchange messages at byte level, together with the checks each side makes
 * on them. Messages from the builders or from raw hex go through ke::parse_records, while
 * check_client_request (server side) and parse_server_response (client side) are handed record
 * lists directly. The larger tests are tables whose rows give an input and its exact outcome,
 * error text included, so a changed limit or message shows up as a failing row. The warning test
 * alone touches shared state: it installs a log sink and removes it again before asserting.
 */
#include <gtest/gtest.h>

#include "nts/ke.hpp"
#include "nts/tests/hex.hpp"
#include "runtime/log.hpp"

namespace velk_nts {
namespace {

using testing::hex;
using State = ke::ParseResult::State;

// Arguments follow the wire order, type before body, whereas KeRecord's own aggregate order is
// body, type, critical.
KeRecord rec(std::uint16_t type, bool critical, Bytes body = {}) {
  return KeRecord{std::move(body), type, critical};
}
// Values are written high byte first: {15} becomes the body 00 0F, and {1, 15} becomes 00 01 00
// 0F. Bodies made here have an even length, so rows that need an odd one use rec with raw bytes.
KeRecord u16s(std::uint16_t type, std::initializer_list<std::uint16_t> values,
              bool critical = true) {
  Bytes body;
  for (auto v : values) {
    body.push_back(static_cast<std::uint8_t>(v >> 8));
    body.push_back(static_cast<std::uint8_t>(v));
  }
  return rec(type, critical, std::move(body));
}
KeRecord eom() { return rec(0, true); }

TEST(KeMessages, FixedBytes) {
  EXPECT_EQ(ke::client_request(), hex("80010002 0000 80040002 000F 80000000"));
  EXPECT_EQ(ke::error_response(1), hex("80020002 0001 80000000"));
  std::vector<Bytes> cookies(8, Bytes(104, 0x5A));
  // Two records of 6 bytes, eight cookie records of 4 + 104 and an end record of 4: 12 + 864 + 4 =
  // 880. The port record adds 4 + 2, which gives the 886 below.
  EXPECT_EQ(ke::server_response(cookies, std::nullopt).size(), 880u);
  // 4123 is 0x101B. Its record starts at offset 12, behind the two 6 byte records, and the 0x0068
  // after it is the cookie length, 104.
  const Bytes with_port = ke::server_response(cookies, 4123);
  ASSERT_EQ(with_port.size(), 886u);
  // Next Protocol, AEAD, then the port record, then the first cookie without the critical bit.
  EXPECT_EQ(Bytes(with_port.begin() + 12, with_port.begin() + 22), hex("80070002 101B 00050068"));
  const auto parsed = ke::parse_records(with_port);
  ASSERT_TRUE(parsed.complete());
  // Next protocol, AEAD, port, eight cookies and the end record make 12, which puts the first
  // cookie at index 3.
  ASSERT_EQ(parsed.records.size(), 12u);
  EXPECT_EQ(parsed.records[3], rec(5, false, Bytes(104, 0x5A)));
  EXPECT_EQ(parsed.records.back(), eom());
}

// Records are handed out only with a complete message. The Incomplete and Failed rows expect none,
// even where whole records precede the point of the stop, so a caller cannot act on part of a
// message.
TEST(KeRecords, ParseTable) {
  struct Case {
    const char* name;
    Bytes buffer;
    State state;
    std::size_t records;
    const char* error;
  };
  Bytes big_body = hex("00050FFF");  // a record announcing 4095 body bytes
  // 0x0FFC is 4092, so header and body make 4096 bytes and four copies land exactly on the 16384
  // limit.
  const Bytes cookie_rec = [] {
    Bytes b = hex("00050FFC");
    b.resize(4 + 4092, 7);
    return b;
  }();  // 4096 bytes in all
  auto repeat = [](const Bytes& piece, std::size_t n) {
    Bytes out;
    for (std::size_t i = 0; i < n; ++i) out.insert(out.end(), piece.begin(), piece.end());
    return out;
  };
  // Three copies take 12288 bytes and the next header 4 more, which leaves room for 4092 of the
  // 4095 announced body bytes. The record is 3 bytes short at 16384 and still 2 short at 16385, so
  // size alone turns Incomplete into Failed.
  Bytes at_limit_body = repeat(cookie_rec, 3);
  at_limit_body.insert(at_limit_body.end(), big_body.begin(), big_body.end());
  at_limit_body.resize(16384, 1);  // ends inside the last record's body
  Bytes over_limit_body = at_limit_body;
  over_limit_body.push_back(1);
  Bytes at_limit_header = repeat(cookie_rec, 4);
  // Four copies already fill 16384 bytes, so this changes nothing; it states the size the row
  // depends on.
  at_limit_header.resize(16384 - 4 + 4);  // exactly 16384 bytes of complete records
  Bytes over_limit_header = at_limit_header;
  over_limit_header.push_back(0x80);  // one byte of a header more: 16385
  // 5 * 4096 + 4 = 20484 bytes, well past the limit, yet Complete with 6 records: the limit
  // applies to a message that has not ended, not to one that has.
  Bytes large_complete = repeat(cookie_rec, 5);
  large_complete.insert(large_complete.end(), {0x80, 0, 0, 0});

  const Case cases[] = {
      {"empty", {}, State::Incomplete, 0, nullptr},
      {"three bytes", hex("800000"), State::Incomplete, 0, nullptr},
      {"end of message", hex("80000000"), State::Complete, 1, nullptr},
      {"end of message, not critical", hex("00000000"), State::Complete, 1, nullptr},
      {"end of message with a body", hex("80000002 abcd"), State::Complete, 1, nullptr},
      {"byte after end", hex("80000000 00"), State::Failed, 0, "data after End of Message"},
      {"record after end", hex("80000000 80000000"), State::Failed, 0,
       "data after End of Message"},
      {"inside a body", hex("80010002 00"), State::Incomplete, 0, nullptr},
      {"no end yet", hex("80010002 0000"), State::Incomplete, 0, nullptr},
      {"request", ke::client_request(), State::Complete, 3, nullptr},
      {"16384, inside a body", at_limit_body, State::Incomplete, 0, nullptr},
      {"16385, inside a body", over_limit_body, State::Failed, 0, "NTS-KE message too large"},
      {"16384, between records", at_limit_header, State::Incomplete, 0, nullptr},
      {"16385, inside a header", over_limit_header, State::Failed, 0,
       "NTS-KE message too large"},
      {"complete beyond 16384", large_complete, State::Complete, 6, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ke::parse_records(c.buffer);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.records.size(), c.records);
    // A null error in a row is a check too: the result must then carry no error at all.
    if (c.error) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(*r.error, KeError::protocol(c.error));
    } else {
      EXPECT_FALSE(r.error.has_value());
    }
  }
  // Checks the table's own inputs: both must be exactly one byte over the limit, or the rows would
  // no longer test its edge.
  EXPECT_EQ(over_limit_body.size(), 16385u);
  EXPECT_EQ(over_limit_header.size(), 16385u);
}

// Parses the whole buffer again after each added byte, the way a reader collecting from a socket
// would. A prefix, even one cut inside a header, must count as unfinished and not as an error;
// only the last byte completes the message.
TEST(KeRecords, ByteByByteAssemblyFromTheStart) {
  const Bytes message = ke::server_response({Bytes(104, 1), Bytes(104, 2)}, 123);
  Bytes buffer;
  for (std::size_t i = 0; i < message.size(); ++i) {
    buffer.push_back(message[i]);
    const auto r = ke::parse_records(buffer);
    ASSERT_EQ(r.complete(), i + 1 == message.size()) << i;
    ASSERT_FALSE(r.failed()) << i;
  }
}

TEST(KeRecords, RoundTripKeepsTypesAndCriticalBits) {
  // 0x7FFF is the largest type that fits beside the critical flag, which is the top bit of the
  // same 16-bit field: non-critical it goes out as 7F FF, while critical type 3 goes out as 80 03.
  const std::vector<KeRecord> records = {u16s(1, {0}), rec(0x7FFF, false, hex("01")),
                                         rec(3, true, {}), eom()};
  const auto r = ke::parse_records(ke::serialize_records(records));
  ASSERT_TRUE(r.complete());
  EXPECT_EQ(r.records, records);
}

// An empty body is a valid, empty list. An odd number of bytes gives no value instead of a
// shortened list.
TEST(KeRecords, U16List) {
  EXPECT_EQ(ke::u16_list(hex("0001 FFFF")), (std::vector<std::uint16_t>{1, 65535}));
  EXPECT_EQ(ke::u16_list({}), std::vector<std::uint16_t>{});
  EXPECT_FALSE(ke::u16_list(hex("00 01 02")).has_value());
}

// The result is the error code to answer with, and nullopt means the request is acceptable. In
// these rows 0 goes with a critical record the server does not accept, and 1 with an absent or
// unsuitable next protocol or AEAD list.
TEST(KeServerCheck, RequestTable) {
  struct Case {
    const char* name;
    std::vector<KeRecord> records;
    std::optional<std::uint16_t> code;
  };
  // The wanted id may stand anywhere in a list, so {5, 0} and {1, 15} pass. A repeated record
  // replaces the earlier one: next protocol {0} followed by {5} is refused with 1.
  const Case cases[] = {
      {"plain request", {u16s(1, {0}), u16s(4, {15}), eom()}, std::nullopt},
      {"wanted ids among others", {u16s(1, {5, 0}), u16s(4, {1, 15}), eom()}, std::nullopt},
      {"last next protocol counts", {u16s(1, {0}), u16s(1, {5}), u16s(4, {15}), eom()}, 1},
      {"odd next protocol body", {rec(1, true, hex("000000")), u16s(4, {15}), eom()}, 1},
      {"no aead", {u16s(1, {0}), eom()}, 1},
      {"aead without 15", {u16s(1, {0}), u16s(4, {16}), eom()}, 1},
      {"only end of message", {eom()}, 1},
      {"empty list", {}, 1},
      {"critical warning", {u16s(1, {0}), u16s(4, {15}), u16s(3, {1}), eom()}, 0},
      {"non-critical warning", {u16s(1, {0}), u16s(4, {15}), u16s(3, {1}, false), eom()},
       std::nullopt},
      {"critical unknown stops at once", {u16s(99, {1}), u16s(1, {0}), u16s(4, {15}), eom()}, 0},
      {"non-critical port ignored", {u16s(1, {0}), u16s(4, {15}), u16s(7, {9}, false), eom()},
       std::nullopt},
      {"critical port refused", {u16s(1, {0}), u16s(4, {15}), u16s(7, {9}), eom()}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ke::check_client_request(c.records), c.code) << c.name;
  }
}

// The client is stricter than the server: a list must hold exactly the one expected value, so [0,
// 0] and [15, 16] are refused although the wanted id is in them.
TEST(KeClientRead, ResponseTable) {
  const KeRecord np = u16s(1, {0});
  const KeRecord aead = u16s(4, {15});
  const KeRecord cookie = rec(5, false, Bytes(104, 9));
  struct Case {
    const char* name;
    std::vector<KeRecord> records;
    std::optional<KeError> error;
  };
  // The first offending record decides: critical record 100 wins over the error record behind it,
  // and an error record wins over the AEAD record its row leaves out. An error body that is not
  // two bytes long is reported as code 65535. With nothing agreed, the next protocol is the first
  // complaint.
  const Case cases[] = {
      {"good", {np, aead, cookie, eom()}, std::nullopt},
      {"next protocol [0, 0]", {u16s(1, {0, 0}), aead, cookie, eom()},
       KeError::protocol("server did not agree to NTPv4")},
      {"aead body of 3 bytes", {np, rec(4, true, hex("00000F")), cookie, eom()},
       KeError::protocol("server did not agree to AES-SIV-CMAC-256")},
      {"aead [15, 16]", {np, u16s(4, {15, 16}), cookie, eom()},
       KeError::protocol("server did not agree to AES-SIV-CMAC-256")},
      {"no cookies", {np, aead, eom()}, KeError::protocol("server sent no cookies")},
      {"no agreement at all", {eom()}, KeError::protocol("server did not agree to NTPv4")},
      {"error record", {np, u16s(2, {1}), cookie, eom()}, KeError::server_error(1)},
      {"empty error record", {rec(2, true), eom()}, KeError::server_error(65535)},
      {"odd error record", {rec(2, true, hex("000100")), eom()}, KeError::server_error(65535)},
      {"unknown critical before error", {rec(100, true), u16s(2, {1}), eom()},
       KeError::protocol("unknown critical record 100")},
      {"unknown, not critical", {np, aead, rec(100, false), cookie, eom()}, std::nullopt},
      {"server name not UTF-8", {np, aead, rec(6, true, hex("FFFE")), cookie, eom()},
       KeError::protocol("server name is not ASCII")},
  };
  for (const Case& c : cases) {
    const auto r = ke::parse_server_response(c.records);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

// Name and port records replace earlier ones of their type, so "bc" wins over "a". Cookies add up
// in order, and an empty one is kept.
TEST(KeClientRead, ServerPortAndCookies) {
  const auto r = ke::parse_server_response(
      {u16s(1, {0}), u16s(4, {15}), rec(6, true, Bytes{'a'}), rec(6, true, Bytes{'b', 'c'}),
       u16s(7, {4123}), rec(7, true), rec(5, false, {}), rec(5, false, Bytes(100, 3)), eom()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->server, "bc");
  EXPECT_EQ(r->port, std::nullopt);  // the empty port record clears the earlier one
  ASSERT_EQ(r->cookies.size(), 2u);
  EXPECT_TRUE(r->cookies[0].empty());
  EXPECT_EQ(r->cookies[1], Bytes(100, 3));

  // A name record without a body gives an empty name and no error, and a port with no later port
  // record stays.
  const auto p = ke::parse_server_response(
      {u16s(1, {0}), u16s(4, {15}), rec(6, true), u16s(7, {4123}), rec(5, false, {1}), eom()});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->server, "");
  EXPECT_EQ(p->port, 4123);
}

TEST(KeClientRead, WarningIsLoggedAndIgnored) {
  auto sink = std::make_shared<velk_runtime::log::MemorySink>();
  velk_runtime::log::install({velk_runtime::log::Filter::of(velk_runtime::log::Level::Warn), sink});
  const auto r = ke::parse_server_response(
      {u16s(1, {0}), u16s(4, {15}), rec(3, true, hex("0102FF")), rec(5, false, {1}), eom()});
  // Removed before the assertions, because a failing ASSERT returns from the test and would leave
  // the sink installed for the tests that follow.
  velk_runtime::log::uninstall();
  EXPECT_TRUE(r.has_value());
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("velk_nts::ke"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("NTS-KE server sent a warning"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("body=[1, 2, 255]"), std::string::npos) << lines[0];
}

TEST(KeError, DisplayDebugAndChain) {
  struct Case {
    KeError e;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {KeError::io("connection refused"), "I/O error: connection refused",
       "Io(\"connection refused\")"},
      {KeError::tls("bad key"), "TLS error: bad key", "Tls(\"bad key\")"},
      {KeError::pem("x.pem: no certificates found"),
       "certificate/key file: x.pem: no certificates found",
       "Pem(\"x.pem: no certificates found\")"},
      {KeError::protocol("server sent no cookies"),
       "NTS-KE protocol error: server sent no cookies", "Protocol(\"server sent no cookies\")"},
      {KeError::server_error(65535), "NTS-KE server returned error code 65535",
       "ServerError(65535)"},
      {KeError::timeout(), "NTS-KE timed out", "Timeout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.e), c.display);
    EXPECT_EQ(c.e.debug(), c.debug);
  }
  // one_line joins the display text with its source. The I/O error carries "refused" in both, so
  // the word appears twice, while a timeout has no source and appears once.
  EXPECT_EQ(to_error(KeError::io("refused")).one_line(), "I/O error: refused: refused");
  EXPECT_EQ(to_error(KeError::timeout()).one_line(), "NTS-KE timed out");
  EXPECT_EQ(KeError::protocol("x").source(), std::nullopt);
}

}  // namespace
}  // namespace velk_nts
