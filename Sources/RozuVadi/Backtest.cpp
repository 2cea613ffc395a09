/*
 * Scores the estimator against recorded sessions. run walks each session's main requests, predicts
 * a request's usage from the ones before it, and prices prediction and recorded usage with the
 * same table, so a difference comes from the predicted tokens. summarize reduces the samples to
 * shares within fixed error bounds, a median and a 90th percentile, which description prints as
 * percentages.
 */
#include "RozuVadi/Backtest.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "RozuVadi/JSONL.hpp"

namespace RozuVadi::Backtest {

namespace {
// Too close to the expiry to know whether the cache was alive.
constexpr double kUncertainWindow = 300;
}  // namespace

std::vector<Sample> run(const Estimator& estimator, const SessionList& sessions) {
    std::vector<Sample> samples;
    if (!estimator.pricing) return samples;
    const PricingTable& pricing = *estimator.pricing;
    for (const auto& sp : sessions) {
        if (!sp) continue;
        const SessionData& session = *sp;
        auto calibIt = estimator.calibration.find(session.agent);
        if (calibIt == estimator.calibration.end()) continue;
        const Calibration& calib = calibIt->second;
        const auto& main = session.main;
        if (main.size() < 2) continue;
        for (std::size_t i = 1; i < main.size(); ++i) {
            const APIRequest& b = main[i];
            const APIRequest& a = main[i - 1];
            // Only the prompt's character count is handed to predictNext, and that says nothing
            // about an image.
            if (!b.prompt || b.prompt->hasImage || b.prompt->isCompaction) continue;
            if (a.model != b.model) continue;
            // Ends before b, so the prediction cannot see the request it is measured against.
            std::span<const APIRequest> before(main.data(), i);
            auto [state, expiry] = Estimator::cacheState(session, before, b.timestamp, calib);
            if (!expiry) continue;
            double remaining = Dates::seconds(b.timestamp, *expiry);
            // With an expiry 200 seconds away on either side the turn is skipped; 400 seconds
            // ahead counts as warm, 400 seconds past as cold.
            if (std::abs(remaining) < kUncertainWindow) continue;
            if (!pricing.price(b.model)) continue;
            auto actualCost = pricing.cost(b.usage, b.model, b.fast, b.usResidency);
            if (!actualCost) continue;
            double actual = actualCost->inputSide();
            // Sample::error divides by this value. The negated test also drops NaN.
            if (!(actual > 0)) continue;
            bool warm = remaining > 0;
            // Each turn that gets here yields two samples, with and without the prompt's length,
            // so counts are of samples, not turns.
            for (bool promptKnown : {true, false}) {
                TokenUsage usage = Estimator::predictNext(
                    before, promptKnown ? std::optional<std::int64_t>(b.prompt->chars) : std::nullopt, warm, calib);
                auto predictedCost = pricing.cost(usage, b.model, b.fast, b.usResidency);
                samples.push_back({session.agent, b.version.value_or(""), b.model, b.timestamp, warm, promptKnown,
                                   predictedCost ? predictedCost->inputSide() : 0.0, actual});
            }
        }
    }
    return samples;
}

std::optional<Summary> summarize(const std::string& label, const std::vector<Sample>& samples) {
    std::size_t n = samples.size();
    if (n == 0) return std::nullopt;
    std::vector<double> errors;
    errors.reserve(n);
    for (const Sample& s : samples) errors.push_back(std::abs(s.error()));
    std::sort(errors.begin(), errors.end());
    auto share = [&](double bound) {
        auto count = std::count_if(errors.begin(), errors.end(), [&](double e) { return e <= bound; });
        return static_cast<double>(count) / static_cast<double>(n);
    };
    Summary s;
    s.label = label;
    s.n = static_cast<std::int64_t>(n);
    s.within1 = share(0.01);
    s.within2 = share(0.02);
    s.within5 = share(0.05);
    // For 10 sorted errors the median is errors[5], the upper of the middle two, and the 90th
    // percentile is errors[9], the largest; nothing is interpolated.
    s.medianAbs = errors[n / 2];
    std::size_t k = std::min(n - 1, static_cast<std::size_t>(0.9 * static_cast<double>(n)));
    s.p90Abs = errors[k];
    return s;
}

std::string Summary::description() const {
    return fmt::format("{}  n={}  \u00b11%: {:.1f}%  \u00b12%: {:.1f}%  \u00b15%: {:.1f}%  median |err| {:.2f}%  p90 {:.2f}%",
                       label, n, within1 * 100, within2 * 100, within5 * 100, medianAbs * 100, p90Abs * 100);
}

}  // namespace RozuVadi::Backtest
