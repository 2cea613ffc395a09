#pragma once
// Whole-file replacement that a reader never sees half done.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace RozuVadi::AtomicFile {

struct Options {
    // Mode of the new file; without it the process's default for new files holds.
    std::optional<mode_t> mode;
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

}  // namespace RozuVadi::AtomicFile
