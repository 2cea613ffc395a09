#pragma once
// The helper's status-line mode: Claude Code sends the session on standard
// input, we answer with one short line holding what the session has cost.
#include <memory>
#include <string>
#include <string_view>

#include "RozuVadi/Pricing.hpp"

namespace RozuVadi::StatusLine {

// Largest status-line input read; Claude Code's is a few hundred bytes.
inline constexpr std::size_t maxInputBytes = 1 << 20;

// The line to print (without its newline); empty when the input names no
// readable transcript.
std::string render(std::string_view input, const PricingTable& pricing);

}  // namespace RozuVadi::StatusLine
