#pragma once
// The user defaults: a typed key-value store kept as one JSON object in
// <home>/.config/<domain>/defaults.json. A key holding the wrong type reads as
// absent, so every caller's default applies.
//
// The stored object is read once; later changes made by others are not seen
// until the next start. Each change is merged, key by key, into the file as it
// is on disk at that moment, so processes changing different keys keep each
// other's changes; a file that cannot be read is never written over.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "RozuVadi/Models.hpp"

namespace Tollbeam {

class DefaultsStore {
public:
    using Value = std::variant<bool, std::int64_t, double, std::string, RozuVadi::Time>;

    virtual ~DefaultsStore() = default;

    bool contains(const std::string& key) const;
    std::optional<Value> value(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    // An integer or a floating-point value, as a double.
    std::optional<double> number(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<std::string> string(const std::string& key) const;
    std::optional<RozuVadi::Time> date(const std::string& key) const;
    std::vector<std::string> keys() const;
    // True when the stored defaults exist but could not be read (not JSON, not an
    // object, unreadable): they read as empty and are never written over.
    bool damaged() const;

    // Each change is written at once (unless changes are kept in memory).
    void set(const std::string& key, const Value& value);
    void remove(const std::string& key);

    // From now on changes are seen by this process only and never stored
    // (renders set demo values that are not the user's choices).
    void keepChangesInMemory();

    // Waits at most `limit` for changes not yet stored (their file was busy) to
    // reach it; true when none is left waiting.
    virtual bool flush(std::chrono::milliseconds limit) {
        (void)limit;
        return true;
    }

    // The standard domain of this user; tests replace it.
    static DefaultsStore& standard();
    static void setStandardForTesting(std::shared_ptr<DefaultsStore> store);
    // <home>/.config/<domain>/defaults.json for the given domain name.
    static std::filesystem::path fileFor(const std::string& domain);
    static constexpr const char* standardDomain = "Tollbeam";

protected:
    // The stored object; values of our own kinds as written by toJson().
    virtual nlohmann::json load() const = 0;
    // Stores one key's new value (none: removed) beside what is stored now.
    virtual void store(const std::string& key, const std::optional<nlohmann::json>& value) = 0;

    mutable std::mutex mutex_;
    mutable std::optional<nlohmann::json> cache_;
    mutable bool damaged_ = false;  // set by load()

private:
    const nlohmann::json& object() const;
    void change(const std::string& key, const std::optional<nlohmann::json>& value);
    bool inMemory_ = false;
};

// Memory only: for tests and throw-away runs.
class MemoryDefaultsStore final : public DefaultsStore {
public:
    MemoryDefaultsStore() = default;
    explicit MemoryDefaultsStore(nlohmann::json initial) : data_(std::move(initial)) {}
    int writes() const { return writes_; }
    nlohmann::json snapshot() const { return data_; }

protected:
    nlohmann::json load() const override { return data_.is_object() ? data_ : nlohmann::json::object(); }
    void store(const std::string& key, const std::optional<nlohmann::json>& value) override {
        if (!data_.is_object()) data_ = nlohmann::json::object();
        if (value) data_[key] = *value;
        else data_.erase(key);
        ++writes_;
    }

private:
    nlohmann::json data_ = nlohmann::json::object();
    int writes_ = 0;
};

// One JSON file, read once (a missing, unreadable or broken file reads as
// empty). Its folder is used only while it is the user's own, and the file
// counts only as the user's own file that no one else may write to, reached
// through links only where no one else can have put them (see
// AppPaths::ownFolder, AtomicFile::followOwnLinks); otherwise it is not used.
// A change is merged into the file as it is on disk now, under a lock on the
// side file "<name>.lock", and written atomically (through a settings link to
// its target); when the file on disk cannot be read, is not used, or cannot be
// written, the change stays in memory, and standard error says so once. The lock is only ever tried: while another
// process holds it, changes wait in order on a thread of the store's own, so
// the caller (the UI thread) never waits for another process.
class FileDefaultsStore final : public DefaultsStore {
public:
    // `busyNotice`: how long the lock may stay busy before standard error says so.
    explicit FileDefaultsStore(std::filesystem::path file,
                               std::chrono::milliseconds busyNotice = std::chrono::milliseconds(2000))
        : file_(std::move(file)), busyNotice_(busyNotice) {}
    // Waits a moment for waiting changes, then lets them go.
    ~FileDefaultsStore() override;
    const std::filesystem::path& file() const { return file_; }
    bool flush(std::chrono::milliseconds limit) override;

protected:
    nlohmann::json load() const override;
    void store(const std::string& key, const std::optional<nlohmann::json>& value) override;

private:
    using Change = std::pair<std::string, std::optional<nlohmann::json>>;
    // One try at the lock and, with it, one write of every waiting change.
    // False when another process holds the lock. Called with writer_ held.
    bool tryWrite();
    void retryLoop();
    void say(const std::string& reason) const;

    std::filesystem::path file_;
    std::chrono::milliseconds busyNotice_;
    std::mutex writer_;
    std::condition_variable changed_;
    std::vector<Change> waiting_;
    std::thread retrier_;
    bool stopping_ = false;
    mutable std::atomic<bool> warned_ = false;
    bool saidBusy_ = false;
};

}  // namespace Tollbeam
