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

// The path that `folder / name` leads to, its links followed one step at a time
// and only where no one but the user (or root) can have put them: each link
// must be the user's or root's, and each folder in which a further name is
// looked up must be the user's or root's and writable by no one else, unless
// it is sticky. `folder` is one the caller has checked (it is not looked at
// again). The path (whose last name is no link; it may not exist), or why a
// link was not followed, in words that follow the starting path
// ("leads through /x/shared, which other users can change").
std::variant<std::filesystem::path, std::string> followOwnLinks(const std::filesystem::path& folder,
                                                                const std::filesystem::path& name);

// Reads a whole file that no one but the user can have written: a regular file
// (a link at its name is not followed) of the user's that no one else may
// write to, opened without blocking and judged on the opened descriptor.
struct OwnRead {
    enum class Result { ok, missing, ignored };
    Result result = Result::missing;
    // ignored: what follows the file's path ("belongs to another user",
    // "can be changed by other users", "is a folder", "is larger than 1 MiB").
    std::string why;
    // ignored because another user has or may have written it (its owner,
    // its mode), not because of what it is.
    bool untrusted = false;
    bool ok() const { return result == Result::ok; }
};
OwnRead readOwnFile(const std::filesystem::path& file, std::string& out, std::uint64_t maxBytes);

// Makes `dir` with every missing folder above it, each 0700 whatever the umask
// (the XDG rule for the folders a program has to make); folders that are there
// are left as they are. Why, when `dir` is not a folder afterwards.
std::optional<std::string> makeFolders(const std::filesystem::path& dir);

}  // namespace RozuVadi::AtomicFile
