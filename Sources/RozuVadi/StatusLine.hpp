#pragma once
// The helper's status-line mode: Claude Code sends the session on standard
// input, we answer with one short line holding what the session has cost.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "RozuVadi/Pricing.hpp"

namespace RozuVadi::StatusLine {

// Largest status-line input read; Claude Code's is a few hundred bytes.
inline constexpr std::size_t maxInputBytes = 1 << 20;

// Where the other transcripts are looked for, and the file that keeps their
// request ids between calls (none: read them whole at every call).
struct Context {
    std::vector<std::filesystem::path> roots;  // Claude Code's "projects" folders
    std::optional<std::filesystem::path> cacheFile;
    // Claude Code's roots of the environment, the cache in our caches folder.
    static Context standard();
};

// The line to print (without its newline); empty when the input names no
// readable transcript. The session counts as its Sessions row counts it: a
// request that another transcript of the agent held first is not its own.
std::string render(std::string_view input, const PricingTable& pricing);
std::string render(std::string_view input, const PricingTable& pricing, const Context& context);

}  // namespace RozuVadi::StatusLine
