#pragma once
// Codex keeps each session as a "rollout" JSON-lines file; this reader finds
// them and turns one into a SessionData of agent codex.
#include <filesystem>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi {

class CodexReader {
public:
    // Folders that hold rollout files at any depth, in listing order.
    std::vector<std::filesystem::path> roots;

    // Without a list the reader takes defaultRoots(); a given list is used as is.
    explicit CodexReader(std::optional<std::vector<std::filesystem::path>> roots = std::nullopt);

    // $CODEX_HOME (when set, even empty) or ~/.codex, followed by "sessions" and
    // "archived_sessions"; only those that exist.
    static std::vector<std::filesystem::path> defaultRoots();

    // Every "rollout-*.jsonl" file under the roots, newest modification first
    // (ties keep walking order). Links to folders are not followed; folders that
    // cannot be read contribute nothing.
    std::vector<std::filesystem::path> sessionFiles() const;

    // One rollout file as a session. Never throws; a file that cannot be read
    // gives a session without requests, and `status` (when given) tells whether
    // the file was missing or failed to read.
    SessionData readSession(const std::filesystem::path& file, JSONL::ReadResult* status = nullptr) const;

    // Token counts of one Codex usage object ("input_tokens" includes cached
    // and written tokens; uncached input never goes below 0).
    static TokenUsage usage(simdjson::dom::object usageObject);
};

}  // namespace RozuVadi
