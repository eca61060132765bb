// velkctl: query a time server, check a configuration file, make an NTS server certificate.
//
// The program installs no log subscriber, so log events of the libraries it uses are dropped.

#include <cstdio>
#include <iostream>

#include "ctl/cli.hpp"

int main(int argc, char** argv) {
  velkctl::ParseOutcome parsed = velkctl::parse_command_line(argc, argv, std::cout, std::cerr);
  if (const int* status = std::get_if<int>(&parsed)) return *status;

  auto result = velkctl::dispatch(std::get<velkctl::Cli>(parsed));
  std::fflush(stdout);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
