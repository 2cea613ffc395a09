#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace RozuVadi::AppPaths {

namespace fs = std::filesystem;

namespace {

fs::path homeFromSystem() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
        return fs::path(result->pw_dir);
    return fs::path("/");
}

std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::optional<fs::path>& overrideHome() {
    static std::optional<fs::path> h;
    return h;
}

#ifdef __APPLE__
constexpr const char* kSupport = "Library/Application Support/Tollbeam";
constexpr const char* kCaches = "Library/Caches/Tollbeam";
constexpr const char* kLegacySupport = "Library/Application Support/Tallowcap";
constexpr const char* kLegacyCaches = "Library/Caches/Tallowcap";
#else
constexpr const char* kSupport = ".local/share/Tollbeam";
constexpr const char* kCaches = ".cache/Tollbeam";
constexpr const char* kLegacySupport = ".local/share/Tallowcap";
constexpr const char* kLegacyCaches = ".cache/Tallowcap";
#endif

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One move that never replaces an existing target.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // File systems without the flag: a hard-link-free check-then-rename.
    if (present(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

void migratePair(const fs::path& former, const fs::path& target) {
    if (!present(former) || present(target)) return;
    AtomicFile::makeFolders(target.parent_path());
    renameNoReplace(former, target);
}

}  // namespace

fs::path home() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideHome()) return *overrideHome();
    }
    static const fs::path h = homeFromSystem();
    return h;
}

fs::path supportIn(const fs::path& h) { return h / kSupport; }
fs::path cachesIn(const fs::path& h) { return h / kCaches; }
fs::path legacySupportIn(const fs::path& h) { return h / kLegacySupport; }
fs::path legacyCachesIn(const fs::path& h) { return h / kLegacyCaches; }

fs::path support() { return supportIn(home()); }
fs::path caches() { return cachesIn(home()); }
fs::path legacySupport() { return legacySupportIn(home()); }
fs::path legacyCaches() { return legacyCachesIn(home()); }

void migrateLegacy(const fs::path& h) {
    migratePair(legacySupportIn(h), supportIn(h));
    migratePair(legacyCachesIn(h), cachesIn(h));
}

void migrateLegacy() { migrateLegacy(home()); }

std::string shownPath(const fs::path& file) {
    const fs::path h = home().lexically_normal();
    const fs::path path = file.lexically_normal();
    if (!h.is_absolute() || h.relative_path().empty()) return file.native();
    auto hp = h.begin(), p = path.begin();
    for (; hp != h.end() && !hp->empty(); ++hp, ++p)
        if (p == path.end() || *p != *hp) return file.native();
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest.empty() ? std::string("~") : "~/" + rest.native();
}

void setHomeForTesting(std::optional<fs::path> h) {
    std::lock_guard lock(overrideMutex());
    overrideHome() = std::move(h);
}

}  // namespace RozuVadi::AppPaths
