#include "RozuVadi/Format.hpp"

#include <charconv>
#include <cmath>

#include "RozuVadi/Models.hpp"

namespace RozuVadi::Format {

namespace {
// Fixed-point text of `v` with `decimals` places, rounded as printf rounds,
// between `before` and `after`. std::to_chars never consults the C locale: the
// desktop toolkit sets it from the environment, and a decimal comma there must
// not reach our numbers.
std::string fixed(std::string_view before, double v, int decimals, std::string_view after) {
    // A double's fixed form has at most 309 digits before the point.
    char buf[400];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    std::string out(before);
    if (res.ec == std::errc()) out.append(buf, res.ptr);
    out += after;
    return out;
}
}  // namespace

std::string usd(std::optional<double> value) {
    if (!value) return "\u2014";
    double v = *value;
    if (v == 0) return "$0";
    if (v < 0.01) return fixed("$", v, 4, "");
    if (v < 1) return fixed("$", v, 3, "");
    if (v < 1000) return fixed("$", v, 2, "");
    return fixed("$", v, 0, "");
}

std::string tokens(std::int64_t n) {
    double d = static_cast<double>(n);
    if (n >= 1'000'000'000) return fixed("", d / 1e9, 2, "B");
    if (n >= 1'000'000) return fixed("", d / 1e6, 2, "M");
    if (n >= 10'000) return fixed("", d / 1000, 0, "k");
    if (n >= 1'000) return fixed("", d / 1000, 1, "k");
    return std::to_string(n);
}

std::string duration(double seconds) {
    // Callers pass differences of real times; anything else has no duration to show.
    if (!std::isfinite(seconds)) return "\u2014";
    std::int64_t m = clampToInt64(seconds / 60);
    if (m < 60) {
        if (m >= 1) return std::to_string(m) + "m";
        return std::to_string(clampToInt64(seconds)) + "s";
    }
    return std::to_string(m / 60) + "h" + std::to_string(m % 60) + "m";
}

}  // namespace RozuVadi::Format
