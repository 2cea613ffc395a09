#pragma once
// Tollbeam's hook entries in Claude Code's user settings file: install, bring
// up to date, remove. Only our own entries change; everything else in the file
// (other keys, other events, the user's hooks) is written back as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace RozuVadi::ClaudeHookInstaller {

using Settings = nlohmann::ordered_json;

// The five events we register, in the order we write them.
inline constexpr std::string_view kEvents[] = {
    "PermissionRequest", "Stop", "UserPromptSubmit", "PostToolUse", "PermissionDenied"};

// Name of the one-time copy kept beside the settings file.
inline constexpr std::string_view kBackupName = "settings.json.tollbeam-backup";

// Largest settings file we read; Claude Code's are a few kilobytes, and a
// larger one is refused (install and uninstall fail, the queries see no hooks).
inline constexpr std::uint64_t kMaxSettingsBytes = std::uint64_t{16} << 20;
std::uint64_t maxSettingsBytes();
// Changes the cap for the whole process (tests use a small one); 0 restores
// the default. Returns the earlier cap.
std::uint64_t setMaxSettingsBytes(std::uint64_t bytes);

// Outcome of a write. `error` holds an English sentence fit for an alert; when
// it is set the settings file kept its earlier content.
struct Result {
    std::filesystem::path settingsFile;
    std::optional<std::string> error;

    bool ok() const { return !error.has_value(); }
};

// The settings file: the first non-empty piece of CLAUDE_CONFIG_DIR (split at
// ","), else <home>/.claude; then "settings.json". Computed anew on every call.
std::filesystem::path settingsURL();
std::filesystem::path backupURL();

// The helper tool `tollbeam` beside the running executable; empty when the
// running executable cannot be found.
std::filesystem::path helperPath();

// The command text that runs `helper` through a shell: the plain path when it
// holds only harmless characters, else the path in single quotes.
std::string commandFor(const std::filesystem::path& helper);

// True when a hook object is one of ours (or the former product's): its command
// names the helper tool, plain or single-quoted, and its args are exactly ["hook"].
bool isOwnHook(const Settings& hook);

// Event name -> our group for that event, for the given helper tool.
Settings entries(const std::filesystem::path& helper = helperPath());

// Read-only queries. An unreadable or malformed settings file holds no hooks.
bool isInstalled();
std::optional<std::string> installedCommand();
bool needsUpdate(const std::filesystem::path& helper = helperPath());

// Empty entries of the user's that our groups filled: `"hooks": {}` and events
// whose list was empty ("Stop": []). A removal gives them back as they were,
// where it would otherwise drop what it emptied. Install notes them, for the
// settings file it wrote, in a small file of Tollbeam's own; removal reads and
// forgets them.
struct Kept {
    bool hooks = false;               // "hooks" was an empty object
    std::vector<std::string> events;  // these of our events were empty lists
    bool empty() const { return !hooks && events.empty(); }
    bool operator==(const Kept&) const = default;
};

// Where install notes what it filled, for every settings file it wrote.
std::filesystem::path keptURL();

// The settings without our hooks. Only groups and events that this removal left
// empty go; a group or event that was already empty, or still holds someone
// else's hook, stays as it was, and so do the entries `kept` names, emptied again.
Settings strip(Settings settings);
Settings strip(Settings settings, const Kept& kept);

// Writes our groups (after the user's own, one per event), replacing any
// earlier ones. Fails, writing nothing, when the existing file cannot be read
// or is not a JSON object, when its "hooks" is not an object or one of our
// events there holds something other than a list of groups (the user's own
// entry, which only they can mend), or when `helper` would not be recognised as ours.
Result install(const std::filesystem::path& helper = helperPath());

// Writes the settings without our hooks, leaving entries it cannot read as
// hook groups as they are; fails as install on a file it cannot read.
Result uninstall();

// Writes `settings` to the settings file: the folder is created when missing, the
// existing file is copied once to the backup while it is still the user's own
// (it holds no hook of Tollbeam's: a file Tollbeam made, or wrote into before,
// is not), then the new text replaces it atomically (through a symbolic link,
// keeping the file's mode).
Result save(const Settings& settings);

}  // namespace RozuVadi::ClaudeHookInstaller
