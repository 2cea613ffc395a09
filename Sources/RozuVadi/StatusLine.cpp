#include "RozuVadi/StatusLine.hpp"

#include <filesystem>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Format.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/UsageReport.hpp"

namespace RozuVadi::StatusLine {

namespace {

// One line, whatever the text holds.
std::string oneLine(std::string_view s) {
    std::string out;
    for (char c : s) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return out;
}

}  // namespace

std::string render(std::string_view input, const PricingTable& pricing) {
    if (input.size() > maxInputBytes) return {};
    auto obj = JSONL::parseObject(input);
    if (!obj) return {};
    auto transcript = jsonStr(*obj, "transcript_path");
    if (!transcript || transcript->empty()) return {};
    std::filesystem::path file(*transcript);
    // Only a transcript is ever read: a JSON-lines file given by absolute path.
    if (!file.is_absolute() || file.extension() != ".jsonl") return {};
    std::string modelName;
    if (auto model = jsonDict(*obj, "model")) {
        if (auto name = jsonStr(*model, "display_name")) modelName = std::string(*name);
        else if (auto id = jsonStr(*model, "id")) modelName = Estimator::displayName(*id);
    }

    JSONL::ReadResult status = JSONL::ReadResult::ok;
    SessionData session = ClaudeCodeReader().readSession(file, true, &status);
    if (status == JSONL::ReadResult::missing) return {};
    std::vector<SessionData> one;
    one.push_back(std::move(session));
    UsageReport report = UsageReport::build(std::span<const SessionData>(one), pricing, Dates::distantPast(),
                                            Time::max());
    std::string line = Format::usd(report.total.cost.total()) + " this session";
    if (report.total.unpricedRequests > 0) line += " (some requests unpriced)";
    if (!modelName.empty()) line = modelName + " \u00b7 " + line;
    return oneLine(line);
}

}  // namespace RozuVadi::StatusLine
