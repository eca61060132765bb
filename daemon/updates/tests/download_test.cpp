/*
 * Covers the download client from its pure steps up to whole transfers. The first tests feed URLs,
 * raw answers, chunked bodies and redirect references straight to the parsing functions, with no
 * network. The `HttpGet` tests then run `http_get` through `get` against a `TestServer` and check
 * both the result and the requests that the server recorded. Errors are compared by their text, so
 * a change of wording in the client shows up here.
 */
#include "daemon/updates/download.hpp"

#include <gtest/gtest.h>

#include "daemon/updates/tests/http_server.hpp"
#include "runtime/tests/async_fixture.hpp"

namespace velkd::updates {
namespace {

using testing::TestServer;
using testing::test_trust;
using Get = std::expected<std::string, std::string>;

// Fetches `url` on an event loop of its own and blocks until the result is there. The default
// limit is 1 MiB, and the default trust set holds the test server's certificate. Passing nullptr
// falls back to the platform roots.
Get get(const std::string& url, std::size_t limit = 1 << 20,
        std::shared_ptr<const std::vector<std::vector<std::uint8_t>>> trust = test_trust()) {
  boost::asio::io_context ctx;
  return velk_runtime::testing::run(ctx, http_get(url, limit, std::move(trust)));
}

// The Content-Length of 1 is wrong for the longer bodies used here. A client that obeyed it would
// cut "hello" down to "h", so these answers also prove that the body runs to the end of the
// connection. `extra` must bring its own line ending.
std::string ok(const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + extra + "\r\n" + body;
}

TEST(ParseTarget, Table) {
  struct Case {
    const char* url;
    bool tls;
    const char* authority;
    const char* path;
    const char* host;
    std::uint16_t port;
  };
  // The authority keeps what the URL says, brackets and port sign included, while the host loses
  // the brackets: "[::1]:81" gives host "::1" and port 81. A missing path becomes "/", a missing
  // port 80 or 443 by scheme, and a fragment stays part of the path. Port 0 parses too.
  for (const Case& c : std::initializer_list<Case>{
           {"http://example.com", false, "example.com", "/", "example.com", 80},
           {"https://example.com/a/b?q=1#f", true, "example.com", "/a/b?q=1#f", "example.com", 443},
           {"http://h:+8080/x", false, "h:+8080", "/x", "h", 8080},
           {"http://[::1]:81/", false, "[::1]:81", "/", "::1", 81},
           {"https://[::1]/", true, "[::1]", "/", "::1", 443},
           {"http://h:0", false, "h:0", "/", "h", 0},
       }) {
    auto t = parse_target(c.url);
    ASSERT_TRUE(t) << c.url << " " << t.error();
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
  for (const char* url : {"ftp://h/", "HTTP://h/", "http:/h/", "https:h"}) {
    EXPECT_EQ(parse_target(url).error(), "unsupported URL scheme") << url;
  }
  // One leading plus is allowed, but digits must follow and nothing else may. 65536 is one more
  // than a 16-bit port can hold.
  for (const char* url : {"http://h:/", "http://h:+/", "http://h:-1/", "http://h:65536/", "http://h:++1/",
                          "http://h: 1/", "http://h:1a/"}) {
    EXPECT_EQ(parse_target(url).error(), "bad port in URL") << url;
  }
  // The Host header is the authority as written, so a port given in the URL is sent along.
  EXPECT_EQ(request_text(*parse_target("http://h:8080/p?q=1")),
            "GET /p?q=1 HTTP/1.1\r\nHost: h:8080\r\nUser-Agent: RiduZUD/0.1.0\r\nAccept: */*\r\n"
            "Connection: close\r\n\r\n");
}

TEST(ParseResponse, HeadAndBody) {
  // A status line without a reason phrase is accepted, names and values are trimmed, and a line
  // without a colon is dropped. Only the first blank line ends the head, so the later one stays in
  // the body.
  auto r = parse_response("HTTP/1.1 200\r\n X-A :  1 \r\nno colon line\r\nx-a: 2\r\n\r\nbody\r\n\r\nrest");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers, (std::vector<HttpHeader>{{"X-A", "1"}, {"x-a", "2"}}));
  // The lookup ignores case and returns the first match: "X-A" and "x-a" are both stored, and the
  // earlier value "1" wins.
  EXPECT_EQ(find_header(r->headers, "x-A"), "1");
  EXPECT_EQ(find_header(r->headers, "missing"), std::nullopt);
  EXPECT_EQ(r->body, "body\r\n\r\nrest");
  // The status is the second word of the line, however many spaces come before it. The first word
  // isn't checked, and one plus sign is allowed.
  EXPECT_EQ(parse_response("anything  +404   Not Found\r\n\r\n")->status, 404);

  // The head must end in a blank line. A complete status line with a single line break isn't
  // enough.
  for (const char* raw : {"", "abc", "HTTP/1.1 200 OK\r\n"}) {
    EXPECT_EQ(parse_response(raw).error(), "malformed HTTP response") << raw;
  }
  // The byte 0xFF never occurs in valid UTF-8, and one in a header fails the whole answer.
  EXPECT_EQ(parse_response("HTTP/1.1 200\r\nX: \xFF\r\n\r\n").error(), "malformed HTTP headers");
  // The refused statuses are a missing one, one with a letter inside, one beyond 16 bits, a
  // doubled sign and a negative one.
  for (const char* raw : {"HTTP/1.1\r\n\r\n", "HTTP/1.1 2x0\r\n\r\n", "HTTP/1.1 70000\r\n\r\n",
                          "HTTP/1.1 ++200\r\n\r\n", "HTTP/1.1 -1\r\n\r\n"}) {
    EXPECT_EQ(parse_response(raw).error(), "malformed HTTP status line") << raw;
  }
  // Chunked by any case among other codings; Content-Length is never consulted.
  r = parse_response("HTTP/1.1 200\r\nTransfer-Encoding: gzip, CHUNKED\r\nContent-Length: 99\r\n\r\n"
                     "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nTrailer: x\r\n\r\n");
  // The chunk extension ";ext=1" is cut off before the size is read, so 4 and 5 bytes join to
  // "Wikipedia". The trailer after the zero chunk doesn't reach the body.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->body, "Wikipedia");
  EXPECT_EQ(parse_response("HTTP/1.1 200\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n").error(), "bad chunk size");
}

TEST(DecodeChunked, Table) {
  struct Case {
    std::string body;
    std::expected<std::string, std::string> result;
  };
  const auto err = [](const char* e) { return std::expected<std::string, std::string>(std::unexpected(e)); };
  // Sizes are hexadecimal, may have spaces around them and may carry one plus sign, so " A " means
  // ten bytes. In "+3\r\nabcXY0\r\n" three bytes are taken, "XY" is skipped and "0" ends the body.
  // Without a zero chunk the encoding is bad even when the data is complete. Sixteen f digits
  // still fit in 64 bits, so that size parses and must then fail as truncated without wrapping
  // round; seventeen digits no longer fit.
  for (const Case& c : std::vector<Case>{
           {"0\r\n", ""},
           {"+3\r\nabcXY0\r\n", "abc"},  // the two bytes after the data are not checked
           {" A \r\n0123456789\r\n0\r\n", "0123456789"},
           {"3\r\nabc\r\n", err("bad chunked encoding")},
           {"", err("bad chunked encoding")},
           {"3", err("bad chunked encoding")},
           {"5\r\nabc\r\n", err("truncated chunk")},
           {"ffffffffffffffff\r\nab", err("truncated chunk")},
           {"10000000000000000\r\n", err("bad chunk size")},
           {"\r\n", err("bad chunk size")},
           {"+\r\n", err("bad chunk size")},
           {"-1\r\n", err("bad chunk size")},
           {"0x1\r\n", err("bad chunk size")},
           {"\xFF\r\n", err("bad chunk size")},
       }) {
    EXPECT_EQ(decode_chunked(c.body), c.result) << c.body;
  }
}

TEST(SplitHeaderLine, Trims) {
  // The split is at the first colon, so the value may contain more of them. The bytes C2 A0 are a
  // no-break space in UTF-8, which is trimmed like other white space.
  EXPECT_EQ(split_header_line("  Name\t: a:b \xC2\xA0"), (std::pair<std::string, std::string>{"Name", "a:b"}));
  EXPECT_EQ(split_header_line("no colon"), std::nullopt);
}

TEST(RedirectUrl, ResolvesReferencesAsRfc3986Says) {
  // These cases use bases with ports, an empty path and a query. "/c?d" keeps scheme and
  // authority, "//o:9/p" keeps only the scheme, and "x" against a base without a path gains the
  // missing slash. The base's own query goes away with its last segment, so "/dir/rel?q=1" and
  // "m3" give "/dir/m3".
  EXPECT_EQ(redirect_url("https://h:1/a/b", "/c?d"), "https://h:1/c?d");
  EXPECT_EQ(redirect_url("http://h", "x"), "http://h/x");
  EXPECT_EQ(redirect_url("http://h/a", "https://o/p"), "https://o/p");
  EXPECT_EQ(redirect_url("http://h:8/dir/rel?q=1", "m3"), "http://h:8/dir/m3");
  EXPECT_EQ(redirect_url("https://[::1]:8/a", "//o:9/p"), "https://o:9/p");
  // The examples of RFC 3986 section 5.4 (the base is http://a/b/c/d;p?q).
  const std::pair<std::string_view, std::string_view> examples[] = {
      {"g:h", "g:h"},           {"g", "http://a/b/c/g"},       {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},          {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"", "http://a/b/c/d;p?q"},  {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},   {"..", "http://a/b/"},         {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},  {"../..", "http://a/"},        {"../../", "http://a/"},
      {"../../g", "http://a/g"}, {"../../../g", "http://a/g"},  {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},    {"/../g", "http://a/g"},       {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},   {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
  };
  // For "../g" the base path is cut after its last slash to "/b/c/", and the joined "/b/c/../g"
  // shrinks to "/b/g". Surplus ".." steps stop at the root, and dots inside a query or fragment
  // stay untouched. "http:g" has a scheme, so it counts as absolute and comes back unchanged.
  for (const auto& [ref, want] : examples) {
    EXPECT_EQ(redirect_url("http://a/b/c/d;p?q", ref), want) << ref;
  }
}

TEST(HttpGet, PlainAnswersAndRequest) {
  TestServer server({ok("hello")});
  EXPECT_EQ(get(server.url("/m.json?x=1")), Get("hello"));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0], "GET /m.json?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                      "\r\nUser-Agent: RiduZUD/0.1.0\r\nAccept: */*\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, Redirects) {
  // `second` has to exist first, because its port is written into an answer of `first`.
  TestServer second({ok("final")});
  TestServer first({"HTTP/1.1 301 Moved\r\nLocation: " + second.url("/p") + "\r\n\r\n",
                    "HTTP/1.1 302 Found\r\nLOCATION: /again\r\nlocation: /ignored\r\n\r\n", ok("x")});
  EXPECT_EQ(get(first.url("/a")), Get("final"));
  EXPECT_EQ(get(first.url("/b")), Get("x"));
  // The three requests are /a, /b and /again. The first goes on to the other server; the second is
  // redirected back here, where the earlier of the two Location headers wins.
  ASSERT_EQ(first.requests().size(), 3u);
  EXPECT_TRUE(first.requests()[2].starts_with("GET /again HTTP/1.1\r\n"));

  const std::string loop = "HTTP/1.1 307 Again\r\nLocation: /next\r\n\r\n";
  // The first request and three followed redirects make four requests. The fourth redirect is the
  // error, so the fifth answer is never asked for.
  TestServer looping({loop, loop, loop, loop, ok("never")});
  EXPECT_EQ(get(looping.url()), Get(std::unexpected("too many redirects")));
  EXPECT_EQ(looping.requests().size(), 4u);

  // A relative reference is resolved against the URL it came from.
  TestServer relative({"HTTP/1.1 302 Found\r\nLocation: m3\r\n\r\n", ok("m3 here")});
  EXPECT_EQ(get(relative.url("/dir/rel")), Get("m3 here"));
  ASSERT_EQ(relative.requests().size(), 2u);
  EXPECT_TRUE(relative.requests()[1].starts_with("GET /dir/m3 HTTP/1.1\r\n"));

  TestServer bare({"HTTP/1.1 302 Found\r\n\r\n"});
  EXPECT_EQ(get(bare.url()), Get(std::unexpected("redirect without a location")));
}

TEST(HttpGet, StatusesAndLimits) {
  // 204 is an error as well, although HTTP counts it as a success.
  for (int status : {204, 404, 500}) {
    TestServer server({"HTTP/1.1 " + std::to_string(status) + " X\r\n\r\n"});
    EXPECT_EQ(get(server.url()), Get(std::unexpected("update server answered HTTP " + std::to_string(status))));
  }
  // The cap counts the raw answer: limit + 65536 bytes pass, one more does not.
  const std::size_t limit = 1000;
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n";
  // The head is 19 bytes, so with a limit of 1000 the body is 1000 + 65536 - 19 = 66517 bytes. It
  // is returned whole although it is longer than `limit`, because head and body share one
  // allowance.
  const std::string exact = head + std::string(limit + kHeadRoom - head.size(), 'b');
  TestServer server({exact, exact + "b"});
  EXPECT_EQ(get(server.url(), limit)->size(), exact.size() - head.size());
  EXPECT_EQ(get(server.url(), limit), Get(std::unexpected("the download is too large")));

  // The server closes without sending a byte, which is reported as a malformed answer and not as
  // an empty body.
  TestServer empty({""});
  EXPECT_EQ(get(empty.url()), Get(std::unexpected("malformed HTTP response")));
}

TEST(HttpGet, ConnectionErrors) {
  std::uint16_t port;
  {
    // The server is there only to obtain a free port. It is gone at the end of the block, so the
    // connection below finds nobody listening.
    TestServer closed({});
    port = closed.port();
  }
  const Get r = get("http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("connecting to 127.0.0.1: ")) << r.error();
  // The number of the system error differs between platforms, so only its presence is checked.
  EXPECT_NE(r.error().find("(os error "), std::string::npos) << r.error();
  EXPECT_EQ(get("ftp://127.0.0.1/"), Get(std::unexpected("unsupported URL scheme")));
}

TEST(HttpGet, Tls) {
  TestServer server({ok("secret"), ok("no notify"), ""}, true, TestServer::Close::Notify);
  EXPECT_EQ(get(server.url("/p")), Get("secret"));
  // The recorded ALPN offer is in wire form: a length byte of 8, then the eight letters of
  // "http/1.1". It is the client's only entry.
  EXPECT_EQ(server.alpn(), std::string("\x08http/1.1"));
  EXPECT_EQ(server.server_name(), "");  // no SNI for an address

  // Here the connection ends without a TLS close_notify. An answer that has arrived is still
  // accepted, but when nothing came the missing notice becomes the error.
  TestServer abrupt({ok("complete"), ""}, true, TestServer::Close::Abrupt);
  EXPECT_EQ(get(abrupt.url()), Get("complete"));
  const Get nothing = get(abrupt.url());
  EXPECT_EQ(nothing, Get(std::unexpected("peer closed connection without sending TLS close_notify")));

  // By name: SNI carries it and the certificate must match it.
  TestServer named({ok("by name")}, true);
  EXPECT_EQ(get("https://localhost:" + std::to_string(named.port()) + "/"), Get("by name"));
  EXPECT_EQ(named.server_name(), "localhost");
}

TEST(HttpGet, TlsRefusals) {
  // The platform roots do not hold the throwaway certificate.
  TestServer server({ok("x")}, true);
  const Get r = get(server.url(), 1000, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("TLS with 127.0.0.1: ")) << r.error();
  EXPECT_NE(r.error().find("certificate verify failed"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace velkd::updates
