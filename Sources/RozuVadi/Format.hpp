#pragma once
// Program-wide formatting of money, token counts and durations; independent of locale.
#include <cstdint>
#include <optional>
#include <string>

namespace RozuVadi::Format {

std::string usd(std::optional<double> value);
std::string tokens(std::int64_t n);
std::string duration(double seconds);

}  // namespace RozuVadi::Format
