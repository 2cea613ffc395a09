#pragma once
// The per-user folders where Tollbeam keeps its own files, and the one-time
// move of the former product's folders.
#include <filesystem>
#include <optional>

namespace RozuVadi::AppPaths {

// The current user's home: $HOME when set and absolute, else the user database.
// Computed once and fixed for the run.
std::filesystem::path home();
std::filesystem::path support();
std::filesystem::path caches();
std::filesystem::path legacySupport();
std::filesystem::path legacyCaches();

// The same folders under an explicit home.
std::filesystem::path supportIn(const std::filesystem::path& home);
std::filesystem::path cachesIn(const std::filesystem::path& home);
std::filesystem::path legacySupportIn(const std::filesystem::path& home);
std::filesystem::path legacyCachesIn(const std::filesystem::path& home);

// Moves the former product's folders to the new names when the new ones do not
// exist yet; never replaces or merges anything. Reports nothing.
void migrateLegacy();
void migrateLegacy(const std::filesystem::path& home);

// A path as the user knows it: the home folder written "~" when the path lies
// under it as whole components.
std::string shownPath(const std::filesystem::path& file);

// Tests point the whole process at a scratch home; nullopt restores the real one.
void setHomeForTesting(std::optional<std::filesystem::path> home);

}  // namespace RozuVadi::AppPaths
