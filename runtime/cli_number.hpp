#pragma once
// A CLI11 check for the strict decimal numbers of `parse_decimal`: CLI11's own conversion reads
// "010" as octal, "0x10" as hexadecimal and wraps "-1" into a huge unsigned, so numbers stay
// text for the parser and are checked (and later read) by `parse_decimal`. Include it only in
// the one translation unit of a program that uses CLI11.

#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "runtime/decimal.hpp"

namespace velk_runtime {

inline CLI::Validator decimal_check(std::uint64_t max, std::string type_name) {
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        auto r = parse_decimal(text, max);
        if (r) return {};
        return fmt::format("invalid value '{}': {}", text, r.error());
      },
      "", std::move(type_name));
}

}  // namespace velk_runtime
