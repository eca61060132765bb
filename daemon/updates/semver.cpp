/*
 * Turns version text into a SemVer and ranks two of them. Parsing cuts the text at its first plus,
 * then at its first dash, then at two dots, and gives each piece to strict readers that answer
 * nullopt instead of repairing it. Ranking runs from the major number down to the build metadata
 * and stops at the first difference. is_newer joins the two and treats an unreadable version on
 * either side as not newer.
 */
#include "daemon/updates/semver.hpp"

#include <algorithm>
#include <charconv>

namespace velkd::update {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> number(std::string_view s) {
  // The digit test also refuses an empty piece and a sign. "0" passes but "01" doesn't, so each
  // number has one spelling.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // Overflow is reported through ec: 18446744073709551615 is read, 18446744073709551616 is
  // refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier fails here, which covers "a..b", a trailing dot, and nothing at all
    // after the dash or plus.
    if (!identifier_chars(id)) return std::nullopt;
    // "01" is refused in a pre-release but kept in build metadata; "01a" isn't all digits and
    // passes in both.
    if (pre && all_digits(id) && id.size() > 1 && id.front() == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Compares instead of subtracting, because a difference of unsigned values would wrap.
int cmp(auto a, auto b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Numeric identifiers compared by value, without overflow: a longer digit run (leading zeros
// stripped) is the larger number.
int compare_numeric(std::string_view a, std::string_view b) {
  // "007" against "10" becomes "7" against "10", and the shorter run ranks below. Zeros alone
  // strip to an empty run, which ranks lowest.
  const auto strip = [](std::string_view s) {
    const auto nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  if (sa.size() != sb.size()) return cmp(sa.size(), sb.size());
  // For runs of equal length, byte order is also numeric order.
  return cmp(sa.compare(sb), 0);
}

// Dot-separated identifiers in order: numeric ones by value and below alphanumeric ones, those
// by their bytes; the longer list wins when one is a prefix of the other. For build metadata,
// numbers of equal value with different leading zeros are told apart by their length, so the
// order is total.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b,
                        bool length_breaks_numeric_ties) {
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    const bool na = all_digits(a[i]);
    const bool nb = all_digits(b[i]);
    int c = 0;
    if (na && nb) {
      c = compare_numeric(a[i], b[i]);
      if (c == 0 && length_breaks_numeric_ties) c = cmp(a[i].size(), b[i].size());
    } else if (na != nb) {
      c = na ? -1 : 1;
    } else {
      c = cmp(a[i].compare(b[i]), 0);
    }
    if (c != 0) return c;
  }
  return cmp(a.size(), b.size());
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) return cmp(a.empty(), b.empty());  // none ranks above some
  return compare_identifiers(a, b, false);
}

int compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // Missing metadata needs no special case: an empty list is a prefix of every other and ranks
  // below it.
  return compare_identifiers(a, b, true);
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // Optional, so that "1.0.0-" with its empty pre-release is told from "1.0.0" and refused.
  std::optional<std::string_view> pre;
  std::optional<std::string_view> build;
  // The plus is cut first because build metadata may contain dashes: "1.0.0+a-b" has the build
  // "a-b" and no pre-release.
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  const auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto ma = number(core.substr(0, d1));
  const auto mi = number(core.substr(d1 + 1, d2 - d1 - 1));
  const auto pa = number(core.substr(d2 + 1));
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (pre) {
    auto ids = identifiers(*pre, true);
    if (!ids) return std::nullopt;
    v.pre = std::move(*ids);
  }
  if (build) {
    auto ids = identifiers(*build, false);
    if (!ids) return std::nullopt;
    v.build = std::move(*ids);
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (int c = compare_pre(a.pre, b.pre)) return c;
  return compare_build(a.build, b.build);
}

std::optional<SemVer> parse_manifest_version(std::string_view a) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = a.find_first_not_of(kSpace);
  a = first == std::string_view::npos ? std::string_view{} : a.substr(first);
  // For blank text find_last_not_of gives npos, and npos + 1 wraps to 0, leaving an empty text
  // that parse_semver refuses. White space goes before the "v"s, so "v 1.0.0" keeps its inner
  // space and is refused too.
  a = a.substr(0, a.find_last_not_of(kSpace) + 1);
  while (a.starts_with('v')) a.remove_prefix(1);
  return parse_semver(a);
}

}  // namespace velkd::update

#include "daemon/updates/check.hpp"

namespace velkd::updates {

bool is_newer(std::string_view a, std::string_view b) {
  const auto va = update::parse_manifest_version(a);
  const auto vb = update::parse_semver(b);
  return va && vb && update::compare(*va, *vb) > 0;
}

}  // namespace velkd::updates
