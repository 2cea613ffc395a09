#pragma once
// Whole-file replacement that a reader never sees half done.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

namespace RozuVadi::AtomicFile {

struct Options {
    // Mode of the new file, whatever the umask: our files are the user's own.
    // Without one the process's default for new files holds (0666 less the
    // umask), as it should for a file at a path the user named.
    std::optional<mode_t> mode = 0600;
    // Flush the file and its folder to disk before and after the rename.
    bool durable = true;
};

// Writes `bytes` to a fresh hidden file beside `target` (".<name>.<random>.tmp",
// created exclusively, links not followed), then renames it over `target`.
// Returns the reason on failure, after removing the temporary file.
std::optional<std::string> write(const std::filesystem::path& target, std::string_view bytes, Options options = {});

// Follows symbolic links from `p` to the path that finally names a file (or
// nothing yet), so that a write there replaces the link's target and leaves the
// link a link. Nothing on a loop or an unreadable link.
std::optional<std::filesystem::path> resolveLinks(std::filesystem::path p);

// As resolveLinks, but a link is followed only when it is this user's and lies
// in a folder of this user's that no one else may write to: another local user
// could otherwise point the file at anything this user can write. The path to
// write, or why a link was not followed.
std::variant<std::filesystem::path, std::string> resolveOwnLinks(std::filesystem::path p);

// Makes `dir` with every missing folder above it, each 0700 whatever the umask
// (the XDG rule for the folders a program has to make); folders that are there
// are left as they are. Why, when `dir` is not a folder afterwards.
std::optional<std::string> makeFolders(const std::filesystem::path& dir);

}  // namespace RozuVadi::AtomicFile
