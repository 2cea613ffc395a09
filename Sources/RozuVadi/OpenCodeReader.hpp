#pragma once
// OpenCode keeps every session in one SQLite database; this reader opens it
// read-only and turns it into one SessionData of agent opencode per session.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Models.hpp"

namespace RozuVadi {

class OpenCodeReader {
public:
    // The database file; absent means there is no OpenCode database.
    std::optional<std::filesystem::path> databaseURL;
    // How long a query waits while OpenCode holds a lock.
    std::chrono::milliseconds busyTimeout{500};

    // Without a location the reader takes defaultDatabase(), looked up once here.
    explicit OpenCodeReader(std::optional<std::filesystem::path> databaseURL = std::nullopt);

    // $XDG_DATA_HOME (when set, even empty) or ~/.local/share, followed by
    // "opencode/opencode.db"; absent when nothing exists there.
    static std::optional<std::filesystem::path> defaultDatabase();

    // Every session of the database, sessions without requests included, in no
    // particular order. Never throws. `status` (when given) is missing when there
    // is no database, failed when it cannot be opened or a query does not run to
    // its end (locked, corrupt, missing table or column); the sessions returned
    // are then what could be read.
    std::vector<SessionData> readSessions(JSONL::ReadResult* status = nullptr) const;

    // The read-only SQLite URI for a database path: every byte outside the
    // unreserved set and "/" is percent-encoded, so "?", "#" and "%" in a folder
    // name cannot change what is opened.
    static std::string sqliteURI(const std::filesystem::path& database);
};

}  // namespace RozuVadi
