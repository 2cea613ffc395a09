// The three number formats on arbitrary values: the input's bytes read as a
// double and an integer, and its text read as a decimal number.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzSupport.hpp"
#include "RozuVadi/Format.hpp"

namespace RozuVadiFuzz {

using namespace RozuVadi;

namespace {

void formatAll(double value, std::int64_t count) {
    const std::string usd = Format::usd(value);
    check(usd.starts_with("$"), "an amount starts with the dollar sign");
    check(usd.size() < 400, "an amount stays short");
    if (std::isfinite(value) && value < 0.01 && value != 0) check(usd.size() >= 6, "small amounts keep four places");

    const std::string tokens = Format::tokens(count);
    check(!tokens.empty() && tokens.size() < 32, "a token count is short text");

    const std::string duration = Format::duration(value);
    check(!duration.empty() && duration.size() < 48, "a duration is short text");
    if (std::isfinite(value))
        check(duration.back() == 's' || duration.back() == 'm', "a finite duration ends in s or m");
}

}  // namespace

int formats(const std::uint8_t* data, std::size_t size) {
    check(Format::usd(std::nullopt) == "\u2014", "no amount is a dash");

    double raw = 0;
    std::int64_t count = 0;
    std::memcpy(&raw, data, std::min(size, sizeof raw));
    std::memcpy(&count, data, std::min(size, sizeof count));
    formatAll(raw, count);

    // The text as numbers, the form in which most values are seen.
    const std::string text(bytesOf(data, size));
    const double parsed = std::strtod(text.c_str(), nullptr);
    const long long whole = std::strtoll(text.c_str(), nullptr, 10);
    formatAll(parsed, whole);
    return 0;
}

}  // namespace RozuVadiFuzz
