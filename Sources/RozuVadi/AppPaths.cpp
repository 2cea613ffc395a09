/*
 * Derives the per-user folder paths from one home folder and decides whether a folder found there
 * may be used. The path getters without a home argument ask home(), so a test override moves them
 * together. ownFolder looks at what stands at a path, follows the user's own link through
 * AtomicFile, then opens the result and judges the open descriptor; refuse and fail build the
 * negative answers, and refuse also prints through sayOnce. migrateLegacy does nothing for a
 * folder whose new name already exists, so it has to run before anything creates the new ones. The
 * two test overrides and the set of printed lines are process-wide, each behind its own mutex.
 */
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

namespace RozuVadi::AppPaths {

namespace fs = std::filesystem;

namespace {

// An unset, empty or relative HOME is passed over for the password database entry of the real user
// id; if that lookup fails too, the result is "/", which shownPath does not shorten to "~".
fs::path homeFromSystem() {
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return fs::path(h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system names no limit, so a fixed size stands in.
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
// Read and written only while overrideMutex is held.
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
// The settings file's folder, as the app keeps it on every system.
constexpr const char* kConfig = ".config/Tollbeam";

// Looks at the link itself, so a dangling link counts as present. A path that cannot be examined
// counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// One move that never replaces an existing target.
bool renameNoReplace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // EINVAL and ENOSYS mean the flag is not supported here. Another error, such as EEXIST for a
    // taken target, is final and must not reach the plain rename, which could replace something.
    if (errno != EINVAL && errno != ENOSYS) return false;
#endif
    // File systems without the flag: a hard-link-free check-then-rename.
    if (present(to)) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Whether what stands at `p` (a link itself, not its target) is the user's.
bool usersOwn(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && ownerOf(st) == user();
}

void migratePair(const fs::path& former, const fs::path& target) {
    // Only the user's own moves (nothing there, nothing to move): another
    // user's folder or link under the former name would become ours.
    if (!usersOwn(former) || present(target)) return;
    // rename makes no folders, so the target's parent has to exist first. If either step fails,
    // the former folder stays where it was.
    AtomicFile::makeFolders(target.parent_path());
    renameNoReplace(former, target);
}

}  // namespace

fs::path home() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideHome()) return *overrideHome();
    }
    // Fixed at the first call that finds no override, so later changes to HOME have no effect, and
    // removing an override brings this value back.
    static const fs::path h = homeFromSystem();
    return h;
}

fs::path supportIn(const fs::path& h) { return h / kSupport; }
fs::path cachesIn(const fs::path& h) { return h / kCaches; }
fs::path configIn(const fs::path& h) { return h / kConfig; }
fs::path legacySupportIn(const fs::path& h) { return h / kLegacySupport; }
fs::path legacyCachesIn(const fs::path& h) { return h / kLegacyCaches; }

fs::path support() { return supportIn(home()); }
fs::path caches() { return cachesIn(home()); }
fs::path config() { return configIn(home()); }
fs::path legacySupport() { return legacySupportIn(home()); }
fs::path legacyCaches() { return legacyCachesIn(home()); }

void migrateLegacy(const fs::path& h) {
    migratePair(legacySupportIn(h), supportIn(h));
    migratePair(legacyCachesIn(h), cachesIn(h));
}

void migrateLegacy() { migrateLegacy(home()); }

std::string shownPath(const fs::path& file) { return shownPath(file, home()); }

// Compares component by component: with home /home/u, /home/u/a/b becomes "~/a/b", while
// /home/user2/a is returned as it was given, because "user2" is not "u".
std::string shownPath(const fs::path& file, const fs::path& home) {
    const fs::path h = home.lexically_normal();
    const fs::path path = file.lexically_normal();
    if (!h.is_absolute() || h.relative_path().empty()) return file.native();
    auto hp = h.begin(), p = path.begin();
    // A home with a trailing slash ends in an empty component, which has to end the comparison
    // instead of being matched.
    for (; hp != h.end() && !hp->empty(); ++hp, ++p)
        if (p == path.end() || *p != *hp) return file.native();
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest.empty() ? std::string("~") : "~/" + rest.native();
}

// ---- Trust ------------------------------------------------------------------

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

std::mutex& ownerMutex() {
    static std::mutex m;
    return m;
}
OwnerOverride& ownerOverride() {
    static OwnerOverride o;
    return o;
}
// Lets ownerOf skip the mutex when no override is set.
std::atomic<bool> ownerOverridden{false};

// What a refused folder means for the user, after its reason.
std::string consequence(const fs::path& dir) {
    const fs::path d = dir.lexically_normal();
    if (d == support().lexically_normal())
        return ": built-in prices are in use, and Claude Code asks for permissions itself";
    if (d == caches().lexically_normal()) return ": calibration and request ids are not kept";
    if (d == config().lexically_normal()) return ": changed settings are kept only until Tollbeam quits";
    return "";
}

// Goes by the path under the current home, not by what a link there leads to. The former product's
// folders do not count.
bool isTollbeamFolder(const fs::path& dir) {
    const fs::path d = dir.lexically_normal();
    return d == support().lexically_normal() || d == caches().lexically_normal() || d == config().lexically_normal();
}

// The reason must read on from the path, as in "~/.cache/Tollbeam belongs to another user, so it
// is not used: calibration and request ids are not kept."
Folder refuse(const fs::path& dir, std::string why) {
    Folder f;
    f.state = Folder::State::refused;
    f.why = std::move(why);
    sayOnce(shownPath(dir) + " " + f.why + ", so it is not used" + consequence(dir) + ".");
    return f;
}

// Prints nothing, unlike refuse; the reason reaches only the caller.
Folder fail(std::string why) {
    Folder f;
    f.state = Folder::State::failed;
    f.why = std::move(why);
    return f;
}

}  // namespace

// The effective user id, which is also the one that new files are created under.
uid_t user() { return ::geteuid(); }

// The override runs with ownerMutex held, so it must not call ownerOf or
// setOwnerOverrideForTesting itself.
uid_t ownerOf(const struct stat& st) {
    if (ownerOverridden.load(std::memory_order_acquire)) {
        std::lock_guard lock(ownerMutex());
        if (ownerOverride())
            if (auto owner = ownerOverride()(st)) return *owner;
    }
    return st.st_uid;
}

void setOwnerOverrideForTesting(OwnerOverride owner) {
    std::lock_guard lock(ownerMutex());
    ownerOverridden.store(static_cast<bool>(owner), std::memory_order_release);
    ownerOverride() = std::move(owner);
}

// The lock is held until the line is flushed, so lines from several threads do not mix. home()
// takes overrideMutex inside it, so never call this while holding that one.
void sayOnce(const std::string& line) {
    static std::mutex m;
    static std::set<std::string> said;
    std::lock_guard lock(m);
    // The home is part of what was said: a line names its paths with "~".
    if (!said.insert(home().native() + '\n' + line).second) return;
    std::fprintf(stderr, "Tollbeam: %s\n", line.c_str());
    std::fflush(stderr);
}

Folder ownFolder(const fs::path& dir, bool create) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR) return fail(errnoText(err));
        if (!create) return {};
        AtomicFile::makeFolders(dir);
        // Looks again instead of relying on makeFolders: this fills st for the link check below
        // and catches whatever stands there now.
        if (::lstat(dir.c_str(), &st) != 0) return fail(errnoText(errno));
    }
    fs::path folder = dir;
    bool linked = false;
    if (S_ISLNK(st.st_mode)) {
        if (ownerOf(st) != user()) return refuse(dir, "is a link of another user’s");
        // The link may stand in an open base folder (the user's link there is
        // still the user's); from it on, every step must be out of others' reach.
        fs::path parent = dir.parent_path().empty() ? fs::path(".") : dir.parent_path();
        char real[PATH_MAX];
        // followOwnLinks treats ".." as the plain parent of where it stands, which holds only if
        // the starting folder has no links in it.
        if (!::realpath(parent.c_str(), real)) return fail(errnoText(errno));
        auto target = AtomicFile::followOwnLinks(real, dir.filename());
        if (auto* why = std::get_if<std::string>(&target)) return refuse(dir, *why);
        folder = std::get<fs::path>(target);
        linked = true;
        // The user's own link may lead to nothing yet; its target is then made, or reported
        // missing without `create`.
        if (::lstat(folder.c_str(), &st) != 0) {
            const int err = errno;
            if (err != ENOENT && err != ENOTDIR) return fail(errnoText(err));
            if (!create) return {};
            AtomicFile::makeFolders(folder);
        }
    }
    // Judged on the opened folder itself, so what is judged is what is changed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // Another user's file or link can also make the open fail. That is a refusal, which is
        // said aloud, not a plain failure.
        if (::lstat(folder.c_str(), &st) == 0 && ownerOf(st) != user())
            return refuse(dir, linked ? "leads to something of another user’s" : "belongs to another user");
        return fail(err == ENOTDIR || err == ELOOP ? "is not a folder" : errnoText(err));
    }
    // From here only a failed state stops the folder from being usable. For example, a Tollbeam
    // folder at 0755 is narrowed to 0700, another folder at 0755 passes unchanged, and another at
    // 0775 is refused because its group may write. Behind a link, it is the target's mode that
    // changes.
    Folder f;
    if (::fstat(fd, &st) != 0) {
        f = fail(errnoText(errno));
    } else if (ownerOf(st) != user()) {
        ::close(fd);
        return refuse(dir, linked ? "leads to a folder of another user’s" : "belongs to another user");
    } else if ((st.st_mode & 07077) != 0 && isTollbeamFolder(dir)) {
        // It is Tollbeam's: whatever made it wider, it is the user's alone now.
        if (::fchmod(fd, 0700) != 0) f = fail(errnoText(errno));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        return refuse(dir, "can be changed by other users");
    }
    ::close(fd);
    if (f.state == Folder::State::failed) return f;
    f.state = Folder::State::usable;
    f.path = folder;
    return f;
}

std::vector<Refusal> refusedFolders() {
    std::vector<Refusal> out;
    for (const fs::path& dir : {support(), caches(), config()}) {
        // Without `create`, so asking makes no folders. Missing and failed ones are left out.
        Folder f = ownFolder(dir, false);
        if (f.state == Folder::State::refused) out.push_back({dir, std::move(f.why)});
    }
    return out;
}

void setHomeForTesting(std::optional<fs::path> h) {
    std::lock_guard lock(overrideMutex());
    overrideHome() = std::move(h);
}

}  // namespace RozuVadi::AppPaths
