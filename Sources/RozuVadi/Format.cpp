#include "RozuVadi/Format.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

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
    const double v = *value;
    if (v == 0) return "$0";
    // A sum of prices carries binary noise (0.1425 summed one way is
    // 0.14249999…, another way 0.14250000…1), so the same amount would round
    // two ways on two surfaces. Taken to whole billionths first, it is the exact
    // decimal amount, then rounded once, half away from zero.
    constexpr double nanosPerDollar = 1e9;
    const double scaled = std::round(v * nanosPerDollar);
    if (!std::isfinite(scaled) || std::fabs(scaled) >= 9e18) {
        // Beyond what whole billionths hold: no amount of this size has noise
        // at the places shown.
        if (v < 1000) return fixed("$", v, v < 0.01 ? 4 : v < 1 ? 3 : 2, "");
        return fixed("$", v, 0, "");
    }
    const std::int64_t nanos = static_cast<std::int64_t>(scaled);
    if (nanos == 0) return fixed("$", v, 4, "");  // not zero, only too small to show
    const int decimals = nanos < 10'000'000 ? 4 : nanos < 1'000'000'000 ? 3 : nanos < 1'000'000'000'000 ? 2 : 0;
    std::int64_t unit = 1;
    for (int i = decimals; i < 9; ++i) unit *= 10;
    const std::uint64_t magnitude = nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
    const std::uint64_t u = static_cast<std::uint64_t>(unit);
    const std::uint64_t rounded = (magnitude + u / 2) / u;  // in units of the last place shown
    std::string digits = std::to_string(rounded);
    if (decimals > 0) {
        if (digits.size() <= static_cast<std::size_t>(decimals))
            digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    }
    return std::string(nanos < 0 ? "$-" : "$") + digits;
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
