#include "Snapshot/OutputFile.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AtomicFile.hpp"

namespace Tollbeam::OutputFile {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

// What a target that is neither written whole nor written into is.
std::string kindText(mode_t mode) {
    if (S_ISDIR(mode)) return errnoText(EISDIR);
    if (S_ISSOCK(mode)) return "Is a socket";
    if (S_ISBLK(mode)) return "Is a block device";
    return "Is not a regular file";
}

// Writes into a pipe or a character device in place. A pipe is opened without
// waiting: with no program reading it the open would wait for one for ever.
std::optional<std::string> writeInto(const fs::path& path, const struct stat& seen, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == ENXIO && S_ISFIFO(seen.st_mode)) return std::string("No program is reading from the pipe");
        return errnoText(err);
    }
    const auto fail = [fd](int err) -> std::optional<std::string> {
        ::close(fd);
        return errnoText(err);
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(errno);
    // Replaced since it was looked at: what stands there now is not written.
    if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return kindText(st.st_mode);
    }
    // The reader sets the pace from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    // A reader that goes away ends the write with an error, said as any other,
    // not with a signal that would end the process unheard.
    std::signal(SIGPIPE, SIG_IGN);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(fd) != 0) return errnoText(errno);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write(const fs::path& target, std::string_view bytes) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    // The folder is the one the user named; links at the name are followed
    // only where no one but the user (or root) can have put them.
    const auto followed = RozuVadi::AtomicFile::followOwnLinks(folder, target.filename());
    if (const auto* why = std::get_if<std::string>(&followed)) {
        // Said after a colon, as the system's own reasons are: capitalised.
        std::string said = *why;
        if (!said.empty() && said[0] >= 'a' && said[0] <= 'z') said[0] = static_cast<char>(said[0] - 'a' + 'A');
        return said;
    }
    const fs::path& path = std::get<fs::path>(followed);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return errnoText(errno);
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        return writeInto(path, st, bytes);
    } else if (!S_ISREG(st.st_mode)) {
        return kindText(st.st_mode);
    }
    // A new file gets the mode any program gives a file the user names.
    return RozuVadi::AtomicFile::write(path, bytes, {.mode = std::nullopt});
}

}  // namespace Tollbeam::OutputFile
