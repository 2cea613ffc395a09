// The two JSON-lines session readers, each over a small file that holds the
// input, and the OpenCode reader over a scratch database whose message rows
// hold the input's lines.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "FuzzSupport.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/CodexReader.hpp"
#include "RozuVadi/OpenCodeReader.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

namespace {

// A session as comparable text. Ids that a read made up (random UUIDs for lines
// without one) differ between reads, so those are left out.
std::string comparable(const SessionData& s) {
    auto requests = [](const std::vector<APIRequest>& list) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const APIRequest& r : list) {
            nlohmann::ordered_json j = toJson(r);
            const bool madeUp = r.id.size() == 36 && r.id[8] == '-' && r.id[13] == '-' && r.id[14] == '4';
            if (madeUp) j["id"] = "made-up";
            out.push_back(std::move(j));
        }
        return out;
    };
    nlohmann::ordered_json j;
    j["id"] = s.id;
    j["project"] = s.project;
    j["title"] = s.title ? nlohmann::ordered_json(*s.title) : nlohmann::ordered_json();
    j["main"] = requests(s.main);
    j["side"] = requests(s.side);
    nlohmann::ordered_json touches = nlohmann::ordered_json::array();
    for (Time t : s.cacheTouches) touches.push_back(t.time_since_epoch().count());
    j["touches"] = std::move(touches);
    j["cost"] = s.reportedCostUSD ? nlohmann::ordered_json(*s.reportedCostUSD) : nlohmann::ordered_json();
    j["first"] = s.firstPromptText ? nlohmann::ordered_json(*s.firstPromptText) : nlohmann::ordered_json();
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int claudeLines(const std::uint8_t* data, std::size_t size) {
    // The same bytes as a main transcript and as one of its sub-agents, so both
    // the main and the side-chain rules read every line.
    static const fs::path root = scratch() / "claude" / "projects";
    static const fs::path transcript = root / "-home-dev-fuzz" / "0b7c3e52-fuzz.jsonl";
    static const fs::path subagent = root / "-home-dev-fuzz" / "0b7c3e52-fuzz" / "subagents" / "agent-1.jsonl";
    const std::string_view bytes = bytesOf(data, size);
    writeFile(transcript, bytes);
    writeFile(subagent, bytes);

    ClaudeCodeReader reader(std::vector<fs::path>{root});
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    SessionData session = reader.readSession(transcript, true, &status);
    check(status == JSONL::ReadResult::ok, "a readable transcript reads ok");
    check(session.id == "0b7c3e52-fuzz", "the session id is the file name");
    check(session.agent == Agent::claudeCode, "Claude Code agent");
    for (const APIRequest& r : session.allRequests()) check(r.agent == Agent::claudeCode, "requests of Claude Code");
    // The user's interrupt is no prompt, and a title is one line's worth.
    constexpr std::string_view interrupt = "[Request interrupted by user";
    for (const APIRequest& r : session.main)
        check(!r.prompt || !r.prompt->text || !r.prompt->text->starts_with(interrupt), "no prompt is an interrupt");
    check(!session.firstPromptText || !session.firstPromptText->starts_with(interrupt),
          "the first prompt text is no interrupt");
    check(!session.title || Text::characterCount(*session.title) <= titleCharacterLimit, "titles are bounded");

    SessionData mainOnly = reader.readSession(transcript, false);
    check(mainOnly.main.size() <= session.main.size() + session.side.size(), "sub-agents only add requests");
    exerciseSessions({session});

    // A transcript read up to some byte (the middle, or the middle line's end)
    // and resumed after the rest was appended reads like a whole new read.
    std::size_t cut = size / 2;
    if (size % 2 == 1) {
        const std::size_t nl = bytes.find('\n', cut);
        cut = nl == std::string_view::npos ? size : nl + 1;
    }
    // The sub-agent holds what the main transcript held at first, so that the
    // appended lines bring ids it has not seen.
    writeFile(transcript, bytes.substr(0, cut));
    writeFile(subagent, bytes.substr(0, cut));
    std::optional<ClaudeCodeReader::Checkpoint> checkpoint;
    const SessionData first = reader.readSession(transcript, true, nullptr, &checkpoint);
    append(transcript, bytes.substr(cut));
    if (checkpoint) {
        std::optional<ClaudeCodeReader::Checkpoint> next;
        const std::optional<SessionData> resumed = reader.resume(first, *checkpoint, &next);
        if (resumed) {
            const SessionData whole = reader.readSession(transcript, true);
            const std::string a = comparable(*resumed), b = comparable(whole);
            check(a == b, "a resumed read equals a whole read:\n resumed " + a + "\n whole   " + b);
        }
    }
    return 0;
}

int codexLines(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = scratch() / "codex" / "sessions";
    static const fs::path file = root / "2025" / "09" / "01" / "rollout-2025-09-01T10-00-00-fuzz.jsonl";
    writeFile(file, bytesOf(data, size));

    CodexReader reader(std::vector<fs::path>{root});
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    SessionData session = reader.readSession(file, &status);
    check(status == JSONL::ReadResult::ok, "a readable rollout reads ok");
    check(session.agent == Agent::codex, "Codex agent");
    check(session.side.empty(), "Codex sessions have no side chain");
    for (const APIRequest& r : session.main) {
        check(r.agent == Agent::codex, "requests of Codex");
        check(r.usage.uncachedInput >= 0, "uncached input never goes below 0");
    }
    exerciseSessions({session});
    return 0;
}

namespace {

// A scratch OpenCode database, kept open for writing between inputs.
class ScratchDatabase {
public:
    ScratchDatabase() : path_(scratch() / "opencode" / "opencode.db") {
        fs::create_directories(path_.parent_path());
        if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) fail("open");
        exec("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF;"
             "CREATE TABLE session (id TEXT PRIMARY KEY, directory TEXT, title TEXT);"
             "CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT);");
        if (sqlite3_prepare_v2(db_, "INSERT INTO message (id, session_id, time_created, data) VALUES (?, ?, ?, ?)",
                               -1, &insert_, nullptr) != SQLITE_OK)
            fail("prepare");
    }
    ~ScratchDatabase() {
        sqlite3_finalize(insert_);
        sqlite3_close(db_);
    }

    // One message row per line of the input: even lines belong to a listed
    // session, odd ones to a session that only its messages name.
    void fill(std::string_view bytes) {
        exec("BEGIN; DELETE FROM message; DELETE FROM session;"
             "INSERT INTO session VALUES ('ses_a', '/home/dev/shop', NULL);");
        std::size_t index = 0;
        while (!bytes.empty()) {
            std::size_t nl = bytes.find('\n');
            std::string_view line = bytes.substr(0, nl);
            bytes = nl == std::string_view::npos ? std::string_view{} : bytes.substr(nl + 1);
            const std::string id = "msg_" + std::to_string(index);
            sqlite3_reset(insert_);
            sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert_, 2, index % 2 == 0 ? "ses_a" : "ses_b", -1, SQLITE_STATIC);
            sqlite3_bind_int64(insert_, 3, static_cast<sqlite3_int64>(index));
            sqlite3_bind_text(insert_, 4, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(insert_) != SQLITE_DONE) fail("insert");
            ++index;
        }
        exec("COMMIT;");
    }
    const fs::path& path() const { return path_; }

private:
    void exec(const char* sql) {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(sql);
    }
    [[noreturn]] void fail(const char* what) {
        std::fprintf(stderr, "scratch database: %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : "");
        std::abort();
    }

    fs::path path_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
};

}  // namespace

int openCodeMessages(const std::uint8_t* data, std::size_t size) {
    static ScratchDatabase database;
    database.fill(bytesOf(data, size));

    OpenCodeReader reader(database.path());
    JSONL::ReadResult status = JSONL::ReadResult::failed;
    std::vector<SessionData> sessions = reader.readSessions(&status);
    check(status == JSONL::ReadResult::ok, "a readable database reads ok");
    bool listed = false;
    for (const SessionData& s : sessions) {
        check(s.agent == Agent::opencode, "OpenCode agent");
        if (s.id == "ses_a") {
            listed = true;
            check(s.title.has_value() && s.title->empty(), "a NULL title is the empty title");
        }
    }
    check(listed, "the listed session is returned");
    exerciseSessions(sessions);
    return 0;
}

}  // namespace RozuVadiFuzz
