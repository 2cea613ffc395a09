#include "Platform/DefaultsStore.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/JSONL.hpp"

namespace Tollbeam {

namespace {

// Dates have no JSON type of their own: they are stored as {"date": "<ISO-8601>"}.
constexpr const char* dateTag = "date";

nlohmann::json toJson(const DefaultsStore::Value& v) {
    return std::visit(
        [](const auto& x) -> nlohmann::json {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, RozuVadi::Time>)
                return nlohmann::json{{dateTag, RozuVadi::Dates::iso(x, true)}};
            else
                return x;
        },
        v);
}

std::mutex standardMutex;

constexpr std::uint64_t maxFileBytes = 4 * 1024 * 1024;
constexpr const char* inMemory = "changed settings are kept only until Tollbeam quits";

// What standard error says of a settings file that is not used, and why.
std::string notUsed(const std::filesystem::path& file, const std::string& why) {
    return file.string() + " " + why + ", so it is not used: " + inMemory + ".";
}

// The settings as found on disk: the file to read and write, its links
// followed only where no one else can have put them, in a folder of the
// user's own (made when `create`).
struct Place {
    enum class State { file, nothing, refused, unreadable } state = State::nothing;
    std::filesystem::path folder;  // file: the settings folder, where the lock is
    std::filesystem::path path;    // file: what to read and write (a link's target)
    std::string why;               // refused: what follows the file's or folder's path
    bool said = false;             // refused: the folder's check said so already
};

Place locate(const std::filesystem::path& file, bool create) {
    Place place;
    const auto folder = RozuVadi::AppPaths::ownFolder(file.parent_path(), create);
    using S = RozuVadi::AppPaths::Folder::State;
    switch (folder.state) {
        case S::usable: break;
        case S::missing: return place;
        case S::refused:
            place.state = Place::State::refused;
            place.why = folder.why;
            place.said = true;
            return place;
        case S::failed: place.state = Place::State::unreadable; return place;
    }
    const auto target = RozuVadi::AtomicFile::followOwnLinks(folder.path, file.filename());
    if (const auto* why = std::get_if<std::string>(&target)) {
        place.state = Place::State::refused;
        place.why = *why;
        return place;
    }
    place.state = Place::State::file;
    place.folder = folder.path;
    place.path = std::get<std::filesystem::path>(target);
    return place;
}

// The stored object: an empty one when there is no file; none when a file is
// there but cannot be read, is not a JSON object, or is not the user's own
// (then `refusal` says why, unless the folder's check said so already).
std::optional<nlohmann::json> readObject(const Place& place, std::optional<std::string>* refusal = nullptr) {
    switch (place.state) {
        case Place::State::nothing: return nlohmann::json::object();
        case Place::State::unreadable: return std::nullopt;
        case Place::State::refused:
            if (refusal && !place.said) *refusal = place.why;
            return std::nullopt;
        case Place::State::file: break;
    }
    std::string bytes;
    const auto read = RozuVadi::AtomicFile::readOwnFile(place.path, bytes, maxFileBytes);
    if (read.result == RozuVadi::AtomicFile::OwnRead::Result::missing) return nlohmann::json::object();
    if (!read.ok()) {
        if (refusal && read.untrusted) *refusal = read.why;
        return std::nullopt;
    }
    auto j = nlohmann::json::parse(bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}
std::shared_ptr<DefaultsStore> standardStore;

}  // namespace

const nlohmann::json& DefaultsStore::object() const {
    if (!cache_) {
        nlohmann::json j = load();
        cache_ = j.is_object() ? std::move(j) : nlohmann::json::object();
    }
    return *cache_;
}

bool DefaultsStore::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return object().contains(key);
}

std::optional<DefaultsStore::Value> DefaultsStore::value(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto& o = object();
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    const auto& v = *it;
    if (v.is_boolean()) return Value{v.get<bool>()};
    if (v.is_number_integer()) {
        if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            return Value{static_cast<double>(v.get<std::uint64_t>())};
        return Value{v.get<std::int64_t>()};
    }
    if (v.is_number_float()) return Value{v.get<double>()};
    if (v.is_string()) return Value{v.get<std::string>()};
    if (v.is_object() && v.size() == 1 && v.contains(dateTag) && v[dateTag].is_string()) {
        if (auto t = RozuVadi::Dates::parse(std::string_view(v[dateTag].get_ref<const std::string&>()))) return Value{*t};
    }
    return std::nullopt;
}

std::optional<bool> DefaultsStore::boolean(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<bool>(*v)) return std::get<bool>(*v);
    return std::nullopt;
}

std::optional<double> DefaultsStore::number(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* d = std::get_if<double>(&*v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    return std::nullopt;
}

std::optional<std::int64_t> DefaultsStore::integer(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::int64_t>(*v)) return std::get<std::int64_t>(*v);
    return std::nullopt;
}

std::optional<std::string> DefaultsStore::string(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
    return std::nullopt;
}

std::optional<RozuVadi::Time> DefaultsStore::date(const std::string& key) const {
    auto v = value(key);
    if (v && std::holds_alternative<RozuVadi::Time>(*v)) return std::get<RozuVadi::Time>(*v);
    return std::nullopt;
}

bool DefaultsStore::damaged() const {
    std::lock_guard lock(mutex_);
    object();
    return damaged_;
}

std::vector<std::string> DefaultsStore::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = object().begin(); it != object().end(); ++it) out.push_back(it.key());
    return out;
}

void DefaultsStore::set(const std::string& key, const Value& value) { change(key, toJson(value)); }

void DefaultsStore::remove(const std::string& key) { change(key, std::nullopt); }

void DefaultsStore::change(const std::string& key, const std::optional<nlohmann::json>& value) {
    std::lock_guard lock(mutex_);
    object();
    if (value) (*cache_)[key] = *value;
    else cache_->erase(key);
    if (!inMemory_) store(key, value);
}

void DefaultsStore::keepChangesInMemory() {
    std::lock_guard lock(mutex_);
    inMemory_ = true;
}

std::filesystem::path DefaultsStore::fileFor(const std::string& domain) {
    return RozuVadi::AppPaths::home() / ".config" / domain / "defaults.json";
}

DefaultsStore& DefaultsStore::standard() {
    std::lock_guard lock(standardMutex);
    if (!standardStore) standardStore = std::make_shared<FileDefaultsStore>(fileFor(standardDomain));
    return *standardStore;
}

void DefaultsStore::setStandardForTesting(std::shared_ptr<DefaultsStore> store) {
    std::lock_guard lock(standardMutex);
    standardStore = std::move(store);
}

nlohmann::json FileDefaultsStore::load() const {
    std::optional<std::string> refusal;
    const Place place = locate(file_, false);
    auto stored = readObject(place, &refusal);
    damaged_ = !stored;
    // Settings another user could have written are not taken; said now, as a
    // refused folder is, and not again at the first change.
    if (refusal) say(notUsed(file_, *refusal));
    else if (place.state == Place::State::refused) warned_ = true;
    return stored ? std::move(*stored) : nlohmann::json::object();
}

FileDefaultsStore::~FileDefaultsStore() {
    flush(std::chrono::milliseconds(1000));
    {
        std::lock_guard lock(writer_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (retrier_.joinable()) retrier_.join();
}

void FileDefaultsStore::store(const std::string& key, const std::optional<nlohmann::json>& value) {
    std::lock_guard lock(writer_);
    waiting_.emplace_back(key, value);
    // Changes already waiting for the lock keep their order: this one joins them.
    if (waiting_.size() == 1 && tryWrite()) return;
    if (!retrier_.joinable()) retrier_ = std::thread([this] { retryLoop(); });
    changed_.notify_all();
}

bool FileDefaultsStore::flush(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(writer_);
    while (!waiting_.empty() && !tryWrite()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return true;
}

void FileDefaultsStore::retryLoop() {
    std::unique_lock lock(writer_);
    std::optional<std::chrono::steady_clock::time_point> busySince;
    while (!stopping_) {
        if (waiting_.empty()) {
            busySince.reset();
            changed_.wait(lock);
            continue;
        }
        if (tryWrite()) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!busySince) busySince = now;
        if (!saidBusy_ && now - *busySince >= busyNotice_) {
            saidBusy_ = true;
            std::fprintf(stderr,
                         "Tollbeam: %s stays locked by another process (%s.lock), so changed settings wait in memory "
                         "until it is free.\n",
                         file_.c_str(), file_.c_str());
        }
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

void FileDefaultsStore::say(const std::string& reason) const {
    if (warned_.exchange(true)) return;
    std::fprintf(stderr, "Tollbeam: %s\n", reason.c_str());
}

bool FileDefaultsStore::tryWrite() {
    const std::string name = file_.string();
    // The folder is made when missing, and used only while it is the user's own.
    const Place place = locate(file_, true);
    if (place.state == Place::State::refused) {
        // Nothing is written where another user could have led it.
        waiting_.clear();
        if (!place.said) say(notUsed(file_, place.why));
        else warned_ = true;
        return true;
    }
    // Writers of other processes take turns on a side file, so that each merges
    // its keys into what the one before it wrote. The lock ends with the descriptor.
    int fd = -1;
    if (place.state == Place::State::file) {
        const std::filesystem::path lockFile = place.folder / (file_.filename().string() + ".lock");
        fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    }
    if (fd >= 0) {
        int locked;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked != 0 && errno == EWOULDBLOCK) {
            ::close(fd);
            return false;
        }
    }
    const std::vector<Change> changes = std::move(waiting_);
    waiting_.clear();
    std::optional<std::string> refusal;
    if (auto onDisk = readObject(place, &refusal)) {
        for (const auto& [key, value] : changes) {
            if (value) (*onDisk)[key] = *value;
            else onDisk->erase(key);
        }
        // A settings file that is a link (into a dotfiles folder) stays one: its
        // target is replaced. Small file written on the UI thread: no flush to
        // disk, the rename keeps it whole.
        if (auto why =
                RozuVadi::AtomicFile::write(place.path, onDisk->dump(2) + "\n", {.mode = 0600, .durable = false}))
            say(name + " could not be written (" + *why + "), so " + inMemory + ".");
    } else if (refusal) {
        say(notUsed(file_, *refusal));
    } else {
        // What the user has there may be theirs to mend: it is left exactly as it is.
        say(name + " could not be read, so " + inMemory + ".");
    }
    if (fd >= 0) ::close(fd);
    return true;
}

}  // namespace Tollbeam
