#pragma once
// OpenCode keeps its sessions in SQLite databases, one per release channel, and
// an upgraded database holds two generations of tables side by side. This
// reader opens every database read-only and turns them into one SessionData of
// agent opencode per session, each message counted once.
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
    // One database named by the caller: only that file is read.
    std::optional<std::filesystem::path> databaseURL;
    // OpenCode's data folder, listed at every read for "opencode.db" and the
    // other release channels' "opencode-<channel>.db".
    std::optional<std::filesystem::path> dataFolder;
    // The database OPENCODE_DB names, read besides the folder's.
    std::optional<std::filesystem::path> namedDatabase;
    // How long a query waits while OpenCode holds a lock.
    std::chrono::milliseconds busyTimeout{500};

    // With a location, only that file. Without one, the default data folder and
    // the file OPENCODE_DB names (relative to that folder), both taken now.
    explicit OpenCodeReader(std::optional<std::filesystem::path> databaseURL = std::nullopt);

    // $XDG_DATA_HOME (when set, even empty) or ~/.local/share, followed by "opencode".
    static std::filesystem::path defaultDataFolder();

    // Whether there is anywhere to look at all.
    bool hasLocation() const { return databaseURL || dataFolder || namedDatabase; }

    // The databases to read now, each file once: the given file; or the data
    // folder's opencode.db, its channel databases by name, then OPENCODE_DB's.
    std::vector<std::filesystem::path> databases() const;

    // Every session of every database, sessions without requests included, in no
    // particular order. A message id counts once (the newer table generation,
    // then the earlier database wins), and a message that a fork copied counts
    // only in the session it was first written to. Never throws. `status` (when
    // given) is missing when no database is there, failed when one cannot be
    // opened or a query does not run to its end (locked, corrupt, I/O error);
    // the sessions returned are then what could be read. Missing tables or
    // columns are no failure: what the others hold is read.
    std::vector<SessionData> readSessions(JSONL::ReadResult* status = nullptr) const;

    // The read-only SQLite URI for a database path: every byte outside the
    // unreserved set and "/" is percent-encoded, so "?", "#" and "%" in a folder
    // name cannot change what is opened.
    static std::string sqliteURI(const std::filesystem::path& database);
};

}  // namespace RozuVadi
