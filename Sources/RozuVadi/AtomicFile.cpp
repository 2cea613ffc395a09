#include "RozuVadi/AtomicFile.hpp"

#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::variant<fs::path, std::string> resolveOwnLinks(fs::path p) {
    constexpr int maxHops = 40;
    for (int hop = 0; hop < maxHops; ++hop) {
        struct stat link {};
        if (::lstat(p.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return p;
        if (link.st_uid != ::geteuid()) return p.string() + " is a link of another user's and is not followed";
        fs::path folder = p.parent_path();
        if (folder.empty()) folder = ".";
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0 || dir.st_uid != ::geteuid() || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return p.string() + " is a link in a folder others can change and is not followed";
        std::error_code ec;
        fs::path target = fs::read_symlink(p, ec);
        if (ec) return ec.message();
        p = target.is_absolute() ? target : folder / target;
    }
    return errnoText(ELOOP);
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
