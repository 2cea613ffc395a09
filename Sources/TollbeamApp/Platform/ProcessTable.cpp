/*
 * Reads process ids, names, parents and working folders from a /proc-like tree. With a user id
 * set, listing, names and folders cover only that user's processes, while statFields() and
 * parent() do not filter, so a chain of parents can pass through other users' processes. Processes
 * may end between two reads, so each query can come back empty.
 */
#include "Platform/ProcessTable.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include <QString>

namespace Tollbeam {

namespace {

std::optional<pid_t> parsePid(std::string_view s) {
    // Ten digits hold INT_MAX and cannot overflow the long long.
    if (s.empty() || s.size() > 10) return std::nullopt;
    long long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole text must be a number: "12a" stops early and is refused, as are "self", 0 and
    // negatives.
    if (ec != std::errc() || p != s.data() + s.size() || v <= 0 || v > INT_MAX) return std::nullopt;
    return static_cast<pid_t>(v);
}

// A small /proc file read whole (they are a few hundred bytes); never follows
// a file that keeps growing.
std::optional<std::string> readSmall(const std::filesystem::path& file, std::size_t cap = 4096) {
    // Non-blocking, so opening something like a pipe under the root cannot hang.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out(cap, '\0');
    std::size_t got = 0;
    while (got < cap) {
        ssize_t n = ::read(fd, out.data() + got, cap - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop; what was read so far is returned.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(got);
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> statFields(const std::filesystem::path& root, pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto raw = readSmall(root / std::to_string(pid) / "stat");
    if (!raw) return std::nullopt;
    // "pid (name) S ppid ...": the name may hold spaces and parentheses.
    auto close = raw->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // Starts after the name, so index 0 is the state and 1 the parent: "42 (a) b) S 7" gives "S",
    // "7".
    std::vector<std::string> fields;
    std::string_view rest(*raw);
    rest.remove_prefix(close + 1);
    while (true) {
        while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\n')) rest.remove_prefix(1);
        if (rest.empty()) break;
        auto end = rest.find_first_of(" \n");
        fields.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    return fields;
}

const ProcessTable& ProcessTable::system() {
    // Limited to the processes of the user running the application.
    static const ProcFsTable table("/proc", ::getuid());
    return table;
}

ProcFsTable::ProcFsTable(std::filesystem::path root, std::optional<uid_t> uid) : root_(std::move(root)), uid_(uid) {}

bool ProcFsTable::visible(pid_t pid) const {
    if (!uid_) return true;
    struct stat st {};
    // The process folder's owner stands for the process's user; a process that has ended is not
    // visible.
    if (::stat((root_ / std::to_string(pid)).c_str(), &st) != 0) return false;
    return st.st_uid == *uid_;
}

std::vector<pid_t> ProcFsTable::allPids() const {
    std::vector<pid_t> pids;
    DIR* dir = ::opendir(root_.c_str());
    if (!dir) return pids;
    while (dirent* e = ::readdir(dir)) {
        // Skips the entries of /proc that are not processes.
        auto pid = parsePid(e->d_name);
        if (pid && visible(*pid)) pids.push_back(*pid);
    }
    ::closedir(dir);
    std::sort(pids.begin(), pids.end());
    return pids;
}

std::optional<std::string> ProcFsTable::name(pid_t pid) const {
    if (pid <= 0 || !visible(pid)) return std::nullopt;
    auto raw = readSmall(root_ / std::to_string(pid) / "comm", 256);
    if (!raw || raw->empty()) return std::nullopt;
    if (auto nul = raw->find('\0'); nul != std::string::npos) raw->resize(nul);
    if (!raw->empty() && raw->back() == '\n') raw->pop_back();
    if (raw->empty()) return std::nullopt;
    // The kernel cuts long names by bytes, perhaps inside a character; the round trip through
    // QString replaces broken UTF-8.
    return QString::fromUtf8(raw->data(), static_cast<qsizetype>(raw->size())).toStdString();
}

std::optional<pid_t> ProcFsTable::parent(pid_t pid) const {
    const auto fields = statFields(root_, pid);
    if (!fields || fields->size() < 2) return std::nullopt;
    const std::string& ppid = (*fields)[1];
    // parsePid() refuses 0, yet here it is a real answer: the process has no parent in view,
    // unlike none, which means unknown.
    if (ppid == "0") return pid_t{0};
    return parsePid(ppid);
}

std::optional<std::string> ProcFsTable::cwd(pid_t pid) const {
    if (pid <= 0 || !visible(pid)) return std::nullopt;
    std::string buf(PATH_MAX + 1, '\0');
    ssize_t n = ::readlink((root_ / std::to_string(pid) / "cwd").c_str(), buf.data(), buf.size());
    // readlink() cuts a long target without an error, so a completely filled buffer is treated as
    // cut and refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    if (buf.front() != '/') return std::nullopt;  // not a folder (an anonymous or odd link)
    if (buf.find('\0') != std::string::npos) return std::nullopt;
    return buf;
}

}  // namespace Tollbeam
