#pragma once
// The core's current picture of the world: prices, every agent's sessions and a
// calibration per agent, brought up to date by one refresh.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/Store.hpp"

namespace RozuVadi {

class Engine {
public:
    // Readers with their default folders, looked for again at every refresh;
    // the price table is loaded at once.
    Engine();
    // Explicit sources, for tests and tools.
    explicit Engine(SessionStore::Sources sources);

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Prices, then sessions, then the three calibrations, then calibration.json.
    // Returns the new sessions (in the readers' order, unsorted).
    const SessionList& refresh();

    SessionStore& store() { return *store_; }
    const std::shared_ptr<const PricingTable>& pricing() const { return pricing_; }
    // Why the user's pricing.json is not in force at the last load (see PricingTable::LoadResult).
    const std::optional<std::string>& pricingError() const { return pricingError_; }
    const std::map<Agent, Calibration>& calibration() const { return calibration_; }
    const SessionList& sessions() const { return sessions_; }
    Estimator estimator() const { return Estimator{pricing_, calibration_}; }

    // The caches folder (named, not made: the calibration's write makes it).
    static std::filesystem::path cacheDir();
    static std::filesystem::path calibrationFile() { return cacheDir() / "calibration.json"; }

    // Fills the calibrations from calibration.json when it is younger than
    // `maxAge` seconds; otherwise (or when it cannot be read, or is not the
    // user's own file) refreshes.
    void loadCalibration(double maxAge, std::optional<Time> now = std::nullopt);

private:
    void loadPricing();
    void writeCalibration() const;

    std::unique_ptr<SessionStore> store_;
    std::shared_ptr<const PricingTable> pricing_;
    std::optional<std::string> pricingError_;
    std::map<Agent, Calibration> calibration_;
    SessionList sessions_;
};

}  // namespace RozuVadi
