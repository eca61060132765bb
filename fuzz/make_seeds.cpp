// Writes the seed inputs of the fuzz targets that need real cryptography: requests carrying
// cookies sealed under the fixed cookie keys, replies sealed under the fixed association keys,
// NTS-KE messages, and sealed cookies. Run it from a fuzz build to renew them:
//   build-fuzz/fuzz/fuzz_make_seeds fuzz/corpus
// Seeds are inputs, not expectations: renewing them never changes what a target asserts.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/packet.hpp"
#include "daemon/updates/package.hpp"
#include "fuzz/fixtures.hpp"
#include "fuzz/package_key.hpp"
#include "nts/ke.hpp"
#include "nts/packet.hpp"

namespace fs = std::filesystem;
using velk_nts::Bytes;
namespace pkt = velk_nts::packet;

namespace {

fs::path g_root;

void write(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = g_root / target;
  fs::create_directories(dir);
  std::ofstream out(dir / ("seed-" + name), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  write(target, name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A package signed with the fuzz target's key: `entries` are (name, data, sha256 as written or
// empty for the right one), the manifest's files as an array when `array_form`, else an object.
std::string package(const std::vector<std::array<std::string, 3>>& entries, bool array_form,
                    const std::string& trailer = "") {
  std::string files;
  std::string data;
  for (const auto& [name, bytes, sha] : entries) {
    const std::string digest = sha.empty() ? velkd::package::sha256_hex(bytes) : sha;
    if (!files.empty()) files += ',';
    files += array_form ? "[\"" + name + "\"," + std::to_string(bytes.size()) + ",\"" + digest + "\"]"
                        : "{\"name\":\"" + name + "\",\"size\":" + std::to_string(bytes.size()) +
                              ",\"sha256\":\"" + digest + "\",\"mode\":1}";
    data += bytes;
  }
  const std::string manifest =
      array_form ? "[\"RiduZUD\",\"0.2.0\",\"windows-x86_64\",1700000000,\"notes\",[" + files + "]]"
                 : "{\"app\":\"RiduZUD\",\"version\":\"0.2.0\",\"platform\":\"windows-x86_64\","
                   "\"created\":1700000000,\"files\":[" + files + "]}\n";
  return velkd::update::testing::package_from(manifest, data + trailer, velk_fuzz::package_keys());
}

Bytes header_bytes(const velk_core::NtpHeader& h) {
  const auto wire = h.serialize();
  return Bytes(wire.begin(), wire.end());
}

velk_core::NtpHeader server_header() {
  velk_core::NtpHeader h;
  h.leap = 0;
  h.version = 4;
  h.mode = 4;
  h.stratum = 2;
  h.poll = 6;
  h.precision = -24;
  h.reference_id = {127, 0, 0, 1};
  h.reference = 0xE9A1B2C300000000ULL;
  h.origin = 0xE9A1B2C412345678ULL;
  h.receive = 0xE9A1B2C420000000ULL;
  h.transmit = 0xE9A1B2C430000000ULL;
  return h;
}

Bytes sealed_cookie() {
  const auto keys = velk_fuzz::association_keys();
  const auto c = velk_nts::seal_cookie(velk_fuzz::cookie_keys(), keys.c2s, keys.s2c);
  return Bytes(c.begin(), c.end());
}

// A client request from a jar of `held` cookies sealed under the fixed keys.
Bytes client_request(std::size_t held) {
  velk_nts::NtsSession session;
  const auto keys = velk_fuzz::association_keys();
  session.c2s = keys.c2s;
  session.s2c = keys.s2c;
  for (std::size_t i = 0; i < held; ++i) session.cookies.push_back(sealed_cookie());
  return pkt::build_client_request(session, velk_core::NtpHeader::client_request(0xE9A1B2C4DEADBEEFULL))
      ->packet;
}

Bytes reply(std::size_t cookies) {
  velk_nts::NtsRequest request;
  const auto id = velk_fuzz::reply_unique_id();
  request.unique_id.assign(id.begin(), id.end());
  request.keys = velk_fuzz::association_keys();
  request.cookie_count = cookies;
  return pkt::build_server_response(server_header(), request, velk_fuzz::cookie_keys());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS-FOLDER\n");
    return 2;
  }
  g_root = argv[1];

  // NTP header and extension fields.
  write("fuzz_ntp_packet", "client-request", header_bytes(velk_core::NtpHeader::client_request(0xE9A1B2C4DEADBEEFULL)));
  write("fuzz_ntp_packet", "server-reply", header_bytes(server_header()));
  write("fuzz_ntp_packet", "nts-request", client_request(3));
  write("fuzz_ntp_packet", "nts-reply", reply(2));
  {
    Bytes short_fields = header_bytes(server_header());
    for (std::uint8_t b : {0x01, 0x04, 0x00, 0x04, 0x02, 0x04, 0x00, 0x08, 0xAA, 0xBB, 0xCC, 0xDD}) {
      short_fields.push_back(b);
    }
    write("fuzz_ntp_packet", "short-fields", short_fields);
  }

  // The server's opening of requests.
  write("fuzz_nts_request", "jar-1", client_request(1));
  write("fuzz_nts_request", "jar-4", client_request(4));
  write("fuzz_nts_request", "jar-8", client_request(8));
  {
    Bytes bad = client_request(2);
    bad[48 + 36 + 4 + 10] ^= 0x01;  // inside the cookie, after the 36-byte identifier field
    write("fuzz_nts_request", "bad-cookie", bad);
  }
  write("fuzz_nts_request", "plain-ntp", header_bytes(velk_core::NtpHeader::client_request(1)));

  // The client's check of replies (identifier `reply_unique_id`).
  write("fuzz_nts_reply", "one-cookie", reply(1));
  write("fuzz_nts_reply", "eight-cookies", reply(8));
  {
    velk_core::NtpHeader request = velk_core::NtpHeader::client_request(0xE9A1B2C4DEADBEEFULL);
    const auto id = velk_fuzz::reply_unique_id();
    write("fuzz_nts_reply", "nak", pkt::build_nts_nak(request, id));
  }
  {
    Bytes forged = reply(1);
    forged[20] ^= 0x80;  // a header byte: the authenticator no longer verifies
    write("fuzz_nts_reply", "forged", forged);
  }

  // NTS-KE messages.
  namespace ke = velk_nts::ke;
  write("fuzz_ke_records", "client-request", ke::client_request());
  write("fuzz_ke_records", "server-response", ke::server_response({sealed_cookie(), sealed_cookie()}, 123));
  write("fuzz_ke_records", "server-response-no-port", ke::server_response({sealed_cookie()}, std::nullopt));
  write("fuzz_ke_records", "error-response", ke::error_response(1));
  {
    const std::string name = "time.example";
    std::vector<velk_nts::KeRecord> records = {
        {{0, 0}, ke::kNextProtocol, true},
        {{0, 15}, ke::kAeadAlgorithm, true},
        {{0, 7}, ke::kWarning, false},
        {Bytes(name.begin(), name.end()), ke::kServerNegotiation, true},
        {{0x11, 0x94}, ke::kPortNegotiation, true},
        {Bytes(40, 0x5A), ke::kNewCookie, false},
        {{1, 2, 3}, 0x4321, false},
        {{}, ke::kEndOfMessage, true},
    };
    const Bytes all = ke::serialize_records(records);
    write("fuzz_ke_records", "server-name-warning", all);
    write("fuzz_ke_records", "incomplete", Bytes(all.begin(), all.begin() + 30));
  }

  // Cookies: under the current key, under the previous key, and a forged one.
  write("fuzz_cookie", "current", sealed_cookie());
  {
    const auto snapshot = velk_fuzz::cookie_keys().snapshot();
    velk_nts::CookieKeys old;
    old.current = *snapshot.previous;
    const velk_nts::CookieKeysLock lock(old);
    const auto keys = velk_fuzz::association_keys();
    const auto c = velk_nts::seal_cookie(lock, keys.c2s, keys.s2c);
    write("fuzz_cookie", "previous", Bytes(c.begin(), c.end()));
  }
  {
    Bytes forged = sealed_cookie();
    forged[50] ^= 0x10;
    write("fuzz_cookie", "forged", forged);
  }

  // Update packages under the fuzz target's publisher key.
  write("fuzz_package", "two-files",
        package({{"velkd.exe", "MZ program", ""}, {"lib/a.dll", "library", ""}}, false));
  write("fuzz_package", "array-form", package({{"velkd", "ELF", ""}, {"...", "", ""}}, true));
  write("fuzz_package", "no-files", package({}, false));
  write("fuzz_package", "bad-checksum", package({{"velkd.exe", "MZ", std::string(64, 'A')}}, false));
  write("fuzz_package", "unsafe-name", package({{"a/../b", "x", ""}}, false));
  write("fuzz_package", "extra-byte", package({{"velkd.exe", "MZ", ""}}, false, "!"));
  write("fuzz_package", "not-package", std::string_view("VELKPKG"));
  return 0;
}
