// Hostile sizes, measured by hand: work must stay linear in the input and
// memory bounded.
//   log       a Claude Code transcript whose first line is one huge JSON object
//             (2 GiB by default), then one ordinary request line; the reader
//             must pass over the huge line and still count the request.
//   settings  a Claude Code settings.json with 80,000 keys of its own beside
//             the hooks: the installer's queries, an install and an uninstall.
// Everything is written under a fresh folder in /tmp and removed at the end.
// Prints one JSON object with seconds and the peak resident size.
//
//   tollbeam-hostile [--log-mib 2048] [--keys 80000] [--only log|settings]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/JSONL.hpp"

using namespace RozuVadi;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long peakKiB() {
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

const char* kRequestLine =
    R"({"type":"assistant","timestamp":"2026-03-01T10:00:00Z","sessionId":"S1","requestId":"req_1",)"
    R"("message":{"id":"msg_1","model":"claude-sonnet-4-5","usage":{"input_tokens":10,"output_tokens":20,)"
    R"("cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})"
    "\n";

// The huge line is an assistant line whose text goes on and on.
bool writeLog(const fs::path& file, std::uint64_t hugeBytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string head = R"({"type":"assistant","message":{"content":[{"type":"text","text":")";
    const std::string chunk(1u << 20, 'x');
    bool ok = writeAll(fd, head);
    for (std::uint64_t left = hugeBytes; ok && left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
        ok = writeAll(fd, std::string_view(chunk).substr(0, n));
        left -= n;
    }
    ok = ok && writeAll(fd, "\"}]}}\n") && writeAll(fd, kRequestLine);
    return ::close(fd) == 0 && ok;
}

bool writeSettings(const fs::path& file, int keys) {
    std::string text = "{\n";
    for (int i = 0; i < keys; ++i) text += fmt::format("  \"key{:06}\": \"value {}\",\n", i, i);
    text += R"(  "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/usr/bin/true"}]}]})"
            "\n}\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = writeAll(fd, text);
    return ::close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t logMiB = 2048;
    int keys = 80000;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--log-mib" && i + 1 < argc) logMiB = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--keys" && i + 1 < argc) keys = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc) only = argv[++i];
        else {
            std::fprintf(stderr, "usage: tollbeam-hostile [--log-mib N] [--keys N] [--only log|settings]\n");
            return 2;
        }
    }

    std::string tmpl = (fs::temp_directory_path() / "tollbeam-hostile-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const fs::path root = tmpl;
    ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    // The installer also keeps a note under Tollbeam's own folder: a scratch one.
    RozuVadi::AppPaths::setHomeForTesting(root / "home");
    fs::create_directories(root / "claude");

    std::string out = "{";
    if (only.empty() || only == "log") {
        const fs::path log = root / "huge.jsonl";
        if (!writeLog(log, logMiB << 20)) {
            std::fprintf(stderr, "could not write %s\n", log.c_str());
            fs::remove_all(root);
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const SessionData session = ClaudeCodeReader().readSession(log, false);
        const double seconds = since(t0);
        out += fmt::format(R"("logBytes":{},"logSeconds":{:.3f},"logRequests":{},"logPeakKiB":{})",
                           fs::file_size(log), seconds, session.main.size(), peakKiB());
        fs::remove(log);
    }
    if (only.empty() || only == "settings") {
        const fs::path settings = root / "claude" / "settings.json";
        if (!writeSettings(settings, keys)) return 1;
        const std::uint64_t bytes = fs::file_size(settings);
        const fs::path helper = "/opt/tollbeam/tollbeam";
        auto t0 = std::chrono::steady_clock::now();
        const bool installed = ClaudeHookInstaller::isInstalled();
        const bool update = ClaudeHookInstaller::needsUpdate(helper);
        const double query = since(t0);
        t0 = std::chrono::steady_clock::now();
        const auto install = ClaudeHookInstaller::install(helper);
        const double installSeconds = since(t0);
        t0 = std::chrono::steady_clock::now();
        const bool nowInstalled = ClaudeHookInstaller::isInstalled() && !ClaudeHookInstaller::needsUpdate(helper);
        const auto uninstall = ClaudeHookInstaller::uninstall();
        const double uninstallSeconds = since(t0);
        out += fmt::format(R"({}"settingsKeys":{},"settingsBytes":{},"querySeconds":{:.3f},"installSeconds":{:.3f},)"
                           R"("checkAndUninstallSeconds":{:.3f},"ok":{},"peakKiB":{})",
                           out.size() > 1 ? "," : "", keys, bytes, query, installSeconds, uninstallSeconds,
                           !installed && update && install.ok() && nowInstalled && uninstall.ok(), peakKiB());
    }
    out += "}";
    fmt::print("{}\n", out);
    fs::remove_all(root);
    return 0;
}
