#include <gtest/gtest.h>

#include <map>

#include <sqlite3.h>

#include "AsNobody.hpp"
#include "RozuVadi/OpenCodeReader.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::fixture;
using TestSupport::ScopedEnv;
using TestSupport::ScopedHome;
using TestSupport::TempDir;
using TestSupport::writeFile;
namespace fs = std::filesystem;
using RR = JSONL::ReadResult;

namespace {

// A connection of the test's own, standing in for OpenCode.
class Db {
public:
    explicit Db(const fs::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot create " << file;
        exec("PRAGMA synchronous=OFF;");  // scratch files need no durability
    }
    ~Db() { sqlite3_close(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err << "\n" << sql;
        sqlite3_free(err);
    }

private:
    sqlite3* db_ = nullptr;
};

void makeDatabase(const fs::path& file, const std::string& sql) {
    Db db(file);
    db.exec(sql);
}

std::map<std::string, SessionData> byId(std::vector<SessionData> sessions) {
    std::map<std::string, SessionData> out;
    for (auto& s : sessions) {
        std::string id = s.id;
        EXPECT_TRUE(out.emplace(std::move(id), std::move(s)).second) << "session twice";
    }
    return out;
}

const PromptInfo kEmptyPrompt{};

Time unixMs(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

const char* kMinimalSchema =
    "CREATE TABLE session (id TEXT, directory TEXT, title TEXT);"
    "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);";

const char* kOneTurn =
    "INSERT INTO session VALUES ('s1', '/p', 'T');"
    "INSERT INTO message VALUES ('m1', 's1', 1, '{\"role\":\"user\"}');"
    "INSERT INTO message VALUES ('m2', 's1', 2, '{\"role\":\"assistant\",\"tokens\":{\"input\":5}}');";

}  // namespace

TEST(OpenCodeReader, ReadsSessionsAndPairsPrompts) {
    TempDir dir;
    const fs::path file = dir / "opencode.db";
    makeDatabase(file, TestSupport::readFile(fixture("opencode/sessions.sql")));

    RR status = RR::failed;
    auto sessions = byId(OpenCodeReader(file).readSessions(&status));
    EXPECT_EQ(status, RR::ok);
    ASSERT_EQ(sessions.size(), 4u);

    const SessionData& shop = sessions.at("ses_shop");
    EXPECT_EQ(shop.agent, Agent::opencode);
    EXPECT_EQ(shop.project, "/home/dev/shop");
    EXPECT_EQ(shop.file, file);
    EXPECT_EQ(shop.title, "Cart badge");
    EXPECT_FALSE(shop.firstPromptText || shop.contextWindow || shop.reportedCostUSD);
    ASSERT_EQ(shop.main.size(), 4u);

    // The step without tokens leaves the turn's prompt to the next counted step.
    const APIRequest& first = shop.main[0];
    EXPECT_EQ(first.id, "msg_03");
    EXPECT_EQ(first.agent, Agent::opencode);
    EXPECT_EQ(first.sessionId, "ses_shop");
    EXPECT_EQ(first.timestamp, unixMs(1757000003250));
    EXPECT_EQ(first.model, "claude-sonnet-4");
    EXPECT_EQ(first.usage, (TokenUsage{12, 2000, 0, 15000, 140, 40}));
    EXPECT_FALSE(first.writeTTL);  // OpenCode does not tell the write's lifetime
    EXPECT_EQ(first.reportedCost, 0.0123);
    EXPECT_EQ(first.prompt, kEmptyPrompt);
    EXPECT_FALSE(first.fast || first.usResidency || first.isSidechain || first.version);

    EXPECT_EQ(shop.main[1].id, "msg_04");
    EXPECT_FALSE(shop.main[1].prompt);  // only the first step of a turn carries it
    EXPECT_EQ(shop.main[1].reportedCost, 0.0);  // a cost of 0 is present

    // Equal creation times: ordered by id. Missing time, model and cost.
    EXPECT_EQ(shop.main[2].id, "msg_06a");
    EXPECT_EQ(shop.main[2].prompt, kEmptyPrompt);
    EXPECT_EQ(shop.main[2].timestamp, unixMs(0));
    EXPECT_EQ(shop.main[2].model, "unknown");
    EXPECT_FALSE(shop.main[2].reportedCost);
    EXPECT_EQ(shop.main[2].usage, (TokenUsage{7, 0, 0, 0, 2, 0}));
    EXPECT_EQ(shop.main[3].id, "msg_06b");
    EXPECT_FALSE(shop.main[3].prompt);
    EXPECT_FALSE(shop.main[3].reportedCost);  // a cost written as text is not a number

    const SessionData& blank = sessions.at("ses_blank");
    EXPECT_EQ(blank.title, "");  // NULL reads as the empty text, still present
    EXPECT_EQ(blank.project, "/home/dev/blank");
    EXPECT_TRUE(blank.main.empty());

    // Sessions known only from their messages.
    const SessionData& orphan = sessions.at("ses_orphan");
    EXPECT_EQ(orphan.project, "/tmp/orphan");
    EXPECT_FALSE(orphan.title);
    EXPECT_EQ(orphan.file, file);
    ASSERT_EQ(orphan.main.size(), 1u);
    EXPECT_EQ(orphan.main[0].prompt, kEmptyPrompt);
    EXPECT_EQ(orphan.main[0].usage, (TokenUsage{100, 0, 0, 50, 10, 0}));
    EXPECT_EQ(sessions.at("ses_nocwd").project, "unknown");
    EXPECT_FALSE(sessions.at("ses_nocwd").main.at(0).prompt);
}

TEST(OpenCodeReader, TokenRules) {
    struct Case {
        const char* tokens;
        std::optional<TokenUsage> want;  // absent: the message gives no request
    };
    const std::vector<Case> cases = {
        {R"({"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}})", std::nullopt},
        {R"({})", std::nullopt},
        {R"({"input":-5,"output":3})", std::nullopt},  // the sum must reach 1
        {R"({"reasoning":1})", TokenUsage{0, 0, 0, 0, 1, 1}},
        {R"({"cache":{"write":4}})", TokenUsage{0, 4, 0, 0, 0, 0}},
        {R"({"input":"12","output":2.7,"cache":[5]})", TokenUsage{0, 0, 0, 0, 2, 0}},
        {R"({"input":1,"cache":{"read":9223372036854775807}})", TokenUsage{1, 0, 0, INT64_MAX, 0, 0}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "t.db";
        fs::remove(file);
        makeDatabase(file, std::string(kMinimalSchema) +
                               "INSERT INTO message VALUES ('m', 's', 1, '{\"role\":\"assistant\",\"tokens\":" +
                               c.tokens + "}');");
        const auto sessions = OpenCodeReader(file).readSessions();
        if (!c.want) {
            EXPECT_TRUE(sessions.empty()) << c.tokens;
            continue;
        }
        ASSERT_EQ(sessions.size(), 1u) << c.tokens;
        ASSERT_EQ(sessions[0].main.size(), 1u) << c.tokens;
        EXPECT_EQ(sessions[0].main[0].usage, *c.want) << c.tokens;
    }
}

TEST(OpenCodeReader, LaterSessionRowReplacesEarlierAndValuesReadAsText) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    makeDatabase(file, std::string(kMinimalSchema) +
                           "INSERT INTO session VALUES ('s', '/first', 'First');"
                           "INSERT INTO session VALUES ('s', '/second', NULL);"
                           "INSERT INTO session VALUES (42, NULL, 7);"
                           "INSERT INTO message VALUES (99, 42, 1, CAST('{\"role\":\"assistant\",\"tokens\":"
                           "{\"input\":1},\"time\":{\"created\":1500.5}}' AS BLOB));");
    RR status = RR::failed;
    auto sessions = byId(OpenCodeReader(file).readSessions(&status));
    EXPECT_EQ(status, RR::ok);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions.at("s").project, "/second");
    EXPECT_EQ(sessions.at("s").title, "");
    const SessionData& numeric = sessions.at("42");
    EXPECT_EQ(numeric.project, "");
    EXPECT_EQ(numeric.title, "7");
    ASSERT_EQ(numeric.main.size(), 1u);
    EXPECT_EQ(numeric.main[0].id, "99");
    EXPECT_EQ(numeric.main[0].timestamp, Time(std::chrono::microseconds(1500500)));
}

TEST(OpenCodeReader, DamagedOrForeignDatabases) {
    struct Case {
        const char* name;
        std::string sql;  // empty: the file holds `bytes` instead
        std::string bytes;
        RR want;
        std::vector<std::string> sessionIds;  // sorted
        std::size_t requests;                 // of all sessions together
    };
    const std::string turn = kOneTurn;
    const std::vector<Case> cases = {
        {"other columns besides ours",
         "CREATE TABLE session (extra BLOB, title TEXT, id TEXT, directory TEXT, more INTEGER);"
         "CREATE TABLE message (data TEXT, id TEXT, time_created INTEGER, session_id TEXT, extra TEXT);"
         "INSERT INTO session (id, directory, title) VALUES ('s1', '/p', 'T');"
         "INSERT INTO message (id, session_id, time_created, data) VALUES ('m1', 's1', 1, '{\"role\":\"user\"}');"
         "INSERT INTO message (id, session_id, time_created, data) VALUES "
         "('m2', 's1', 2, '{\"role\":\"assistant\",\"tokens\":{\"input\":5}}');",
         "", RR::ok, {"s1"}, 1},
        {"no session table: sessions from messages",
         "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
         "INSERT INTO message VALUES ('m2', 's1', 2, '{\"role\":\"assistant\",\"tokens\":{\"input\":5}}');",
         "", RR::failed, {"s1"}, 1},
        {"no message table: sessions without requests",
         "CREATE TABLE session (id TEXT, directory TEXT, title TEXT); INSERT INTO session VALUES ('s1', '/p', 'T');",
         "", RR::failed, {"s1"}, 0},
        {"a column missing",
         "CREATE TABLE session (id TEXT, directory TEXT, title TEXT);"
         "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT);"
         "INSERT INTO session VALUES ('s1', '/p', 'T');",
         "", RR::failed, {"s1"}, 0},
        {"empty file", "", "", RR::failed, {}, 0},
        {"not a database", "", std::string(4096, 'x'), RR::failed, {}, 0},
        {"empty schema", "CREATE TABLE other (x);", "", RR::failed, {}, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "t.db";
        fs::remove(file);
        if (!c.sql.empty()) makeDatabase(file, c.sql);
        else writeFile(file, c.bytes);
        RR status = RR::ok;
        const auto sessions = OpenCodeReader(file).readSessions(&status);
        EXPECT_EQ(status, c.want) << c.name;
        std::vector<std::string> got;
        std::size_t requests = 0;
        for (const auto& s : sessions) {
            got.push_back(s.id);
            requests += s.main.size();
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.sessionIds) << c.name;
        EXPECT_EQ(requests, c.requests) << c.name;
    }
}

TEST(OpenCodeReader, TruncatedDatabaseFailsWithoutCrashing) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    {
        Db db(file);
        db.exec(std::string("PRAGMA page_size=1024;") + kMinimalSchema);
        db.exec("BEGIN");
        for (int i = 0; i < 400; ++i)
            db.exec("INSERT INTO message VALUES ('m" + std::to_string(i) +
                    "', 's', 1, '{\"role\":\"assistant\",\"tokens\":{\"input\":1}," + "\"pad\":\"" +
                    std::string(200, 'p') + "\"}');");
        db.exec("COMMIT");
    }
    fs::resize_file(file, fs::file_size(file) / 2);
    RR status = RR::ok;
    const auto sessions = OpenCodeReader(file).readSessions(&status);
    EXPECT_EQ(status, RR::failed);
    for (const auto& s : sessions) EXPECT_LT(s.main.size(), 400u);
}

TEST(OpenCodeReader, LockedDatabaseReportsFailure) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    makeDatabase(file, std::string("PRAGMA journal_mode=DELETE;") + kMinimalSchema + kOneTurn);
    OpenCodeReader reader(file);
    reader.busyTimeout = std::chrono::milliseconds(20);
    {
        Db writer(file);
        writer.exec("BEGIN EXCLUSIVE; INSERT INTO session VALUES ('s2', '/q', 'U');");
        RR status = RR::ok;
        EXPECT_TRUE(reader.readSessions(&status).empty());
        EXPECT_EQ(status, RR::failed);
        writer.exec("COMMIT");
    }
    RR status = RR::failed;
    EXPECT_EQ(reader.readSessions(&status).size(), 2u);
    EXPECT_EQ(status, RR::ok);
}

TEST(OpenCodeReader, SeesWhatIsStillInTheWriteAheadLog) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    Db writer(file);  // stays open, so nothing is checkpointed into the main file
    writer.exec(std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;") + kMinimalSchema + kOneTurn);
    ASSERT_TRUE(fs::exists(dir / "t.db-wal"));
    writer.exec("BEGIN; INSERT INTO session VALUES ('uncommitted', '/x', 'X');");
    RR status = RR::failed;
    const auto sessions = OpenCodeReader(file).readSessions(&status);
    EXPECT_EQ(status, RR::ok);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, "s1");
    EXPECT_EQ(sessions[0].main.size(), 1u);
    writer.exec("ROLLBACK");
}

TEST(OpenCodeReader, OpensOnlyTheNamedFileAndNeverWrites) {
    TempDir dir;
    // Characters that mean something in a URI must not change what is opened:
    // without escaping, "a.db?x#y" would open "a.db" (and the query could set
    // the mode), and "%61" would become "a".
    const fs::path decoy = dir / "a.db";
    makeDatabase(decoy, std::string(kMinimalSchema) + "INSERT INTO session VALUES ('decoy', '/d', 'D');");
    for (const char* name : {"a.db?mode=rwc#x", "%61.db", "we ird&dir?/opencode.db", "sub//double.db", "leading"}) {
        // A path that starts with "//" must not be taken for a host name.
        const fs::path file = std::string_view(name) == "leading" ? fs::path("/" + (dir / "lead.db").string()) : dir / name;
        fs::create_directories(file.parent_path());
        makeDatabase(file, std::string(kMinimalSchema) + "INSERT INTO session VALUES ('real', '/r', 'R');");
        const auto before = TestSupport::readFile(file);
        const auto mtime = fs::last_write_time(file);
        RR status = RR::failed;
        const auto sessions = OpenCodeReader(file).readSessions(&status);
        EXPECT_EQ(status, RR::ok) << name;
        ASSERT_EQ(sessions.size(), 1u) << name;
        EXPECT_EQ(sessions[0].id, "real") << name;
        EXPECT_EQ(TestSupport::readFile(file), before) << name;
        EXPECT_EQ(fs::last_write_time(file), mtime) << name;
    }
    // A file that is not there is reported missing and never created.
    RR status = RR::ok;
    EXPECT_TRUE(OpenCodeReader(dir / "gone.db").readSessions(&status).empty());
    EXPECT_EQ(status, RR::missing);
    EXPECT_FALSE(fs::exists(dir / "gone.db"));
    EXPECT_EQ(OpenCodeReader::sqliteURI("/a b/c?d#e%f"), "file:///a%20b/c%3Fd%23e%25f?mode=ro");
}

TEST(OpenCodeReader, UnreadableDatabaseFails) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path file = dir / "t.db";
    makeDatabase(file, std::string(kMinimalSchema) + kOneTurn);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto out = TestSupport::asNobody([&] {
        RR status = RR::ok;
        const auto sessions = OpenCodeReader(file).readSessions(&status);
        return std::to_string(sessions.size()) + (status == RR::failed ? " failed" : " other");
    });
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 failed");
}

TEST(OpenCodeReader, DefaultLocation) {
    ScopedHome home;
    // Nothing there: no database, and reading touches nothing.
    {
        OpenCodeReader reader;
        EXPECT_FALSE(reader.databaseURL);
        RR status = RR::ok;
        EXPECT_TRUE(reader.readSessions(&status).empty());
        EXPECT_EQ(status, RR::missing);
    }
    const fs::path db = home / ".local/share/opencode/opencode.db";
    fs::create_directories(db.parent_path());
    makeDatabase(db, std::string(kMinimalSchema) + kOneTurn);
    EXPECT_EQ(OpenCodeReader().databaseURL, db);
    {
        ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(OpenCodeReader::defaultDatabase(), db);
    }
    {
        ScopedEnv moved("XDG_DATA_HOME", (home / "data").string());
        EXPECT_FALSE(OpenCodeReader::defaultDatabase());
    }
    {  // Set but empty: the empty path, relative to the working folder.
        ScopedEnv empty("XDG_DATA_HOME", "");
        const fs::path old = fs::current_path();
        fs::current_path(home / ".local/share");
        EXPECT_EQ(OpenCodeReader::defaultDatabase(), fs::path("opencode/opencode.db"));
        EXPECT_EQ(OpenCodeReader().readSessions().size(), 1u);
        fs::current_path(old);
    }
    // A given location is kept as it is.
    EXPECT_EQ(OpenCodeReader(fs::path("/nonexistent.db")).databaseURL, fs::path("/nonexistent.db"));
}
