#pragma once
// The file a rendering mode writes its picture to, written as the user meant
// the path they named, whatever stands there.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Tollbeam::OutputFile {

// Writes `bytes` to `target`:
// - nothing there, or a regular file: written whole (a temporary file renamed
//   into place), so a failure leaves no half picture;
// - a link of the user's (or root's) is followed to what it names, which these
//   same rules then write; the link stays a link. A link another user could
//   have put there is not followed;
// - a pipe that a program reads, or a character device the user may write
//   (/dev/null, a terminal): written into, never replaced;
// - anything else (a folder, a socket, a block device, a pipe no one reads):
//   refused, left as it is.
// Why it could not, in words that follow "could not write <target>: ".
std::optional<std::string> write(const std::filesystem::path& target, std::string_view bytes);

}  // namespace Tollbeam::OutputFile
