/*
 * Checks the command line at three levels: the whole program for calls that end in the parser,
 * parse_command_line called in-process for the values it stores, and the host and port helpers on
 * their own. Help and version text goes to stdout with status 0; a usage error goes to stderr with
 * status 2. The in-process tests unpack the returned variant down to the command's own struct.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "config/address.hpp"
#include "ctl/cli.hpp"
#include "ctl/query.hpp"
#include "ctl/tests/harness.hpp"

namespace velkctl::testing {
namespace {

// Command lines that end in the parser: status and a piece of the expected stream.
TEST(CtlCommandLine, ParserOutcomes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_has;  // empty: stdout must be empty
    std::string err_has;  // empty: stderr must be empty
  };
  // The sample count is an unsigned 32-bit decimal number: 4294967296 is 2^32, one more than fits,
  // while "0x10" and "1.5" fail on a character that is not a digit. A repeated -n is an error; the
  // last one does not win.
  const Case cases[] = {
      {{}, 2, "", "Usage: velkctl"},
      {{"--version"}, 0, "velkctl 0.1.0\n", ""},
      {{"-V"}, 0, "velkctl 0.1.0\n", ""},
      {{"--help"}, 0, "RiduZUD control tool", ""},
      {{"-h"}, 0, "gen-cert", ""},
      {{"help"}, 0, "check-config", ""},
      {{"help", "query"}, 0, "--samples", ""},
      {{"help", "gen-cert"}, 0, "Output directory", ""},
      {{"query", "--help"}, 0, "Number of samples to take", ""},
      {{"help", "nope"}, 2, "", "the subcommand 'nope' wasn't recognized"},
      {{"query", "192.0.2.1", "--version"}, 2, "", "--version"},
      {{"query"}, 2, "", "server"},
      {{"query", "192.0.2.1", "--ca", "ca.pem"}, 2, "", "--ca requires --nts"},
      {{"query", "-n", "0x10", "192.0.2.1"}, 2, "", "invalid digit found in string"},
      {{"query", "-n", "-1", "192.0.2.1"}, 2, "", ""},
      {{"query", "-n", "1.5", "192.0.2.1"}, 2, "", "invalid digit found in string"},
      {{"query", "-n", "", "192.0.2.1"}, 2, "", ""},
      {{"query", "-n", "4294967296", "192.0.2.1"}, 2, "", "number too large to fit in target type"},
      {{"query", "-n", "1", "-n", "2", "192.0.2.1"}, 2, "", ""},
      {{"query", "--bogus", "192.0.2.1"}, 2, "", "--bogus"},
      {{"gen-cert"}, 2, "", "names"},
      {{"gen-cert", "a", "-o"}, 2, "", ""},
      {{"bogus"}, 2, "", ""},
  };
  for (const Case& c : cases) {
    // Brackets keep an empty argument visible in a failure message, as " []".
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    const Outcome r = run_velkctl(c.args);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << shown << "\n" << r.out;
    }
    // Whether stderr may hold text follows from the status, not from err_has. A case with status 2
    // and an empty err_has therefore requires some message but leaves its wording open.
    if (c.status == 0) {
      EXPECT_EQ(r.err, "") << shown;
    } else {
      EXPECT_FALSE(r.err.empty()) << shown;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << shown << "\n" << r.err;
    }
  }
}

TEST(CtlCommandLine, ParsedArguments) {
  std::ostringstream out, err;
  // Puts the program name in front, where argv[0] is expected. The vector is taken by value, and
  // its pointers refer to string literals, which outlive the call.
  const auto parse = [&](std::vector<const char*> args) {
    args.insert(args.begin(), "velkctl");
    return parse_command_line(static_cast<int>(args.size()), args.data(), out, err);
  };
  {
    auto r = parse({"query", "192.0.2.1"});
    // std::get throws when the variant holds another alternative, so a wrong parse result fails
    // the test here. The result needs a name of its own because q refers into it.
    const auto& q = std::get<Query>(std::get<Cli>(r).command);
    EXPECT_EQ(q.server, "192.0.2.1");
    EXPECT_EQ(q.samples, 4u);
    EXPECT_FALSE(q.nts);
    EXPECT_FALSE(q.ca);
  }
  {
    auto r = parse({"query", "-n", "010", "--nts", "--ca", "ca.pem", "h:1"});
    const auto& q = std::get<Query>(std::get<Cli>(r).command);
    EXPECT_EQ(q.samples, 10u);  // leading zeros are decimal
    EXPECT_TRUE(q.nts);
    EXPECT_EQ(q.ca, std::filesystem::path("ca.pem"));
    // The largest accepted count, 2^32 - 1.
    auto m = parse({"query", "--samples", "4294967295", "x"});
    EXPECT_EQ(std::get<Query>(std::get<Cli>(m).command).samples, 4294967295u);
    // Zero gets through the parser; it is not refused as a usage error.
    auto z = parse({"query", "-n", "0", "x"});
    EXPECT_EQ(std::get<Query>(std::get<Cli>(z).command).samples, 0u);
  }
  {
    auto r = parse({"check-config"});
    EXPECT_EQ(std::get<CheckConfig>(std::get<Cli>(r).command).path, "riduzud.toml");
  }
  {
    auto r = parse({"gen-cert", "a", "b", "c", "-o", "certs"});
    const auto& g = std::get<GenCert>(std::get<Cli>(r).command);
    EXPECT_EQ(g.names, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(g.out, std::filesystem::path("certs"));
    auto d = parse({"gen-cert", "x"});
    EXPECT_EQ(std::get<GenCert>(std::get<Cli>(d).command).out, std::filesystem::path("."));
  }
}

TEST(CtlKeyExchangeTarget, HostAndPort) {
  using P = std::pair<std::string, std::uint16_t>;
  // The default port has to be added before the split: "2001:db8::1" alone, cut at its last ':',
  // would give the host "2001:db8:" and port 1.
  EXPECT_EQ(split_host_port(velk_config::with_default_port("2001:db8::1", 4460)),
            (P{"2001:db8::1", 4460}));
  // A port already in the text wins over the default.
  EXPECT_EQ(split_host_port(velk_config::with_default_port("[2001:db8::1]:4470", 4460)),
            (P{"2001:db8::1", 4470}));
  EXPECT_EQ(split_host_port("[[2001:db8::1]]:4470"), (P{"2001:db8::1", 4470}));
  // The number reader accepts a leading plus sign.
  EXPECT_EQ(split_host_port("time.example:+12"), (P{"time.example", 12}));
  EXPECT_EQ(split_host_port("time.example").error(), "invalid address");
  // The ':' is there but nothing follows it, so the error comes from the number reader and not
  // from the split.
  EXPECT_EQ(split_host_port("a:").error(), "cannot parse integer from empty string");
  EXPECT_EQ(split_host_port("a:x1").error(), "invalid digit found in string");
  // One more than the largest 16-bit port, 65535.
  EXPECT_EQ(split_host_port("a:65536").error(), "number too large to fit in target type");
  EXPECT_TRUE(host_needs_brackets("2001:db8::5"));
  EXPECT_FALSE(host_needs_brackets("192.0.2.5"));
  EXPECT_FALSE(host_needs_brackets("time.example"));
}

}  // namespace
}  // namespace velkctl::testing
