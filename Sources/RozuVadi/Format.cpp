#include "RozuVadi/Format.hpp"

#include <cmath>
#include <cstdio>

#include "RozuVadi/Models.hpp"

namespace RozuVadi::Format {

namespace {
// printf formatting is locale-independent here: the program never calls
// setlocale for numbers, so "." is always the decimal mark.
std::string printf1(const char* fmt, double v) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, v);
    if (n < 0) return {};
    return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}
}  // namespace

std::string usd(std::optional<double> value) {
    if (!value) return "\u2014";
    double v = *value;
    if (v == 0) return "$0";
    if (v < 0.01) return printf1("$%.4f", v);
    if (v < 1) return printf1("$%.3f", v);
    if (v < 1000) return printf1("$%.2f", v);
    return printf1("$%.0f", v);
}

std::string tokens(std::int64_t n) {
    double d = static_cast<double>(n);
    if (n >= 1'000'000'000) return printf1("%.2fB", d / 1e9);
    if (n >= 1'000'000) return printf1("%.2fM", d / 1e6);
    if (n >= 10'000) return printf1("%.0fk", d / 1000);
    if (n >= 1'000) return printf1("%.1fk", d / 1000);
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
