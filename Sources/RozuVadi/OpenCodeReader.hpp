#pragma once
// OpenCode keeps its sessions in SQLite databases, one per release channel, and
// an upgraded database holds two generations of tables side by side. This
// reader opens every database read-only and turns them into one SessionData of
// agent opencode per session, each message counted once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

    // What one session holds from a moment on, for following its running turn.
    struct Tail {
        // The session's requests in message order, each message once by id; a
        // request that follows a user message carries an (empty) prompt.
        SessionData session;
        // The last user message read: its time (the message's own, else its
        // row's, else the distant past), the row's creation time in
        // milliseconds (where a later read may start), and whether no request
        // has followed it yet.
        std::optional<Time> lastPrompt;
        std::int64_t lastPromptRow = 0;
        bool promptOpen = false;
    };

    // One session's messages whose rows were created at `sinceMs` or later
    // (all of them without it), read from every database and both table
    // generations by the rules of readSessions, through the session's index:
    // the cost follows the session's rows, not the database's. Only reads, and
    // a lock waits at most `busyTimeout`; `status` is failed when a query did
    // not run to its end (the tail is then what could be read).
    Tail readTail(std::string_view sessionId, std::optional<std::int64_t> sinceMs = std::nullopt,
                  JSONL::ReadResult* status = nullptr) const;

    // The read-only SQLite URI for a database path: every byte outside the
    // unreserved set and "/" is percent-encoded, so "?", "#" and "%" in a folder
    // name cannot change what is opened.
    static std::string sqliteURI(const std::filesystem::path& database);
};

}  // namespace RozuVadi
