#pragma once
// Shared test helpers: scratch folders, an isolated home, small file writers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"

namespace TestSupport {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tollbeam-test-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // Restore permissions that a test may have taken away, so removal works.
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

// Sets (or unsets, with nullopt) one environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Points HOME, the agents' folders and the program's own folders at a fresh
// scratch home, so no test ever touches the real user's files.
class ScopedHome {
public:
    ScopedHome()
        : home_(dir_.path()),
          homeEnv_("HOME", home_.string()),
          claude_("CLAUDE_CONFIG_DIR", (home_ / ".claude").string()),
          codex_("CODEX_HOME", (home_ / ".codex").string()),
          xdg_("XDG_DATA_HOME", (home_ / ".local/share").string()),
          opencodeDb_("OPENCODE_DB", std::nullopt) {
        RozuVadi::AppPaths::setHomeForTesting(home_);
    }
    ~ScopedHome() { RozuVadi::AppPaths::setHomeForTesting(std::nullopt); }
    const fs::path& path() const { return home_; }
    fs::path operator/(const fs::path& p) const { return home_ / p; }

private:
    TempDir dir_;
    fs::path home_;
    ScopedEnv homeEnv_, claude_, codex_, xdg_, opencodeDb_;
};

// Writes `content` to `path`, creating parent folders.
inline void writeFile(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void appendFile(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets the process's umask for the scope (children started meanwhile inherit it).
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

// The permission bits of everything under `root` (links not followed), by path
// relative to it, with a trailing "/" on folders: {"a/": 0700, "a/b.json": 0600}.
inline std::map<std::string, mode_t> modesUnder(const fs::path& root) {
    std::map<std::string, mode_t> modes;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        const std::string name = it->path().lexically_relative(root).string() + (S_ISDIR(st.st_mode) ? "/" : "");
        modes[name] = st.st_mode & 07777;
    }
    return modes;
}

inline fs::path fixture(const fs::path& relative) { return fs::path(TOLLBEAM_FIXTURES) / relative; }

}  // namespace TestSupport
