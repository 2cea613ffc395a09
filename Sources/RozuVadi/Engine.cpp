/*
 * Holds prices, sessions and per-agent calibrations, and keeps the calibrations in
 * calibration.json between runs. Both constructors load prices at once; sessions and calibrations
 * wait for refresh or loadCalibration. The latter takes the file when it can be read and is young
 * enough, leaving the session list as it was, and otherwise runs a full refresh, which rewrites
 * the file.
 */
#include "RozuVadi/Engine.hpp"

#include <cerrno>
#include <chrono>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/JSONL.hpp"

namespace RozuVadi {

namespace fs = std::filesystem;

Engine::Engine() : store_(std::make_unique<SessionStore>(SessionStore::Sources::withDefaultFolders())) {
    loadPricing();
}

Engine::Engine(SessionStore::Sources sources) : store_(std::make_unique<SessionStore>(std::move(sources))) {
    loadPricing();
}

// The table and the override error are replaced together, so pricingError() always speaks of the
// same load as pricing().
void Engine::loadPricing() {
    auto loaded = PricingTable::loadChecked();
    pricing_ = std::move(loaded.table);
    pricingError_ = std::move(loaded.overrideError);
}

fs::path Engine::cacheDir() { return AppPaths::caches(); }

const SessionList& Engine::refresh() {
    loadPricing();
    sessions_ = store_->load({Agent::claudeCode, Agent::codex, Agent::opencode});
    // Learning reads the sessions just loaded, so this must follow the load and precede the write.
    for (Agent a : AgentInfo::allCases) calibration_[a] = Calibration::learn(a, sessions_);
    writeCalibration();
    return sessions_;
}

void Engine::writeCalibration() const {
    auto bytes = Calibration::encodeFile(calibration_);
    if (!bytes) return;
    // Kept only in a caches folder of the user's own; otherwise it lives for the run.
    const AppPaths::Folder folder = AppPaths::ownFolder(cacheDir(), true);
    if (!folder.usable()) return;
    // Through a temporary file and a rename, so no reader sees half a document.
    AtomicFile::write(folder.path / "calibration.json", *bytes, {.durable = false});
}

void Engine::loadCalibration(double maxAge, std::optional<Time> now) {
    // Far more than any calibration; a larger file is not ours.
    constexpr std::uint64_t maxBytes = 16u << 20;
    const AppPaths::Folder folder = AppPaths::ownFolder(cacheDir(), false);
    std::string bytes;
    const fs::path file = folder.path / "calibration.json";
    const AtomicFile::OwnRead read =
        folder.usable() ? AtomicFile::readOwnFile(file, bytes, maxBytes) : AtomicFile::OwnRead{};
    if (read.result == AtomicFile::OwnRead::Result::ignored)
        AppPaths::sayOnce(AppPaths::shownPath(file) + " " + read.why + ", so it is not used.");
    struct stat st {};
    if (!read.ok() || ::stat(file.c_str(), &st) != 0) {
        refresh();
        return;
    }
    Time modified = Dates::fromTimespec(st.st_mtim);
    Time current = now.value_or(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    double age = Dates::seconds(modified, current);
    // The comparison is negated so that a NaN also refreshes. With a maxAge of 3600, an age of
    // 3599 uses the file and 3600 does not.
    if (!(maxAge > age)) {
        refresh();
        return;
    }
    auto decoded = Calibration::decodeFile(bytes);
    if (!decoded) {
        refresh();
        return;
    }
    // An agent the file does not name keeps its entry. c.agent is still intact as the key, because
    // the move happens in the assignment.
    for (Calibration& c : *decoded) calibration_[c.agent] = std::move(c);
}

}  // namespace RozuVadi
