#include "RozuVadi/AtomicFile.hpp"

#include <cerrno>
#include <deque>
#include <random>
#include <vector>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/JSONL.hpp"

namespace RozuVadi::AtomicFile {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::optional<std::string> write(const fs::path& target, std::string_view bytes, Options options) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().string();
    if (name.empty()) return errnoText(EINVAL);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    int fd = -1;
    fs::path temp;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The process id keeps forked children, which share the generator's state, apart.
        const std::string suffix = fmt::format("{:016x}", rng() ^ (static_cast<std::uint64_t>(::getpid()) << 40));
        temp = folder / ("." + name + "." + suffix + ".tmp");
        // Created with the final mode (less the umask) so it is never more open than that.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode.value_or(0666));
        if (fd < 0 && errno != EEXIST) return errnoText(errno);
    }
    if (fd < 0) return errnoText(EEXIST);
    auto fail = [&](int err) -> std::optional<std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return errnoText(err);
    };
    if (options.mode && ::fchmod(fd, *options.mode) != 0) return fail(errno);
    if (!writeAll(fd, bytes)) return fail(errno);
    if (options.durable && ::fsync(fd) != 0) return fail(errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
    if (options.durable) {
        int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return std::nullopt;
}

std::optional<fs::path> resolveLinks(fs::path p) {
    // Hops before we call it a loop, as the kernel counts them.
    constexpr int maxHops = 40;
    for (int hop = 0; hop < maxHops; ++hop) {
        std::error_code ec;
        fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::is_symlink(st)) return p;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return std::nullopt;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return std::nullopt;
}

namespace {

// Whether a name in `dir` can only have been put there by the user or root: a
// folder of theirs that no one else may write to, or a sticky one (where no
// one may rename or remove what another made).
bool closedFolder(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    const uid_t owner = AppPaths::ownerOf(st);
    if (owner != AppPaths::user() && owner != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace

std::variant<fs::path, std::string> followOwnLinks(const fs::path& folder, const fs::path& name) {
    // Hops before we call it a loop, as the kernel counts them.
    constexpr int maxHops = 40;
    fs::path at = folder;
    std::deque<fs::path> rest;
    const auto queue = [&](const fs::path& p) {
        std::vector<fs::path> parts;
        for (const auto& part : p.relative_path()) parts.push_back(part);
        rest.insert(rest.begin(), parts.begin(), parts.end());
        if (p.is_absolute()) at = p.root_path();
    };
    queue(name);
    bool vouched = !name.is_absolute();  // the caller has checked `folder`
    bool named = true;                    // the entry `name` itself is next
    int hops = 0;
    while (!rest.empty()) {
        const fs::path part = rest.front();
        rest.pop_front();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // `at` holds no links, so its parent is where ".." leads.
            at = at.parent_path();
            vouched = false;
            continue;
        }
        if (!vouched && !closedFolder(at))
            return "leads through " + AppPaths::shownPath(at) + ", which other users can change";
        vouched = false;
        const bool itself = named && rest.empty();
        named = false;
        const fs::path next = at / part;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            // Nothing there (yet): what is left is made or read as it stands.
            fs::path out = next;
            for (const auto& r : rest) out /= r;
            return out;
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        const uid_t owner = AppPaths::ownerOf(st);
        if (owner != AppPaths::user() && owner != 0)
            return itself ? std::string("is a link of another user’s")
                          : "leads through " + AppPaths::shownPath(next) + ", a link of another user’s";
        if (++hops > maxHops) return std::string("leads through too many links");
        std::error_code ec;
        const fs::path target = fs::read_symlink(next, ec);
        if (ec) return ec.message();
        // A relative target is looked up from the link's own folder, `at`.
        queue(target);
    }
    return at;
}

OwnRead readOwnFile(const fs::path& file, std::string& out, std::uint64_t maxBytes) {
    out.clear();
    OwnRead read;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) return read;
        read.result = OwnRead::Result::ignored;
        read.why = err == ELOOP ? "is a link" : errnoText(err);
        return read;
    }
    read.result = OwnRead::Result::ignored;
    struct stat st {};
    const auto untrusted = [&](const char* why) {
        read.why = why;
        read.untrusted = true;
    };
    if (::fstat(fd, &st) != 0) read.why = errnoText(errno);
    else if (AppPaths::ownerOf(st) != AppPaths::user()) untrusted("belongs to another user");
    else if (S_ISDIR(st.st_mode)) read.why = "is a folder";
    else if (!S_ISREG(st.st_mode)) read.why = "is not a regular file";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) untrusted("can be changed by other users");
    else if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
        read.why = maxBytes % (1u << 20) == 0 ? fmt::format("is larger than {} MiB", maxBytes >> 20)
                                               : fmt::format("is larger than {} bytes", maxBytes);
    if (!read.why.empty()) {
        ::close(fd);
        return read;
    }
    const int err = JSONL::readOpened(fd, static_cast<std::size_t>(st.st_size), out);
    ::close(fd);
    if (err != 0) {
        read.why = errnoText(err);
        return read;
    }
    read.result = OwnRead::Result::ok;
    return read;
}

std::optional<std::string> makeFolders(const fs::path& dir) {
    int failure = 0;
    fs::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), 0700) != 0) {
            if (errno != EEXIST) failure = errno;
            continue;
        }
        // The umask may have taken bits away: a folder we make is exactly its owner's.
        const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, 0700);
            ::close(fd);
        } else {
            ::chmod(prefix.c_str(), 0700);
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errnoText(failure ? failure : errno);
    if (!S_ISDIR(st.st_mode)) return errnoText(ENOTDIR);
    return std::nullopt;
}

}  // namespace RozuVadi::AtomicFile
