#pragma once
// Finds the agents' command-line programs and builds the environment they run in.
// A program found once is remembered for the rest of the run.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "RozuVadi/Models.hpp"

namespace Tollbeam::AgentCLI {

using Environment = std::map<std::string, std::string>;

// "claude", "codex", "opencode".
std::string programName(RozuVadi::Agent agent);

// The program of the agent: the remembered one, else the first of the fixed
// folders, else what the user's login shell finds. Blocks for up to the shell
// limit and holds one lock for the whole look-up; call it off the main thread
// unless cached() already answered.
std::optional<std::filesystem::path> path(RozuVadi::Agent agent);
// The remembered program, without waiting for a look-up that runs; none when there
// is none or when the remembered file is no longer an executable file.
std::optional<std::filesystem::path> cached(RozuVadi::Agent agent);

// Asks the login shell where the program is (`<shell> -l -i -c "command -v -- <name>"`),
// in a session of its own; its process group is killed when it runs past the limit.
std::optional<std::filesystem::path> shellLookup(const std::string& name);

// The child's environment: the application's own, with PATH led by the program's
// folder and the usual program folders (no empty or relative entries), the
// variables of an enclosing agent session removed, and TERM=dumb.
Environment environment(const std::filesystem::path& program);
Environment environment(const std::filesystem::path& program, Environment base, const std::filesystem::path& home);
// The application's own environment.
Environment currentEnvironment();

// A variable the app set in its own environment for itself (the display platform
// the launcher chose under Wayland): the agents' environment leaves it out while it
// still holds that value, so their own programs choose for themselves.
void noteOwnVariable(const std::string& name, const std::string& value);

// A regular file (links followed) that this user may execute.
bool isExecutableFile(const std::filesystem::path& p);

// Ends any shell look-up that runs and makes later ones fail at once (quitting).
void cancelLookups();

// What the look-up depends on; tests point it at a scratch home and a fake shell.
struct Options {
    std::optional<std::filesystem::path> home;  // default: the user's home
    std::optional<std::string> shell;           // default: the user's login shell
    std::chrono::milliseconds shellLimit{6000};
};
void setOptionsForTesting(Options o);
// Forgets every remembered program, a cancellation and the variables noted as the app's own.
void resetForTesting();

}  // namespace Tollbeam::AgentCLI
