/*
 * Locates the agents' command-line programs and prepares the environment to start them with. A
 * look-up goes from the cache to a few usual folders and only then to the user's login shell,
 * which is slow; what it finds is cached until the file is no longer executable. The environment
 * is the app's own, less the variables it set for itself, with a rebuilt PATH. All state sits in
 * one process-wide object with a separate mutex for each concern, so that options, shells and
 * variables stay reachable while a look-up holds the main lock.
 */
#include "Model/AgentCLI.hpp"

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/SessionCommand.hpp"
#include "RozuVadi/AppPaths.hpp"

extern char** environ;

namespace Tollbeam::AgentCLI {

namespace fs = std::filesystem;
using RozuVadi::Agent;

namespace {

// Process-wide and never destroyed: a look-up may still run on a worker thread
// while the process ends.
struct State {
    std::mutex lock;  // held for a whole look-up
    // Guarded by `lock`; holds successful look-ups only.
    std::map<Agent, fs::path> cache;
    std::mutex optionsLock;
    Options options;
    std::mutex shellsLock;
    // The shells running right now, so that cancelLookups() can kill them.
    std::set<pid_t> shells;
    std::atomic<bool> cancelled{false};
    std::mutex ownLock;
    std::map<std::string, std::string> own;  // variables the app set for itself
};

State& state() {
    static State* s = new State;
    return *s;
}

Options currentOptions() {
    // Returns a copy, so the lock is not held while the options are in use.
    std::lock_guard g(state().optionsLock);
    return state().options;
}

fs::path home(const Options& o) { return o.home ? *o.home : RozuVadi::AppPaths::home(); }

// The user's login shell from the user database, else $SHELL, else sh.
std::string loginShell() {
    std::vector<char> buf(16384);
    struct passwd pw {}, *found = nullptr;
    // The call can return 0 and still leave `found` null when the user has no entry, so both are
    // checked. An entry too big for the buffer makes it fail, and $SHELL is tried next.
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
        found->pw_shell[0] == '/' && isExecutableFile(found->pw_shell))
        return found->pw_shell;
    if (const char* s = std::getenv("SHELL"); s && s[0] == '/' && isExecutableFile(s)) return s;
    return "/bin/sh";
}

std::optional<fs::path> shellLookup(const std::string& name, const Options& o) {
    std::string shell = o.shell ? *o.shell : loginShell();
    auto& st = state();
    // Login and interactive together make the shell read both its profile and its interactive
    // start-up files, either of which may extend PATH.
    auto r = runSessionCommand(
        {shell, "-l", "-i", "-c", "command -v -- " + name}, o.shellLimit, 1 << 20, &st.cancelled,
        [&](pid_t pid) {
            std::lock_guard g(st.shellsLock);
            st.shells.insert(pid);
        },
        [&](pid_t pid) {
            std::lock_guard g(st.shellsLock);
            st.shells.erase(pid);
        });
    if (!r.launched || r.timedOut) return std::nullopt;
    // The last line that is an executable absolute path: start-up files may print
    // other lines first.
    std::vector<std::string> lines;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    // Searched from the end: for "Welcome" followed by "/opt/x/bin/codex" the second line is
    // taken. An alias is printed as a definition, does not start with a slash and is passed over.
    // Empty lines were dropped above, so the first character exists.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
        if ((*it)[0] == '/' && isExecutableFile(*it)) return fs::path(*it);
    return std::nullopt;
}

}  // namespace

std::string programName(Agent agent) {
    switch (agent) {
        case Agent::claudeCode: return "claude";
        case Agent::codex: return "codex";
        case Agent::opencode: return "opencode";
    }
    return "claude";
}

bool isExecutableFile(const fs::path& p) {
    struct stat st {};
    // The regular-file test matters because folders usually carry the execute permission too. stat
    // follows symbolic links, so a link to a program counts.
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::optional<fs::path> cached(Agent agent) {
    auto& st = state();
    // Never waits: a look-up can hold this lock for as long as a shell takes to start. An empty
    // result therefore means "not known right now", not "not installed".
    std::unique_lock g(st.lock, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    auto it = st.cache.find(agent);
    if (it == st.cache.end()) return std::nullopt;
    // A program that went away since is looked up again.
    if (!isExecutableFile(it->second)) {
        st.cache.erase(it);
        return std::nullopt;
    }
    return it->second;
}

std::optional<fs::path> path(Agent agent) {
    auto& st = state();
    // Held to the end, so a second caller waits and then finds the first one's result in the cache
    // instead of starting another shell. This can block for the whole shell limit, so it does not
    // belong on the main thread.
    std::lock_guard g(st.lock);
    if (auto it = st.cache.find(agent); it != st.cache.end()) {
        if (isExecutableFile(it->second)) return it->second;
        st.cache.erase(it);
    }
    const Options o = currentOptions();
    const std::string n = programName(agent);
    const std::string h = home(o).string();
    std::optional<fs::path> found;
    // The first hit wins. For claude and the home folder /home/u the list starts with
    // /home/u/.local/bin/claude and ends with /home/u/.claude/bin/claude.
    for (const std::string& candidate : {h + "/.local/bin/" + n, "/opt/homebrew/bin/" + n, "/usr/local/bin/" + n,
                                         h + "/.claude/local/" + n, h + "/." + n + "/bin/" + n}) {
        if (isExecutableFile(candidate)) {
            found = fs::path(candidate);
            break;
        }
    }
    if (!found) found = shellLookup(n, o);
    // A failure is not cached, so a program installed later is found by the next call.
    if (!found) return std::nullopt;
    st.cache[agent] = *found;
    return found;
}

std::optional<fs::path> shellLookup(const std::string& name) { return shellLookup(name, currentOptions()); }

Environment currentEnvironment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        // Splits at the first equals sign, so "A=b=c" gives A the value "b=c"; entries with no
        // name or no sign are skipped.
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

void noteOwnVariable(const std::string& name, const std::string& value) {
    std::lock_guard g(state().ownLock);
    state().own[name] = value;
}

Environment environment(const fs::path& program) {
    Environment base = currentEnvironment();
    {
        std::lock_guard g(state().ownLock);
        // Removed only while the value is still the one noted: if the app noted X as "1" but the
        // environment now says "2", someone else set it and it stays.
        for (const auto& [name, value] : state().own)
            if (auto it = base.find(name); it != base.end() && it->second == value) base.erase(it);
    }
    return environment(program, std::move(base), home(currentOptions()));
}

Environment environment(const fs::path& program, Environment env, const fs::path& homeFolder) {
    const std::string h = homeFolder.string();
    // Order decides which program is found first. The program's own folder leads, so helpers
    // installed beside it, such as its interpreter, win over others of the same name; the
    // inherited PATH comes last. Duplicates are harmless and stay.
    std::vector<std::string> entries{program.parent_path().string(),
                                     h + "/.local/bin",
                                     "/opt/homebrew/bin",
                                     "/usr/local/bin",
                                     "/usr/bin",
                                     "/bin",
                                     "/usr/sbin",
                                     "/sbin"};
    if (auto it = env.find("PATH"); it != env.end()) {
        std::string_view rest = it->second;
        // Takes the last piece before leaving, as it has no colon after it. "/usr/bin::bin" yields
        // "/usr/bin", an empty entry and "bin", of which only the first passes the filter below.
        for (;;) {
            auto colon = rest.find(':');
            entries.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // A relative entry would make the agent run programs from whatever folder it
    // works in; an empty one means the same.
    std::string path;
    for (const auto& e : entries) {
        if (e.empty() || e[0] != '/') continue;
        if (!path.empty()) path += ':';
        path += e;
    }
    env["PATH"] = path;
    // These variables describe a Claude Code session the app itself may have been started from;
    // the new process must not take them for its own.
    env.erase("CLAUDECODE");
    env.erase("CLAUDE_CODE_ENTRYPOINT");
    env.erase("CLAUDE_CODE_SSE_PORT");
    env["TERM"] = "dumb";
    return env;
}

void cancelLookups() {
    auto& st = state();
    // Set before the kill, so a look-up that has not registered its shell yet can still see it. It
    // stays set until resetForTesting().
    st.cancelled = true;
    // Takes shellsLock and not `lock`, which path() holds throughout the look-up that is to be
    // ended here.
    std::lock_guard g(st.shellsLock);
    // The negative id signals the whole process group, so programs started by the shell's start-up
    // files end with it.
    for (pid_t pid : st.shells) ::kill(-pid, SIGKILL);
}

void setOptionsForTesting(Options o) {
    std::lock_guard g(state().optionsLock);
    state().options = std::move(o);
}

void resetForTesting() {
    auto& st = state();
    // Waits for a running look-up to finish, so it cannot store its result after the cache was
    // cleared. The options are left as they are.
    std::lock_guard g(st.lock);
    st.cache.clear();
    st.cancelled = false;
    std::lock_guard own(st.ownLock);
    st.own.clear();
}

}  // namespace Tollbeam::AgentCLI
