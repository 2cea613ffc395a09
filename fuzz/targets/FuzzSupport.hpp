#pragma once
// Shared pieces of the fuzz targets: the list of targets, a property check that
// fails loudly, and a scratch folder for the readers that only take files.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "RozuVadi/Models.hpp"

namespace RozuVadiFuzz {

// One target's entry: every input must return 0 without a crash, a sanitizer
// report or a failed check.
using Entry = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
    std::string_view name;  // also the folder name under fuzz/corpus and fuzz/regressions
    Entry entry;
};

// Every target, in a fixed order.
std::span<const Target> targets();
const Target* findTarget(std::string_view name);

// Entries (one per file in this folder).
int claudeLines(const std::uint8_t* data, std::size_t size);
int codexLines(const std::uint8_t* data, std::size_t size);
int openCodeMessages(const std::uint8_t* data, std::size_t size);
int jsonLines(const std::uint8_t* data, std::size_t size);
int dates(const std::uint8_t* data, std::size_t size);
int formats(const std::uint8_t* data, std::size_t size);
int pricingFile(const std::uint8_t* data, std::size_t size);
int calibrationFile(const std::uint8_t* data, std::size_t size);
int bridgeRecords(const std::uint8_t* data, std::size_t size);
int hookInstaller(const std::uint8_t* data, std::size_t size);
int hookHandler(const std::uint8_t* data, std::size_t size);
int liveTurn(const std::uint8_t* data, std::size_t size);
int extensions(const std::uint8_t* data, std::size_t size);
int statusLine(const std::uint8_t* data, std::size_t size);
int keptIds(const std::uint8_t* data, std::size_t size);

// A broken property. The fuzzers abort (a crash libFuzzer keeps); the replay
// tests swap in a handler that throws, so the failing file is named.
using FailureHandler = std::function<void(const std::string& message)>;
void setFailureHandler(FailureHandler handler);
void check(bool condition, std::string_view what);

// A private folder for this process, made on first use and removed at exit.
// Prefers memory-backed /dev/shm, since some targets write a file per input.
const std::filesystem::path& scratch();

// Replaces a file's content (creating its folder); aborts when that fails,
// since the target would then test nothing.
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::optional<std::string> readFile(const std::filesystem::path& path);

// Sets one environment variable for the scope and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs what read sessions feed (pricing, usage report, calibration learning,
// estimate, advice, backtest) over sessions built from outside bytes, so that
// odd values (negative or huge counts, far-off times) are followed downstream.
void exerciseSessions(const std::vector<RozuVadi::SessionData>& sessions);

inline std::string_view bytesOf(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace RozuVadiFuzz
