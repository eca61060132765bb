/*
 * Turns the arguments into either one ready command or an exit status, then runs a ready command.
 * The parser's options are bound to local variables, which CLI11 fills during the parse. The
 * sample count and two of the paths are held as text and converted only after the parse succeeds.
 * dispatch takes the finished command and never sees the parser.
 */
#include "ctl/cli.hpp"

#include <limits>
#include <ostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/config.hpp"
#include "ctl/check_config.hpp"
#include "ctl/gen_cert.hpp"
#include "ctl/query.hpp"
#include "runtime/cli_number.hpp"

namespace velkctl {

ParseOutcome parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                std::ostream& err) {
  CLI::App app{"RiduZUD control tool", std::string(kProgram)};
  app.set_version_flag("-V,--version", fmt::format("{} {}", kProgram, kVersion), "Print version");
  app.set_help_flag("-h,--help", "Print help");
  // Exactly one subcommand must be given, so at most one of the parsed() tests below is true.
  app.require_subcommand(1);

  // query
  Query query;
  // Kept as text so that the strict decimal check judges the characters as typed. The default
  // comes from Query itself, so the help shows 4 without a second copy of the number.
  std::string samples_text = std::to_string(Query{}.samples);
  std::string ca_text;
  CLI::App* q = app.add_subcommand("query", "Query an NTP server and report offset/delay");
  q->add_option("server", query.server,
                "Server host or host:port (default port 123; with --nts, the NTS-KE host, "
                "default port 4460)")
      ->type_name("SERVER")
      ->required();
  q->add_option("-n,--samples", samples_text, "Number of samples to take")
      ->type_name("SAMPLES")
      ->default_str(samples_text)
      ->expected(1)
      ->check(velk_runtime::decimal_check(std::numeric_limits<std::uint32_t>::max(), "u32"));
  CLI::Option* nts_flag =
      q->add_flag("--nts", query.nts, "Use Network Time Security (key exchange + authenticated NTP)");
  // Giving --ca without --nts is a usage error, because dispatch passes the certificate on only
  // for the key exchange.
  CLI::Option* ca_option =
      q->add_option("--ca", ca_text,
                    "Extra trusted CA certificate (PEM) for --nts, e.g. a self-signed LAN server "
                    "certificate")
          ->type_name("CA")
          ->expected(1)
          ->needs(nts_flag);

  // check-config
  CheckConfig check;
  CLI::App* c = app.add_subcommand("check-config", "Validate a configuration file");
  c->add_option("path", check.path)->type_name("PATH")->default_str(check.path);

  // gen-cert
  std::vector<std::string> names;
  std::string out_text = ".";
  CLI::App* g =
      app.add_subcommand("gen-cert", "Generate a self-signed certificate and key for an NTS server");
  // One name or more, with no upper limit; this keeps the rule that GenCert::names is not empty.
  g->add_option("names", names,
                "Names (DNS names or IP addresses) clients will use to reach the server; the first "
                "one is also the certificate's common name")
      ->type_name("NAMES")
      ->required()
      ->expected(1, -1);
  g->add_option("-o,--out", out_text, "Output directory")
      ->type_name("OUT")
      ->default_str(out_text)
      ->expected(1);

  // help [SUBCOMMAND]
  std::string help_target;
  CLI::App* h = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  h->add_option("subcommand", help_target)->type_name("COMMAND");

  // Made before parsing: once a subcommand is chosen, CLI11 shows that subcommand's help.
  const std::string program_help = app.help();
  // Answered before the parse, which would otherwise report only the missing subcommand.
  if (argc <= 1) {
    err << program_help;
    return 2;
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 also throws for help and version, with its success code. Its various error codes all
    // become 2 here.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
      app.exit(e, out, err);
      return 0;
    }
    app.exit(e, out, err);
    return 2;
  }

  if (h->parsed()) {
    if (help_target.empty()) {
      out << program_help;
      return 0;
    }
    for (CLI::App* sub : {q, c, g}) {
      if (sub->get_name() == help_target) {
        out << sub->help(std::string(kProgram), CLI::AppFormatMode::Normal);
        return 0;
      }
    }
    err << fmt::format("error: the subcommand '{}' wasn't recognized\n", help_target);
    return 2;
  }

  if (q->parsed()) {
    // The dereference relies on the check attached to --samples: text that is not a decimal up to
    // 4294967295 has already ended in the catch block.
    query.samples = static_cast<std::uint32_t>(
        *parse_decimal(samples_text, std::numeric_limits<std::uint32_t>::max()));
    // True only when --ca was given; otherwise query.ca stays empty.
    if (*ca_option) query.ca = velk_config::path_from_utf8(ca_text);
    return Cli{std::move(query)};
  }
  if (c->parsed()) return Cli{std::move(check)};
  if (g->parsed()) {
    GenCert gen;
    gen.names = std::move(names);
    gen.out = velk_config::path_from_utf8(out_text);
    return Cli{std::move(gen)};
  }
  err << "error: a subcommand is required but one was not provided\n";
  return 2;
}

std::expected<void, velk_runtime::Error> dispatch(const Cli& cli) {
  if (const auto* q = std::get_if<Query>(&cli.command)) {
    if (q->nts) return query_key_exchange(q->server, q->samples, q->ca);
    return run_query(q->server, q->samples, std::nullopt);
  }
  if (const auto* c = std::get_if<CheckConfig>(&cli.command)) return check_config_command(c->path);
  // The other two alternatives have returned by now, so this get cannot throw.
  const auto& g = std::get<GenCert>(cli.command);
  return gen_cert_command(g.names, g.out);
}

}  // namespace velkctl
