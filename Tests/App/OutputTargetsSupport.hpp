#pragma once
// What may stand where a picture is to be written: a pipe with a program
// reading it, device nodes like /dev/null and /dev/full, a socket.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>

namespace OutputTargets {

namespace fs = std::filesystem;

// Reads a pipe as `cat pipe > out` would: a reader from the start (so a writer
// that opens it without waiting finds one), reading on while the writer
// writes, until the writer closes it or `finish` finds none came.
class PipeReader {
public:
    explicit PipeReader(const fs::path& fifo) : fd_(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~PipeReader() { finish(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    bool reading() const { return fd_ >= 0; }
    // Everything read, once the writer has closed the pipe (call it after the
    // writer ended).
    const QByteArray& finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return data_;
    }

private:
    void run() {
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[65536];
                const ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0) {
                    data_.append(buf, static_cast<int>(n));
                    continue;
                }
                // Nothing left and the writer gone.
                if (n == 0 && (p.revents & POLLHUP)) return;
                if (n < 0 && errno != EAGAIN && errno != EINTR) return;
                continue;
            }
            if (stop_) return;
        }
    }

    int fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    QByteArray data_;
};

// A character device node like /dev/null (1, 3) or /dev/full (1, 7); false
// where this user may not make device nodes.
inline bool makeCharDevice(const fs::path& path, unsigned major, unsigned minor) {
    return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, minor)) == 0;
}

// A Unix socket bound at `path`, listening; its descriptor (the caller closes it), or -1.
inline int makeSocket(const fs::path& path) {
    sockaddr_un address{};
    if (path.native().size() >= sizeof(address.sun_path)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    address.sun_family = AF_UNIX;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What kind of thing stands at `path` (links not followed): S_IFIFO, S_IFCHR...; 0 when nothing.
inline mode_t kindAt(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & S_IFMT;
}

}  // namespace OutputTargets
