#pragma once
// Replays past user turns through the estimator and measures how close its
// input-side predictions came to what the requests really cost.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RozuVadi/Estimator.hpp"

namespace RozuVadi::Backtest {

struct Sample {
    Agent agent = Agent::claudeCode;
    std::string version;
    std::string model;
    Time time{};
    bool warm = false;
    bool promptKnown = false;
    double predicted = 0;
    double actual = 0;  // always > 0

    // Signed relative error: 0.05 is 5 % too high.
    double error() const { return (predicted - actual) / actual; }
};

struct Summary {
    std::string label;
    std::int64_t n = 0;
    double within1 = 0;
    double within2 = 0;
    double within5 = 0;
    double medianAbs = 0;
    double p90Abs = 0;

    std::string description() const;
};

std::vector<Sample> run(const Estimator& estimator, const SessionList& sessions);
std::optional<Summary> summarize(const std::string& label, const std::vector<Sample>& samples);

}  // namespace RozuVadi::Backtest
