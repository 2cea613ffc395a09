/*
 * Builds scratch SQLite databases from inline SQL and fixture scripts, then checks what the reader
 * makes of them: sessions, requests, prompts, token counts and a status of ok, failed or missing.
 * Most tests follow one path: write a database and close it, read it through a new reader, then
 * compare sessions by id. The locking and write-ahead-log tests keep a second connection open
 * during the read. Later tests cover the removal of repeated messages across table generations,
 * forks and files, the search for databases through the home folder and environment, and reuse by
 * the session store.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include <sqlite3.h>

#include "AsNobody.hpp"
#include "RozuVadi/OpenCodeReader.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/Store.hpp"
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
    // Accepts several statements in one string and stops at the first that fails, leaving the rest
    // unrun. SQLite allocates the error text and the caller must release it; releasing null on
    // success does nothing.
    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err << "\n" << sql;
        sqlite3_free(err);
    }

private:
    sqlite3* db_ = nullptr;
};

// The connection closes on return, so the reader later meets a finished file with no lock held on
// it.
void makeDatabase(const fs::path& file, const std::string& sql) {
    Db db(file);
    db.exec(sql);
}

// Takes the sessions by value and moves them into the map. A vector passed by name is therefore
// copied and stays usable. Two sessions with one id are a failure, since the reader must merge
// them.
std::map<std::string, SessionData> byId(std::vector<SessionData> sessions) {
    std::map<std::string, SessionData> out;
    for (auto& s : sessions) {
        // The id is copied first, because moving it out of the session would leave the stored
        // session without its own id.
        std::string id = s.id;
        EXPECT_TRUE(out.emplace(std::move(id), std::move(s)).second) << "session twice";
    }
    return out;
}

// A prompt that is present but has no details. It differs from an absent prompt, which marks a
// request that did not open a turn.
const PromptInfo kEmptyPrompt{};

Time unixMs(std::int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

// The tables have no keys or constraints, so tests can insert duplicate ids and nulls. The TEXT
// columns turn inserted numbers into text, while blobs stay blobs.
const char* kMinimalSchema =
    "CREATE TABLE session (id TEXT, directory TEXT, title TEXT);"
    "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);";

// Scripts are joined in the order given, so the schema scripts must come before those that fill
// their tables.
std::string fixtureSQL(std::initializer_list<const char*> names) {
    std::string sql;
    for (const char* name : names) sql += TestSupport::readFile(fixture(fs::path("opencode") / name));
    return sql;
}

// Request ids per session, in order: what each session is charged for.
std::map<std::string, std::vector<std::string>> requestIds(const std::vector<SessionData>& sessions) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& s : sessions) {
        // The entry is made before the loop, so a session without requests still appears, with an
        // empty list. Expectations such as an emptied fork depend on that.
        auto& ids = out[s.id];
        for (const auto& r : s.main) ids.push_back(r.id);
    }
    return out;
}

// Returns a reference into the given vector, which must outlive its use. An unknown id throws,
// which ends the running test as a failure.
const APIRequest& requestById(const std::vector<SessionData>& sessions, std::string_view id) {
    for (const auto& s : sessions)
        for (const auto& r : s.main)
            if (r.id == id) return r;
    throw std::runtime_error("no request " + std::string(id));
}

// One user message and its answer, with values in the column order of the minimal schema. That
// schema has to be created first.
const char* kOneTurn =
    "INSERT INTO session VALUES ('s1', '/p', 'T');"
    "INSERT INTO message VALUES ('m1', 's1', 1, '{\"role\":\"user\"}');"
    "INSERT INTO message VALUES ('m2', 's1', 2, '{\"role\":\"assistant\",\"tokens\":{\"input\":5}}');";

}  // namespace

// Covers one database with the older tables: which steps become requests, which of them carries
// the turn's prompt, and how sessions without a row of their own are built from their messages.
TEST(OpenCodeReader, ReadsSessionsAndPairsPrompts) {
    TempDir dir;
    const fs::path file = dir / "opencode.db";
    makeDatabase(file, TestSupport::readFile(fixture("opencode/sessions.sql")));

    // Starts at a value other than the expected one, so the later check passes only if the reader
    // really sets the status.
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
    // The 2,000 written tokens sit in the short-write field although the lifetime is unknown; the
    // absent write lifetime on the request keeps that visible.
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
    // Without a session row, the folder comes from the messages, the title stays absent and the
    // project falls back to "unknown" if no folder is found. A row with a NULL title gives an
    // empty title instead.
    EXPECT_EQ(orphan.project, "/tmp/orphan");
    EXPECT_FALSE(orphan.title);
    EXPECT_EQ(orphan.file, file);
    ASSERT_EQ(orphan.main.size(), 1u);
    EXPECT_EQ(orphan.main[0].prompt, kEmptyPrompt);
    EXPECT_EQ(orphan.main[0].usage, (TokenUsage{100, 0, 0, 50, 10, 0}));
    EXPECT_EQ(sessions.at("ses_nocwd").project, "unknown");
    EXPECT_FALSE(sessions.at("ses_nocwd").main.at(0).prompt);
}

TEST(OpenCodeReader, ACostBelowZeroIsNothingSpent) {
    // A reported cost prices models the table does not know; a negative one must not cancel real spend.
    TempDir dir;
    const fs::path file = dir / "t.db";
    makeDatabase(file, std::string(kMinimalSchema) +
                           "INSERT INTO message VALUES ('m', 's', 1, '{\"role\":\"assistant\",\"cost\":-5,"
                           "\"tokens\":{\"input\":10,\"output\":2}}');");
    const auto sessions = OpenCodeReader(file).readSessions();
    ASSERT_EQ(sessions.size(), 1u);
    ASSERT_EQ(sessions[0].main.size(), 1u);
    // The cost is raised to 0 and stays present. An absent cost would mean that none was reported.
    EXPECT_EQ(sessions[0].main[0].reportedCost, 0.0);
}

// Each case is the token object of a single assistant message. The stored output includes
// reasoning: input 10, output 100 and reasoning 40 give an output of 140, unless the total shows
// that 100 already holds the 40. A total of 110 is 10+100, so output stays 100; 150 is 10+100+40,
// so 40 is added. A total that is text is ignored.
TEST(OpenCodeReader, TokenRules) {
    struct Case {
        const char* tokens;
        std::optional<TokenUsage> want;  // absent: the message gives no request
    };
    // Bad counts are handled field by field and do not void the message. With input 500, output
    // -100 and reasoning 40, output becomes 0 and then gains the reasoning, giving 40. Text and
    // wrongly shaped cache values count as 0, 2.7 is cut to 2, and integers beyond 64 bits stop at
    // the limit before the negative ones become 0.
    const std::vector<Case> cases = {
        {R"({"input":0,"output":0,"reasoning":0,"cache":{"read":0,"write":0}})", std::nullopt},
        {R"({})", std::nullopt},
        // A count below zero counts as zero, in every field; the sum must reach 1.
        {R"({"input":-5,"output":3})", TokenUsage{0, 0, 0, 0, 3, 0}},
        {R"({"input":-1000000,"output":-3,"reasoning":-2,"cache":{"read":-7,"write":-9}})", std::nullopt},
        {R"({"input":500,"output":-100,"reasoning":40,"cache":{"read":-5,"write":-1}})", TokenUsage{500, 0, 0, 0, 40, 40}},
        {R"({"reasoning":1})", TokenUsage{0, 0, 0, 0, 1, 1}},
        {R"({"cache":{"write":4}})", TokenUsage{0, 4, 0, 0, 0, 0}},
        {R"({"input":"12","output":2.7,"cache":[5]})", TokenUsage{0, 0, 0, 0, 2, 0}},
        {R"({"input":1,"cache":{"read":9223372036854775807}})", TokenUsage{1, 0, 0, INT64_MAX, 0, 0}},
        {R"({"input":18446744073709551616,"output":-9223372036854775809,"cache":{"read":-9223372036854775809}})",
         TokenUsage{INT64_MAX, 0, 0, 0, 0, 0}},
        // A total that leaves reasoning out of the sum says it is inside the output...
        {R"({"input":10,"output":100,"reasoning":40,"total":110})", TokenUsage{10, 0, 0, 0, 100, 40}},
        {R"({"input":1,"output":10,"reasoning":5,"cache":{"read":100,"write":20},"total":131})",
         TokenUsage{1, 20, 0, 100, 10, 5}},
        // ...one that counts it, or none, or one that fits neither: apart from it.
        {R"({"input":10,"output":100,"reasoning":40,"total":150})", TokenUsage{10, 0, 0, 0, 140, 40}},
        {R"({"input":10,"output":100,"reasoning":40,"total":7})", TokenUsage{10, 0, 0, 0, 140, 40}},
        {R"({"input":10,"output":100,"reasoning":40,"total":"110"})", TokenUsage{10, 0, 0, 0, 140, 40}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "t.db";
        // The path is reused, so the previous case's file must go first; otherwise creating the
        // tables again would fail.
        fs::remove(file);
        makeDatabase(file, std::string(kMinimalSchema) +
                               "INSERT INTO message VALUES ('m', 's', 1, '{\"role\":\"assistant\",\"tokens\":" +
                               c.tokens + "}');");
        const auto sessions = OpenCodeReader(file).readSessions();
        // There is no session row here, so a message without countable tokens leaves no session at
        // all, not one with an empty request list.
        if (!c.want) {
            EXPECT_TRUE(sessions.empty()) << c.tokens;
            continue;
        }
        // This must stop the test on failure, because the next lines index the first session and
        // its first request.
        ASSERT_EQ(sessions.size(), 1u) << c.tokens;
        ASSERT_EQ(sessions[0].main.size(), 1u) << c.tokens;
        EXPECT_EQ(sessions[0].main[0].usage, *c.want) << c.tokens;
    }
}

// Two rows share the id s. The later one replaces the earlier as a whole: its NULL title becomes
// empty text and does not let 'First' show through. The other session is written with numbers for
// ids and title and a blob for data, and all of them must come back as text.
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
    // The creation time is in milliseconds and may have a fraction: 1500.5 ms is 1,500,500
    // microseconds.
    EXPECT_EQ(numeric.main[0].timestamp, Time(std::chrono::microseconds(1500500)));
}

// A title is shown on one line: a megabyte one keeps its first 1,000 characters.
TEST(OpenCodeReader, LongTitleKeepsItsFirstThousandCharacters) {
    TempDir dir;
    // The SQL below builds the title inside SQLite: hex of 700,000 zero bytes is 1,400,000 zeros,
    // and each pair "00" is replaced by one accented letter, giving 2,100,000 bytes.
    const fs::path file = dir / "t.db";
    // 700,000 times "e" + combining acute: one character of three bytes each.
    makeDatabase(file, std::string(kMinimalSchema) +
                           "INSERT INTO session VALUES ('s1', '/p', replace(hex(zeroblob(700000)), '00', char(101, 769)));" +
                           "INSERT INTO message VALUES ('m1', 's1', 2, '{\"role\":\"assistant\",\"tokens\":{\"input\":5}}');");
    auto sessions = byId(OpenCodeReader(file).readSessions());
    std::string firstThousand;
    for (int i = 0; i < 1000; ++i) firstThousand += "e\xCC\x81";
    ASSERT_TRUE(sessions.at("s1").title);
    // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
    // texts, and an uncut title runs to megabytes.
    EXPECT_TRUE(*sessions.at("s1").title == firstThousand);
}

// Separates two outcomes. A readable database with unexpected tables or columns is ok and gives
// whatever can be read, down to nothing. Bytes that are not a database are failed. A row that
// cannot be parsed costs that row alone.
TEST(OpenCodeReader, DamagedOrForeignDatabases) {
    struct Case {
        const char* name;
        std::string sql;  // empty: the file holds `bytes` instead
        std::string bytes;
        RR want;
        // Must be listed in sorted order, because the ids read are sorted before they are
        // compared.
        std::vector<std::string> sessionIds;  // sorted
        std::size_t requests;                 // of all sessions together
    };
    const std::string turn = kOneTurn;
    // Carries its own single quotes, so it can be joined into the statements as a complete SQL
    // value.
    const std::string assistant = R"('{"role":"assistant","tokens":{"input":5}}')";
    // Where both message tables exist, they add up: in the case with broken JSON, m4 from the
    // newer table and m5 from the older one make 2 requests, while m2 and m3 are dropped. A
    // message without its data column gives no request and so no session, whereas a session row
    // gives a session even with no message table.
    const std::vector<Case> cases = {
        {"other columns besides ours",
         "CREATE TABLE session (extra BLOB, title TEXT, id TEXT, directory TEXT, more INTEGER);"
         "CREATE TABLE message (data TEXT, id TEXT, time_created INTEGER, session_id TEXT, extra TEXT);"
         "INSERT INTO session (id, directory, title) VALUES ('s1', '/p', 'T');"
         "INSERT INTO message (id, session_id, time_created, data) VALUES ('m1', 's1', 1, '{\"role\":\"user\"}');"
         "INSERT INTO message (id, session_id, time_created, data) VALUES ('m2', 's1', 2, " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        // A table or column that is not there is the database's shape, not a
        // failure: what the other tables hold is read.
        {"no session table: sessions from messages",
         "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
         "INSERT INTO message VALUES ('m2', 's1', 2, " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        {"no message table: sessions without requests",
         "CREATE TABLE session (id TEXT, directory TEXT, title TEXT); INSERT INTO session VALUES ('s1', '/p', 'T');",
         "", RR::ok, {"s1"}, 0},
        {"no time column: messages still read",
         "CREATE TABLE session (id TEXT, directory TEXT, title TEXT);"
         "CREATE TABLE message (id TEXT, session_id TEXT, data TEXT);"
         "INSERT INTO session VALUES ('s1', '/p', 'T'); INSERT INTO message VALUES ('m2', 's1', " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        {"no data column: nothing to read in it",
         "CREATE TABLE message (id TEXT, session_id TEXT, time_created INTEGER, body TEXT);"
         "INSERT INTO message VALUES ('m2', 's1', 2, " + assistant + ");",
         "", RR::ok, {}, 0},
        {"half-migrated: newer session table, messages still in the old one",
         fixtureSQL({"schema-v1.sql"}) +
             "CREATE TABLE session_v2 (id TEXT PRIMARY KEY, fork_session_id TEXT, directory TEXT, title TEXT,"
             " time_created INTEGER);"
             "INSERT INTO session_v2 VALUES ('s1', NULL, '/p', 'T', 1);"
             "INSERT INTO message VALUES ('m2', 's1', 2, 2, " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        {"newer messages without a type column: the role from the data",
         "CREATE TABLE session_message (id TEXT, session_id TEXT, seq INTEGER, time_created INTEGER, data TEXT);"
         "INSERT INTO session_message VALUES ('m2', 's1', 1, 2, " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        {"newer rows that are not JSON are skipped, the others read",
         fixtureSQL({"schema-v1.sql", "schema-v2.sql"}) +
             "INSERT INTO session_message VALUES ('m2', 's1', 'assistant', 1, 2, 2, '{\"tokens\":');"
             "INSERT INTO session_message VALUES ('m3', 's1', 'assistant', 2, 3, 3, 'not json');"
             "INSERT INTO session_message VALUES ('m4', 's1', 'assistant', 3, 4, 4, " + assistant + ");"
             "INSERT INTO message VALUES ('m5', 's1', 5, 5, " + assistant + ");",
         "", RR::ok, {"s1"}, 2},
        {"a newer message table without ids: the old one read whole",
         fixtureSQL({"schema-v1.sql"}) +
             "CREATE TABLE session_message (session_id TEXT, type TEXT, data TEXT);"
             "INSERT INTO message VALUES ('m2', 's1', 2, 2, " + assistant + ");",
         "", RR::ok, {"s1"}, 1},
        {"empty file: an empty database", "", "", RR::ok, {}, 0},
        {"neither generation's tables", "CREATE TABLE other (x);", "", RR::ok, {}, 0},
        {"not a database", "", std::string(4096, 'x'), RR::failed, {}, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const fs::path file = dir / "t.db";
        fs::remove(file);
        // With no SQL the raw bytes are written. Empty bytes make a file of length zero, which
        // SQLite opens as a database without tables.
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
        // The order of sessions is not under test here, so it is removed before comparing.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.sessionIds) << c.name;
        EXPECT_EQ(requests, c.requests) << c.name;
    }
}

// Cuts a database in half, so its header and schema can still be read while later pages are gone.
// The damage then shows while rows are being read, not when the file is opened.
TEST(OpenCodeReader, TruncatedDatabaseFailsWithoutCrashing) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    {
        // The writer must be closed before the cut; this scope ends the connection so that it
        // cannot touch the file afterwards.
        Db db(file);
        // The page size takes effect only if it is set before the first table is created. With
        // 1,024-byte pages, 400 rows padded by 200 bytes fill more than 78 pages, so half the file
        // cannot hold them all.
        db.exec(std::string("PRAGMA page_size=1024;") + kMinimalSchema);
        // One transaction around the inserts avoids a separate commit for each of the 400 rows.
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
    // Rows read before the damage may be returned or not; the sure thing is that 400 of them
    // cannot be. The failed status tells the caller that the result is incomplete.
    for (const auto& s : sessions) EXPECT_LT(s.main.size(), 400u);
}

TEST(OpenCodeReader, LockedDatabaseReportsFailure) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    // The rollback-journal mode matters: there an exclusive transaction shuts readers out, while
    // in write-ahead mode they could still read the last commit.
    makeDatabase(file, std::string("PRAGMA journal_mode=DELETE;") + kMinimalSchema + kOneTurn);
    OpenCodeReader reader(file);
    // Sets a short wait for the lock, so that the expected failure comes quickly.
    reader.busyTimeout = std::chrono::milliseconds(20);
    {
        Db writer(file);
        writer.exec("BEGIN EXCLUSIVE; INSERT INTO session VALUES ('s2', '/q', 'U');");
        RR status = RR::ok;
        EXPECT_TRUE(reader.readSessions(&status).empty());
        EXPECT_EQ(status, RR::failed);
        writer.exec("COMMIT");
    }
    // The same reader is used again after the commit, which shows that a failed read leaves
    // nothing behind. It now finds s1 and the newly committed s2.
    RR status = RR::failed;
    EXPECT_EQ(reader.readSessions(&status).size(), 2u);
    EXPECT_EQ(status, RR::ok);
}

// In write-ahead mode, committed rows can live in a side file until a checkpoint moves them. A
// reader that looked at the main file alone would miss the whole session here.
TEST(OpenCodeReader, SeesWhatIsStillInTheWriteAheadLog) {
    TempDir dir;
    const fs::path file = dir / "t.db";
    Db writer(file);  // stays open, so nothing is checkpointed into the main file
    writer.exec(std::string("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;") + kMinimalSchema + kOneTurn);
    // Without the log file the test would prove nothing, so its presence is checked first.
    ASSERT_TRUE(fs::exists(dir / "t.db-wal"));
    // Left open during the read: the reader must see the last commit, hence s1 and not this row.
    writer.exec("BEGIN; INSERT INTO session VALUES ('uncommitted', '/x', 'X');");
    RR status = RR::failed;
    const auto sessions = OpenCodeReader(file).readSessions(&status);
    EXPECT_EQ(status, RR::ok);
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].id, "s1");
    EXPECT_EQ(sessions[0].main.size(), 1u);
    writer.exec("ROLLBACK");
}

// Covers both halves of opening by URI: special characters in a path must stay part of the path,
// and the file must be opened read-only. The decoy has another session id, so opening the wrong
// file shows up as 'decoy' where 'real' is expected.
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
        // Some of the names contain a folder, which has to exist before SQLite can create the
        // file.
        fs::create_directories(file.parent_path());
        // SQLite takes a plain file name here, and a path that does not begin with "file:" is used
        // literally, so the special characters end up in the real name on disk.
        makeDatabase(file, std::string(kMinimalSchema) + "INSERT INTO session VALUES ('real', '/r', 'R');");
        // Contents and modification time are both kept: equal bytes alone would not reveal a write
        // that put back the same data.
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
    // Slashes are kept, while space, question mark, hash and percent become %20, %3F, %23 and %25.
    // Escaping the percent sign too is what keeps a name such as "%61.db" from being decoded into
    // another one.
    EXPECT_EQ(OpenCodeReader::sqliteURI("/a b/c?d#e%f"), "file:///a%20b/c%3Fd%23e%25f?mode=ro");
}

// The read is done as another user, because root ignores file modes and would open the file
// anyway.
TEST(OpenCodeReader, UnreadableDatabaseFails) {
    TempDir dir;
    // Others may list and enter the folder, so what blocks the read is the mode of the database
    // file and not the path to it.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path file = dir / "t.db";
    makeDatabase(file, std::string(kMinimalSchema) + kOneTurn);
    // Applied after creation, so the result does not depend on the default mode for new files.
    // With owner rights alone, the other user cannot open the file.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto out = TestSupport::asNobody([&] {
        RR status = RR::ok;
        const auto sessions = OpenCodeReader(file).readSessions(&status);
        return std::to_string(sessions.size()) + (status == RR::failed ? " failed" : " other");
    });
    // Checked before use, since the helper may return nothing and the result is dereferenced next.
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "0 failed");
}

// A message stored in several places must be charged once, to the session where it was first
// written. In the last case, src and fork hold equal messages with input 3 under different ids, so
// the id cannot be what matches them. src keeps its message although it is dated 500 and fork 100,
// because fork names it as source. old and new, with input 4, name no source, so the earlier date,
// 50 against 900, decides.
TEST(OpenCodeReader, EachMessageOnceAcrossGenerationsAndForks) {
    using Ids = std::map<std::string, std::vector<std::string>>;
    const struct {
        const char* name;
        std::string sql;
        // An empty list means that the session is still reported but its messages are charged to
        // another one.
        Ids want;
        // A session can be marked without naming a source: in the last case, new is resumed
        // because its message was found in old.
        std::set<std::string> resumed;  // the forks: sessions that went on from another one
    } cases[] = {
        {"first tables, a fork that copied its source", fixtureSQL({"schema-v1.sql", "v1-fork.sql"}),
         {{"ses_1a", {"msg_1a02", "msg_1a03"}}, {"ses_1b", {"msg_1b05"}}},
         {"ses_1b"}},
        {"upgraded: both generations, one session copied and one not",
         fixtureSQL({"schema-v1.sql", "schema-v2.sql", "upgraded.sql"}),
         {{"ses_2a", {"msg_2a02", "msg_2a04"}}, {"ses_2b", {"msg_2b01"}}},
         {}},
        {"newer tables alone, a fork of a fork", fixtureSQL({"schema-v2.sql", "fresh-v2.sql"}),
         {{"ses_3a", {"msg_3a02", "msg_3a05"}}, {"ses_3b", {"msg_3b07"}}, {"ses_3c", {"msg_3c09"}}},
         {"ses_3b", "ses_3c"}},
        // The named source is where a message was first written, whatever the
        // sessions' dates say; unrelated sessions go by their dates.
        {"a fork dated before its source",
         "CREATE TABLE session_v2 (id TEXT, fork_session_id TEXT, directory TEXT, title TEXT, time_created INTEGER);"
         "CREATE TABLE session_message (id TEXT, session_id TEXT, type TEXT, seq INTEGER, time_created INTEGER,"
         " data TEXT);"
         "INSERT INTO session_v2 VALUES ('src', NULL, '/p', 'S', 500), ('fork', 'src', '/p', 'F', 100),"
         " ('old', NULL, '/p', 'O', 50), ('new', NULL, '/p', 'N', 900);"
         "INSERT INTO session_message SELECT 'm_' || s.id, s.id, 'assistant', 1, 1, '{\"time\":{\"created\":7},"
         "\"model\":{\"id\":\"gpt-5\"},\"tokens\":{\"input\":' || (CASE WHEN s.id IN ('src', 'fork') THEN 3"
         " ELSE 4 END) || '}}' FROM session_v2 AS s;",
         {{"src", {"m_src"}}, {"fork", {}}, {"old", {"m_old"}}, {"new", {}}},
         {"fork", "new"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const fs::path file = dir / "t.db";
        fs::remove(file);
        makeDatabase(file, c.sql);
        RR status = RR::failed;
        const auto sessions = OpenCodeReader(file).readSessions(&status);
        EXPECT_EQ(status, RR::ok) << c.name;
        EXPECT_EQ(requestIds(sessions), c.want) << c.name;
        std::set<std::string> resumed;
        for (const auto& s : sessions) {
            // Each kept request must name the session that holds it, even when copies of the
            // message exist under other sessions.
            for (const auto& r : s.main) EXPECT_EQ(r.sessionId, s.id) << c.name << " " << r.id;
            if (s.resumed) resumed.insert(s.id);
        }
        EXPECT_EQ(resumed, c.resumed) << c.name;
    }
}

// Compares single requests from three databases: older tables, both generations together, and
// newer tables alone. The model, tokens, cost, prompt and time must come out in the same form
// whichever table a message came from.
TEST(OpenCodeReader, RequestsOfEveryGeneration) {
    TempDir dir;
    const std::vector<fs::path> files = {dir / "v1.db", dir / "upgraded.db", dir / "v2.db"};
    makeDatabase(files[0], fixtureSQL({"schema-v1.sql", "v1-fork.sql"}));
    makeDatabase(files[1], fixtureSQL({"schema-v1.sql", "schema-v2.sql", "upgraded.sql"}));
    makeDatabase(files[2], fixtureSQL({"schema-v2.sql", "fresh-v2.sql"}));
    // Holds the sessions for the whole test, because the request lookup returns references into
    // these vectors.
    std::vector<std::vector<SessionData>> read;
    for (const auto& f : files) read.push_back(OpenCodeReader(f).readSessions());

    const struct {
        // An index into both the file list and the readings, which share one order.
        std::size_t db;
        const char* id;
        const char* model;
        TokenUsage usage;  // input, short write, long write, read, output, reasoning
        std::optional<double> cost;
        // Tells only whether a prompt is attached. msg_1a02 has one and the next step, msg_1a03,
        // has none, as the first counted step of a turn carries it.
        bool prompt;
        std::int64_t createdMs;
    } cases[] = {
        // Older rows: the total shows reasoning inside the output, or there is no total.
        {0, "msg_1a02", "claude-sonnet-4-5", {1200, 800, 0, 5000, 300, 120}, 0.0231, true, 1760000002000},
        {0, "msg_1a03", "claude-sonnet-4-5", {15, 0, 0, 7100, 80, 0}, 0.0035, false, 1760000003000},
        {0, "msg_1b05", "claude-sonnet-4-5", {50, 700, 0, 8000, 500, 100}, 0.012, true, 1760000701000},
        {1, "msg_2a02", "gpt-5.1-codex", {900, 0, 0, 12000, 214, 64}, 0.0123, true, 1761000002000},
        {1, "msg_2a04", "gpt-5.1-codex", {1000, 0, 0, 12000, 300, 100}, 0.0156, true, 1761000501000},
        {1, "msg_2b01", "claude-haiku-4-5", {40, 3000, 0, 0, 20, 0}, 0.004, false, 1760900001000},
        {2, "msg_3a02", "claude-sonnet-4-5", {10, 1500, 0, 30000, 250, 50}, 0.0215, true, 1762000002000},
        {2, "msg_3a05", "claude-opus-4.6", {2000, 0, 0, 0, 400, 0}, 0.0, true, 1762000101000},
        {2, "msg_3b07", "claude-sonnet-4-5", {20, 2000, 0, 38000, 230, 50}, 0.0231, true, 1762000902000},
        {2, "msg_3c09", "claude-sonnet-4-5", {5, 0, 0, 41000, 60, 0}, 0.0128, true, 1762001802000},
    };
    for (const auto& c : cases) {
        const APIRequest& r = requestById(read[c.db], c.id);
        EXPECT_EQ(r.model, c.model) << c.id;
        EXPECT_EQ(r.usage, c.usage) << c.id;
        EXPECT_EQ(r.reportedCost, c.cost) << c.id;
        EXPECT_EQ(r.prompt.has_value(), c.prompt) << c.id;
        EXPECT_EQ(r.timestamp, unixMs(c.createdMs)) << c.id;
        EXPECT_FALSE(r.writeTTL) << c.id;
    }

    // Sessions take the newer table's row; a fork keeps its own title.
    auto upgraded = byId(read[1]);
    EXPECT_EQ(upgraded.at("ses_2a").title, "Rate limits");
    EXPECT_EQ(upgraded.at("ses_2a").project, "/home/dev/api");
    EXPECT_EQ(upgraded.at("ses_2b").project, "/home/dev/cli");
    EXPECT_EQ(upgraded.at("ses_2b").file, files[1]);
    auto fresh = byId(read[2]);
    EXPECT_EQ(fresh.at("ses_3b").title, "Checkout (fork #1)");
    EXPECT_EQ(fresh.at("ses_3c").project, "/home/dev/app");

    // The dotted id is priced at its own model's rates, not an older one's.
    const auto table = PricingTable::load(dir / "no-override.json");
    const APIRequest& copilot = requestById(read[2], "msg_3a05");
    // Stops the test if the model has no price, because the next line dereferences the result.
    ASSERT_TRUE(table->price(copilot.model));
    EXPECT_EQ(table->price(copilot.model)->id, "claude-opus-4-6");
    EXPECT_EQ(table->cost(copilot.usage, copilot.model, false, false),
              table->cost(copilot.usage, "claude-opus-4-6", false, false));
}

// Follows the search for databases under a temporary home: the list starts with opencode.db, goes
// on with the other channels and ends with the file named in the environment. Each block changes
// one variable and builds a new reader, as the locations are settled when a reader is constructed.
TEST(OpenCodeReader, FindsEveryChannelAndTheNamedDatabase) {
    ScopedHome home;
    const fs::path folder = home / ".local/share/opencode";
    {  // Nothing there yet: nothing to read.
        // The data folder is set even though it does not exist; the database list is what shows
        // that nothing is there, and that gives missing, not failed.
        OpenCodeReader reader;
        EXPECT_FALSE(reader.databaseURL);
        EXPECT_EQ(reader.dataFolder, folder);
        EXPECT_FALSE(reader.namedDatabase);
        EXPECT_TRUE(reader.databases().empty());
        RR status = RR::ok;
        EXPECT_TRUE(reader.readSessions(&status).empty());
        EXPECT_EQ(status, RR::missing);
    }
    // The comma operator creates the folder first and then yields the path. Without that step
    // SQLite could not create the file.
    makeDatabase((fs::create_directories(folder), folder / "opencode.db"), fixtureSQL({"schema-v1.sql", "v1-fork.sql"}));
    makeDatabase(folder / "opencode-beta.db", fixtureSQL({"schema-v2.sql", "fresh-v2.sql"}));
    // The same messages again under another channel's name count once.
    fs::copy_file(folder / "opencode.db", folder / "opencode-dev.db");
    // Not channel databases: no channel name, another suffix, a folder.
    const std::string stray = std::string(kMinimalSchema) + "INSERT INTO session VALUES ('stray', '/s', 'S');";
    // The stray session gives the ignored files away: it would show up in the results if one of
    // them were read.
    makeDatabase(folder / "opencode-.db", stray);
    makeDatabase(folder / "opencode-old.db.bak", stray);
    fs::create_directories(folder / "opencode-folder.db");
    const fs::path work = home / "work/team.db";
    makeDatabase((fs::create_directories(work.parent_path()), work),
                 fixtureSQL({"schema-v1.sql", "schema-v2.sql", "upgraded.sql"}));

    // Must be set before the reader below is built. It stays in force for the following blocks,
    // except where an inner one replaces it.
    ScopedEnv named("OPENCODE_DB", work.string());
    OpenCodeReader reader;
    EXPECT_EQ(reader.databases(), (std::vector<fs::path>{folder / "opencode.db", folder / "opencode-beta.db",
                                                          folder / "opencode-dev.db", work}));
    RR status = RR::failed;
    // Four files give seven sessions: two from opencode.db, three from the beta file and two from
    // the named one. The dev copy adds none, since its messages and sessions repeat those of
    // opencode.db.
    const auto sessions = reader.readSessions(&status);
    EXPECT_EQ(status, RR::ok);
    EXPECT_EQ(requestIds(sessions), (std::map<std::string, std::vector<std::string>>{
                                        {"ses_1a", {"msg_1a02", "msg_1a03"}},
                                        {"ses_1b", {"msg_1b05"}},
                                        {"ses_2a", {"msg_2a02", "msg_2a04"}},
                                        {"ses_2b", {"msg_2b01"}},
                                        {"ses_3a", {"msg_3a02", "msg_3a05"}},
                                        {"ses_3b", {"msg_3b07"}},
                                        {"ses_3c", {"msg_3c09"}},
                                    }));
    auto all = byId(sessions);
    // For sessions found in two files, the first in the list is recorded, so ses_1a belongs to
    // opencode.db and not to its dev copy.
    EXPECT_EQ(all.at("ses_1a").file, folder / "opencode.db");
    EXPECT_EQ(all.at("ses_3a").file, folder / "opencode-beta.db");
    EXPECT_EQ(all.at("ses_2a").file, work);

    {  // A relative name is inside the data folder; a file named twice is read once.
        ScopedEnv relative("OPENCODE_DB", "opencode.db");
        OpenCodeReader again;
        EXPECT_EQ(again.namedDatabase, folder / "opencode.db");
        // The named file is already among the three channel databases, so the count stays at three
        // and not four.
        EXPECT_EQ(again.databases().size(), 3u);
    }
    {
        ScopedEnv unset("XDG_DATA_HOME", std::nullopt);
        EXPECT_EQ(OpenCodeReader::defaultDataFolder(), folder);
    }
    {
        ScopedEnv moved("XDG_DATA_HOME", (home / "data").string());
        EXPECT_EQ(OpenCodeReader::defaultDataFolder(), home / "data/opencode");
        // The outer database name applies again here. The moved data folder does not exist and
        // adds nothing, which leaves the named file alone.
        EXPECT_EQ(OpenCodeReader().databases(), std::vector<fs::path>{work});
    }
    {  // Set but empty: the empty path, relative to the working folder.
        ScopedEnv empty("XDG_DATA_HOME", "");
        ScopedEnv none("OPENCODE_DB", std::nullopt);
        const fs::path old = fs::current_path();
        // The expected folder is relative, so the working folder must be its parent for the
        // databases to be found.
        fs::current_path(home / ".local/share");
        EXPECT_EQ(OpenCodeReader::defaultDataFolder(), fs::path("opencode"));
        // With no named database, the two sessions of opencode.db and the three of the beta file
        // remain, 5 in all.
        EXPECT_EQ(requestIds(OpenCodeReader().readSessions()).size(), 5u);
        // The working folder belongs to the whole process, so it must be put back before the
        // temporary home goes away and other tests run.
        fs::current_path(old);
    }
    // A given location is kept as it is, and only it is read.
    const OpenCodeReader given(fs::path("/nonexistent.db"));
    EXPECT_EQ(given.databaseURL, fs::path("/nonexistent.db"));
    EXPECT_FALSE(given.dataFolder);
    // A given path is listed without checking that it exists; reading is what would report it
    // missing.
    EXPECT_EQ(given.databases(), std::vector<fs::path>{"/nonexistent.db"});
}

// With several databases, a failure in one must not drop the sessions of the others, yet the
// status must still report it. The caller then gets both the partial result and the warning that
// it is partial.
TEST(OpenCodeReader, OneLockedDatabaseDoesNotHideTheOthers) {
    TempDir dir;
    makeDatabase(dir / "opencode.db", std::string("PRAGMA journal_mode=DELETE;") + kMinimalSchema + kOneTurn);
    makeDatabase(dir / "opencode-beta.db", fixtureSQL({"schema-v2.sql", "fresh-v2.sql"}));
    // Built without a location, then pointed at the scratch folder. The named database is cleared
    // so that a variable set on the developer's machine cannot add a file.
    OpenCodeReader reader(std::nullopt);
    reader.dataFolder = dir.path();
    reader.namedDatabase.reset();
    reader.busyTimeout = std::chrono::milliseconds(20);
    // This connection holds its exclusive lock through the read. The locked file must be in
    // rollback-journal mode, as set above, or the reader could get past the lock.
    Db writer(dir / "opencode.db");
    writer.exec("BEGIN EXCLUSIVE; INSERT INTO session VALUES ('s2', '/q', 'U');");
    RR status = RR::ok;
    const auto ids = requestIds(reader.readSessions(&status));
    EXPECT_EQ(status, RR::failed);  // so the caller keeps its last complete reading
    // The three sessions are those of the beta database; s1, from the locked one, is absent.
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_TRUE(ids.count("ses_3a"));
    writer.exec("COMMIT");
}

// One store is loaded four times while files appear in the data folder, so the list of databases
// has to be looked up on each load and not fixed when the store is built.
TEST(OpenCodeReader, TheStoreFindsDatabasesAsTheyAppear) {
    ScopedHome home;
    const fs::path folder = home / ".local/share/opencode";
    // Created after the temporary home is in place, so that its default locations lie inside it.
    SessionStore store{ClaudeCodeReader(), CodexReader()};
    EXPECT_TRUE(store.load({Agent::opencode}).empty());

    fs::create_directories(folder);
    makeDatabase(folder / "opencode-beta.db", fixtureSQL({"schema-v2.sql", "fresh-v2.sql"}));
    const auto first = store.load({Agent::opencode});
    EXPECT_EQ(first.size(), 3u);
    const auto again = store.load({Agent::opencode});
    ASSERT_EQ(again.size(), 3u);
    // Equal addresses prove reuse, because the first result is still held and its memory cannot
    // have been given to a new session.
    EXPECT_EQ(again[0].get(), first[0].get());  // unchanged: not read again

    makeDatabase(folder / "opencode.db", fixtureSQL({"schema-v1.sql", "v1-fork.sql"}));
    // The new file brings two sessions next to the three known ones, so the earlier result must
    // not be served unchanged once another database exists.
    EXPECT_EQ(store.load({Agent::opencode}).size(), 5u);
}
