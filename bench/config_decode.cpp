// Configuration decoding time for long lists: a `[server]` section whose `listen` or `allow`
// array holds N entries, written on one line or one entry per line, decoded and checked by
// Config::from_str as velkd and velkctl check-config do. Prints one line of figures per case; it
// never judges them.
//
//   config_decode [--entries N,N,...] [--repeat R]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "config_decode: %s\n", why);
  std::exit(2);
}

std::string entry(std::string_view key, std::size_t i) {
  if (key == "listen") return fmt::format("\"127.{}.{}.1:123\"", i / 250 % 250, i % 250);
  return fmt::format("\"10.{}.{}.0/24\"", i / 250 % 250, i % 250);
}

std::string document(std::string_view key, std::size_t n, bool one_line) {
  std::string text = "mode = \"serve-only\"\n\n[local_clock]\nenabled = true\n\n[server]\n";
  if (key != "listen") text += "listen = [\"127.0.0.1:123\"]\n";
  text += fmt::format("{} = [", key);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) text += one_line ? ", " : ",\n  ";
    text += entry(key, i);
  }
  text += "]\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts{5000, 20000, 40000};
  int repeat = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) usage("every option takes a value");
    const std::string value = argv[++i];
    if (arg == "--entries") {
      counts.clear();
      for (std::size_t at = 0; at <= value.size();) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        counts.push_back(std::strtoull(value.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else if (arg == "--repeat") {
      repeat = std::max(1, std::atoi(value.c_str()));
    } else {
      usage("unknown option");
    }
  }

  for (const char* key : {"listen", "allow"}) {
    for (const bool one_line : {true, false}) {
      for (const std::size_t n : counts) {
        const std::string text = document(key, n, one_line);
        double best = 1e9;
        bool ok = true;
        for (int r = 0; r < repeat; ++r) {
          const auto start = Clock::now();
          const auto config = velk_config::Config::from_str(text);
          const double s = std::chrono::duration<double>(Clock::now() - start).count();
          best = std::min(best, s);
          ok = ok && config.has_value();
        }
        fmt::print("key={} layout={} entries={} bytes={} ok={} seconds={:.4f}\n", key,
                   one_line ? "one-line" : "multi-line", n, text.size(), ok ? 1 : 0, best);
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
