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

void Engine::loadPricing() {
    auto loaded = PricingTable::loadChecked();
    pricing_ = std::move(loaded.table);
    pricingError_ = std::move(loaded.overrideError);
}

fs::path Engine::cacheDir() {
    fs::path dir = AppPaths::caches();
    AtomicFile::makeFolders(dir);
    return dir;
}

const SessionList& Engine::refresh() {
    loadPricing();
    sessions_ = store_->load({Agent::claudeCode, Agent::codex, Agent::opencode});
    for (Agent a : AgentInfo::allCases) calibration_[a] = Calibration::learn(a, sessions_);
    writeCalibration();
    return sessions_;
}

void Engine::writeCalibration() const {
    auto bytes = Calibration::encodeFile(calibration_);
    if (!bytes) return;
    // Through a temporary file and a rename, so no reader sees half a document.
    AtomicFile::write(calibrationFile(), *bytes, {.durable = false});
}

void Engine::loadCalibration(double maxAge, std::optional<Time> now) {
    fs::path file = calibrationFile();
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        refresh();
        return;
    }
    Time modified = Dates::fromTimespec(st.st_mtim);
    Time current = now.value_or(std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()));
    double age = Dates::seconds(modified, current);
    if (!(maxAge > age)) {
        refresh();
        return;
    }
    std::string bytes;
    if (JSONL::readFile(file, bytes) != JSONL::ReadResult::ok) {
        refresh();
        return;
    }
    auto decoded = Calibration::decodeFile(bytes);
    if (!decoded) {
        refresh();
        return;
    }
    for (Calibration& c : *decoded) calibration_[c.agent] = std::move(c);
}

}  // namespace RozuVadi
