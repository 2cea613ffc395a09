#pragma once
// The per-user folders where Tollbeam keeps its own files, and the one-time
// move of the former product's folders.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace RozuVadi::AppPaths {

// The current user's home: $HOME when set and absolute, else the user database.
// Computed once and fixed for the run.
std::filesystem::path home();
std::filesystem::path support();
std::filesystem::path caches();
// Where the app keeps the user's settings (defaults.json).
std::filesystem::path config();
std::filesystem::path legacySupport();
std::filesystem::path legacyCaches();

// The same folders under an explicit home.
std::filesystem::path supportIn(const std::filesystem::path& home);
std::filesystem::path cachesIn(const std::filesystem::path& home);
std::filesystem::path configIn(const std::filesystem::path& home);
std::filesystem::path legacySupportIn(const std::filesystem::path& home);
std::filesystem::path legacyCachesIn(const std::filesystem::path& home);

// Moves the former product's folders to the new names when the new ones do not
// exist yet and the former ones are the user's own; never replaces or merges
// anything. Reports nothing.
void migrateLegacy();
void migrateLegacy(const std::filesystem::path& home);

// A path as the user knows it: the home folder written "~" when the path lies
// under it as whole components. The home is compared as tidied ("//", "/./",
// "/../" and a trailing "/" taken out), however $HOME spells it.
std::string shownPath(const std::filesystem::path& file);
std::string shownPath(const std::filesystem::path& file, const std::filesystem::path& home);

// ---- Trust ------------------------------------------------------------------
// The base folders (~/.cache, ~/.config, ~/.local/share) may be open to every
// user (a program run under umask 000 leaves them so), so whatever stands at
// Tollbeam's names there may have been put there by someone else.

// One of Tollbeam's folders as found before use.
struct Folder {
    enum class State {
        usable,   // a real folder of the user's, or the user's own link to one
        missing,  // nothing there (and not made)
        refused,  // another user's doing, or within another user's reach: not used
        failed,   // the user's own, but no folder (a file there) or not reachable
    };
    State state = State::missing;
    std::filesystem::path path;  // usable: the folder itself, links resolved
    std::string why;             // refused, failed: what follows its path ("is a link of another user's")
    bool usable() const { return state == State::usable; }
};

// Checks a folder of Tollbeam's before it is used. It is used when it is a real
// folder of the user's, or the user's own link to one, followed as
// `AtomicFile::followOwnLinks` follows a link. Tollbeam's own folders
// (support, caches, config) that others may write to are set to 0700 (they are
// Tollbeam's); any other folder must already be closed to others. With
// `create`, a missing folder is made 0700, with its missing parents. A refusal
// is said once on standard error, with what it means for the user.
Folder ownFolder(const std::filesystem::path& dir, bool create);

// Tollbeam's own folders that are there but not used, each with why, in the
// order support, caches, config. Looks, tightens and says as ownFolder does.
struct Refusal {
    std::filesystem::path folder;
    std::string why;
    bool operator==(const Refusal&) const = default;
};
std::vector<Refusal> refusedFolders();

// Says a line on standard error ("Tollbeam: " + line), once per process.
void sayOnce(const std::string& line);

// The owner of a file as the trust checks see it.
uid_t ownerOf(const struct stat& st);
// This process's user.
uid_t user();

// Tests that cannot give files away (not run as root) name another owner for
// the files they plant; nullopt from the function keeps the real owner.
using OwnerOverride = std::function<std::optional<uid_t>(const struct stat&)>;
void setOwnerOverrideForTesting(OwnerOverride owner);

// Tests point the whole process at a scratch home; nullopt restores the real one.
void setHomeForTesting(std::optional<std::filesystem::path> home);

}  // namespace RozuVadi::AppPaths
