/*
 * Checks when a SessionStore reads a log again, when it hands out the session it already holds,
 * and how it joins the sessions of three agents. The StoreTest cases load, change a scratch file
 * and load again; FakeAgents supplies the store's hooks, reads a toy line format and counts the
 * calls, so a test can compare read counts and object addresses. Its hooks point back to it, so it
 * must outlive the store. The StoreWithReaders tests use the real readers under a scratch home and
 * follow some sessions on into pricing, reports and calibration. Stamps, made of file sizes and
 * times, are tested on their own.
 */
#include "RozuVadi/Store.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "RozuVadi/Calibration.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/UsageReport.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace RozuVadi;
using TestSupport::TempDir;
using TestSupport::writeFile;

const std::set<Agent> kAll = {Agent::claudeCode, Agent::codex, Agent::opencode};

// Sets access and modification time alike. Tests use it to give a file a known stamp, or to put
// the old time back after a rewrite. It returns nothing because ASSERT macros need a void
// function.
void setTime(const fs::path& file, std::int64_t sec, std::int64_t nsec = 0) {
    struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

Time secondsToTime(std::int64_t sec) { return Time(std::chrono::seconds(sec)); }

// Stand-in readers over real files: one request per non-empty line, so a test
// controls what a "log" holds; a line "id@seconds" gives the request a time.
// Every read is counted per file.
struct FakeAgents {
    // The listing hooks copy these at each call, so files added after the store was built are seen
    // by its next load. A test may also list a path twice or leave a deleted one in.
    std::vector<fs::path> claude, codex;
    std::optional<fs::path> database;
    // Only the reported status changes. The session returned still holds what was parsed, which
    // lets a test tell whether the store used it.
    std::map<fs::path, JSONL::ReadResult> failing;  // files whose read reports this
    // The same idea for the database: the hook reports this instead of the status of its own file
    // read.
    JSONL::ReadResult databaseStatus = JSONL::ReadResult::ok;

    // Guards the read counts, so reads may run on several threads. The lists and failing have no
    // lock and are changed only between loads.
    std::mutex m;
    std::map<std::string, int> reads;
    // Counts Claude Code and Codex listings together.
    std::atomic<int> listings{0};
    std::atomic<int> subagentListings{0};

    int readsOf(const fs::path& f) {
        // A file that was not read yields 0, because operator[] adds a zero entry for it.
        std::lock_guard g(m);
        return reads[f.string()];
    }
    int totalReads() {
        std::lock_guard g(m);
        int n = 0;
        for (auto& [k, v] : reads) n += v;
        return n;
    }

    // For a file holding x@100 and y@200 on two lines, the session gets requests x and y at 100
    // and 200 seconds. Its id is the file name without the extension. The lock covers the counter
    // alone, so parallel reads do not wait for each other's file access.
    SessionData read(const fs::path& f, Agent agent, JSONL::ReadResult* status) {
        {
            std::lock_guard g(m);
            ++reads[f.string()];
        }
        SessionData s{.id = f.stem().string(), .agent = agent, .project = "/p", .file = f};
        std::string bytes;
        // The status of the real read is kept, so a missing file reports whatever readFile says of
        // it unless failing overrides that.
        JSONL::ReadResult r = JSONL::readFile(f, bytes);
        std::size_t start = 0;
        while (start < bytes.size()) {
            std::size_t nl = bytes.find('\n', start);
            // A last line without a newline still counts: its end becomes the end of the text, and
            // start then moves past it, which ends the loop.
            if (nl == std::string::npos) nl = bytes.size();
            // Skips empty lines, so an empty file or a lone newline gives a session without
            // requests.
            if (nl > start) {
                std::string id = bytes.substr(start, nl - start);
                Time time{};
                // The seconds are parsed before the id is cut, as they stand in the same string. A
                // line without @ keeps the default time, so such requests tie on time.
                if (auto at = id.find('@'); at != std::string::npos) {
                    time = secondsToTime(std::stoll(id.substr(at + 1)));
                    id.resize(at);
                }
                s.main.push_back(APIRequest{.id = std::move(id), .agent = agent, .timestamp = time});
            }
            start = nl + 1;
        }
        // Applied after parsing, so a read made to fail still returns the requests of the file as
        // it is now.
        if (auto it = failing.find(f); it != failing.end()) r = it->second;
        if (status) *status = r;
        return s;
    }

    // Leaves claudeResume unset and ignores the checkpoint argument, so a changed file shows up as
    // a full read and the counts stay exact.
    SessionStore::Sources sources() {
        SessionStore::Sources s;
        s.claudeFiles = [this] {
            ++listings;
            return claude;
        };
        s.claudeSubagents = [this](const fs::path& f) {
            ++subagentListings;
            // The real listing of sub-agent files, run on the scratch folders, so what counts as a
            // sub-agent transcript is not imitated here.
            return ClaudeCodeReader::subagentFiles(f);
        };
        s.claudeRead = [this](const fs::path& f, JSONL::ReadResult* st, std::optional<ClaudeCodeReader::Checkpoint>*) {
            return read(f, Agent::claudeCode, st);
        };
        s.codexFiles = [this] {
            ++listings;
            return codex;
        };
        s.codexRead = [this](const fs::path& f, JSONL::ReadResult* st) { return read(f, Agent::codex, st); };
        // Copied when this is called, unlike the file lists. A test has to set the database before
        // it builds the store.
        s.opencodeDatabase = database;
        s.opencodeRead = [this](JSONL::ReadResult* st) {
            std::vector<SessionData> out;
            // Passes no status pointer, because databaseStatus is what the store is told below.
            out.push_back(read(*database, Agent::opencode, nullptr));
            // A session without requests goes along with each reading, to show that the store
            // drops it.
            out.push_back(SessionData{.id = "empty", .agent = Agent::opencode});
            if (st) *st = databaseStatus;
            return out;
        };
        return s;
    }
};

// Keeps the order of the store's list, so comparing the result checks order as well as membership.
std::vector<std::string> idsOf(const SessionStore::Sessions& sessions) {
    std::vector<std::string> ids;
    for (const auto& s : sessions) ids.push_back(s->id);
    return ids;
}

class StoreTest : public ::testing::Test {
protected:
    // Each test gets a new fixture object, so files, lists and counts start empty.
    TempDir dir;
    FakeAgents fake;

    // Without content: one request whose id is the file's own.
    fs::path claudeFile(const std::string& name, std::optional<std::string> content = std::nullopt) {
        // Laid out like a project folder, so that sub-agents of a session named a belong in
        // proj/a/subagents.
        fs::path f = dir / "claude" / "proj" / (name + ".jsonl");
        // The name is part of the default request id, as in a:r1. With one id shared by several
        // files, the store would count it once and drop the sessions left empty.
        writeFile(f, content.value_or(name + ":r1\n"));
        fake.claude.push_back(f);
        return f;
    }
    fs::path codexFile(const std::string& name, std::optional<std::string> content = std::nullopt) {
        fs::path f = dir / "codex" / (name + ".jsonl");
        writeFile(f, content.value_or(name + ":r1\n"));
        fake.codex.push_back(f);
        return f;
    }
};

// The text goes into the stamp, so equal times must always be written alike. The shortest digits
// that read back as the same double are used, which gives 0.1 and not a long expansion, and a
// whole number keeps its .0.
TEST(StoreStamp, SecondsAreWrittenInFullWithAFraction) {
    struct Case {
        double seconds;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {1700000000.0, "1700000000.0"},
        {1700000000.5, "1700000000.5"},
        {1700000000.25, "1700000000.25"},
        {0.1, "0.1"},
        {-1.5, "-1.5"},
        {1e-7, "0.0000001"},                       // never an exponent
        {1e16, "10000000000000000.0"},             // nor for large values
        {1700000000.1234567, "1700000000.1234567"},  // shortest text that reads back
    };
    for (const auto& c : cases) EXPECT_EQ(SessionStore::formatSeconds(c.seconds), c.text) << c.seconds;
}

TEST(StoreStamp, SizesAndTimesOfEveryFileJoinedInOrder) {
    TempDir dir;
    fs::path main = dir / "a.jsonl", side = dir / "b.jsonl", gone = dir / "gone.jsonl";
    writeFile(main, "12345");
    writeFile(side, "");
    // 500000000 nanoseconds are half a second, hence the .5 expected below.
    setTime(main, 1700000000, 500000000);
    setTime(side, 1600000000);
    EXPECT_EQ(SessionStore::stamp(main, {}), "5@1700000000.5");
    EXPECT_EQ(SessionStore::stamp(main, {side, gone}), "5@1700000000.5|0@1600000000.0|0@0.0");
    EXPECT_EQ(SessionStore::stamp(gone, {}), "0@0.0");
}

// Follows one store through three situations: nothing changed, changed in a way the stamp cannot
// show, and grown.
TEST_F(StoreTest, UnchangedFilesAreServedFromTheCacheWithoutCopies) {
    fs::path a = claudeFile("a"), b = claudeFile("b", "r1\nr2\n");
    codexFile("c");
    SessionStore store(fake.sources());

    auto first = store.load(kAll);
    EXPECT_EQ(idsOf(first), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(fake.totalReads(), 3);

    auto second = store.load(kAll);
    EXPECT_EQ(fake.totalReads(), 3);
    ASSERT_EQ(second.size(), 3u);
    // Compares addresses, not contents: the store shares its sessions, so an unchanged one must be
    // the very same object.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(second[i].get(), first[i].get());

    // Same size and time: the stamp cannot tell, so the old session stands.
    struct stat st {};
    // Takes the time before the rewrite, so that it can be put back to the nanosecond.
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    // a:r9 is as long as a:r1, so the size stays at five bytes. With the old time restored, the
    // stamp is the same as before.
    writeFile(a, "a:r9\n");
    setTime(a, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    EXPECT_EQ(store.load(kAll)[0]->main[0].id, "a:r1");
    EXPECT_EQ(fake.readsOf(a), 1);

    // A grown file is read again, and only that one.
    TestSupport::appendFile(b, "r3\n");
    auto third = store.load(kAll);
    EXPECT_EQ(fake.readsOf(b), 2);
    // Three first reads plus the second read of b.
    EXPECT_EQ(fake.totalReads(), 4);
    EXPECT_EQ(third[1]->main.size(), 3u);
    EXPECT_EQ(third[0].get(), first[0].get());
}

// The stamp covers the sub-agent files too, so a change there makes the store read the main file
// again. The fake reader does not open them, which leaves the stamp as the cause of the extra
// reads.
TEST_F(StoreTest, ANewOrChangedSubagentFileMakesTheSessionReadAgain) {
    fs::path a = claudeFile("a");
    SessionStore store(fake.sources());
    store.load(kAll);

    fs::path side = dir / "claude" / "proj" / "a" / "subagents" / "agent-1.jsonl";
    writeFile(side, "x\n");
    store.load(kAll);
    EXPECT_EQ(fake.readsOf(a), 2);

    store.load(kAll);
    EXPECT_EQ(fake.readsOf(a), 2);

    TestSupport::appendFile(side, "y\n");
    store.load(kAll);
    EXPECT_EQ(fake.readsOf(a), 3);

    // Files beside the sub-agent transcripts that are not transcripts do not count.
    writeFile(side.parent_path() / "notes.txt", "n");
    // The new file moves the folder's time, so the folder may be listed again, but the transcripts
    // found and their stamps are the same and nothing is read.
    store.load(kAll);
    EXPECT_EQ(fake.readsOf(a), 3);
}

// Counts listings apart from reads. The folder's modification time decides whether the earlier
// listing is reused, and the stamp made from the listed files decides whether the session is read.
TEST_F(StoreTest, TheSubagentFolderIsListedAgainOnlyWhenItChanged) {
    fs::path a = claudeFile("a");
    claudeFile("b");  // no sub-agent folder: never listed
    fs::path folder = dir / "claude" / "proj" / "a" / "subagents";
    writeFile(folder / "agent-1.jsonl", "x\n");
    // A hundred seconds back is well clear of the present. A folder time close to now would make
    // the store list again on each load, as the end of this test shows.
    const std::int64_t old = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count() - 100;
    // Must follow the writing of agent-1.jsonl, since creating a file in the folder sets its time
    // to now.
    setTime(folder, old);
    SessionStore store(fake.sources());

    store.load(kAll);
    // One listing for two sessions, because b has no such folder.
    EXPECT_EQ(fake.subagentListings.load(), 1);
    store.load(kAll);
    store.load(kAll);
    EXPECT_EQ(fake.subagentListings.load(), 1);
    EXPECT_EQ(fake.readsOf(a), 1);

    // A new transcript moves the folder's time: listed and read again.
    writeFile(folder / "agent-2.jsonl", "y\n");
    store.load(kAll);
    // The new file brought the folder's time up to now, which undoes the setTime above.
    EXPECT_EQ(fake.subagentListings.load(), 2);
    EXPECT_EQ(fake.readsOf(a), 2);

    // A folder changed just now may change again within its clock's step:
    // its listing is not reused.
    store.load(kAll);
    // Listed a third time, but the files are the same as before, so the next line still expects
    // two reads.
    EXPECT_EQ(fake.subagentListings.load(), 3);
    EXPECT_EQ(fake.readsOf(a), 2);
}

// An empty session must be remembered although it is not handed out. Otherwise an empty log would
// be read again on each load, and the read count after two loads would be 2.
TEST_F(StoreTest, SessionsWithoutRequestsAreCachedButNotReturned) {
    fs::path empty = claudeFile("empty", "");
    claudeFile("full");
    SessionStore store(fake.sources());
    EXPECT_EQ(idsOf(store.load(kAll)), (std::vector<std::string>{"full"}));
    EXPECT_EQ(idsOf(store.load(kAll)), (std::vector<std::string>{"full"}));
    EXPECT_EQ(fake.readsOf(empty), 1);
}

TEST_F(StoreTest, AgentSetChoosesWhatIsListedAndRead) {
    claudeFile("a");
    codexFile("c");
    fake.database = dir / "opencode.db";
    // Plain text in the toy format, not an SQLite file; the fake reader takes it like the other
    // logs and names the session after the file.
    writeFile(*fake.database, "o1\n");
    SessionStore store(fake.sources());

    // With no agent chosen the store must not even list files, which the two counts below confirm.
    EXPECT_TRUE(store.load({}).empty());
    EXPECT_EQ(fake.listings.load(), 0);
    EXPECT_EQ(fake.totalReads(), 0);

    EXPECT_EQ(idsOf(store.load({Agent::codex})), (std::vector<std::string>{"c"}));
    EXPECT_EQ(idsOf(store.load({Agent::opencode})), (std::vector<std::string>{"opencode"}));
    // Order is always Claude Code, Codex, OpenCode; the empty OpenCode session is dropped.
    EXPECT_EQ(idsOf(store.load(kAll)), (std::vector<std::string>{"a", "c", "opencode"}));
}

// Without the duplicate check the one request would be counted twice. The second listing must
// leave no extra session behind either.
TEST_F(StoreTest, AFileListedTwiceCountsItsRequestsOnce) {
    fs::path a = claudeFile("a");
    fake.claude.push_back(a);
    SessionStore store(fake.sources());
    EXPECT_EQ(idsOf(store.load(kAll)), (std::vector<std::string>{"a"}));
}

// Collects main and side requests through allRequests. An unknown session gives an empty list, the
// same as one without requests, so the tests check the list of ids as well.
std::vector<std::string> requestsOf(const SessionStore::Sessions& sessions, const std::string& id) {
    std::vector<std::string> out;
    for (const auto& s : sessions)
        if (s->id == id)
            for (const auto& r : s->allRequests()) out.push_back(r.id);
    return out;
}

// Among sessions that share a request, the one whose last activity is earliest keeps it. Last
// times are 200 for original, 300 for fork and 400 for copy, so x and y stay with original, z with
// fork and w with copy. Both ties end at 500; tie-a keeps t although it was listed second, and
// tie-b is left empty and dropped. The codex session keeps its x because agents are counted apart.
TEST_F(StoreTest, ARequestIdCountsOnceAmongTheSessionsOfOneAgent) {
    // A transcript, its fork, the fork's fork, two sessions that tie on their
    // last activity, and a Codex session with a Claude Code id.
    fs::path original = claudeFile("original", "x@100\ny@200\n");
    claudeFile("fork", "x@100\ny@200\nz@300\n");
    claudeFile("copy", "x@100\ny@200\nz@300\nw@400\n");
    claudeFile("tie-b", "t@500\n");
    claudeFile("tie-a", "t@500\n");
    codexFile("codex", "x@100\n");
    SessionStore store(fake.sources());

    const auto first = store.load(kAll);
    EXPECT_EQ(idsOf(first), (std::vector<std::string>{"original", "fork", "copy", "tie-a", "codex"}));
    EXPECT_EQ(requestsOf(first, "original"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(requestsOf(first, "fork"), (std::vector<std::string>{"z"}));
    EXPECT_EQ(requestsOf(first, "copy"), (std::vector<std::string>{"w"}));
    EXPECT_EQ(requestsOf(first, "tie-a"), (std::vector<std::string>{"t"}));
    EXPECT_EQ(requestsOf(first, "codex"), (std::vector<std::string>{"x"}));

    // Nothing changed: the same sessions, shared.
    const auto second = store.load(kAll);
    ASSERT_EQ(second.size(), first.size());
    // Removing shared requests must not make new copies on each load, so the addresses have to
    // match here too.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(second[i].get(), first[i].get());

    // The original goes on after its fork ended: the fork now came first.
    TestSupport::appendFile(original, "v@600\n");
    const auto third = store.load(kAll);
    EXPECT_EQ(requestsOf(third, "original"), (std::vector<std::string>{"v"}));
    EXPECT_EQ(requestsOf(third, "fork"), (std::vector<std::string>{"x", "y", "z"}));
    // A session that lost the same requests as before is not copied again.
    EXPECT_EQ(third[2].get(), first[2].get());
    // Confirms that position 2 is still copy, without which the address check above could compare
    // the wrong sessions.
    EXPECT_EQ(third[2]->id, "copy");
}

// The limit is compared with the time of the main transcript, and a time equal to the limit
// passes.
TEST_F(StoreTest, ModifiedSinceTestsOnlyTheMainFileTime) {
    fs::path kept = claudeFile("kept"), old = claudeFile("old"), gone = claudeFile("gone");
    fs::path c = codexFile("c");
    // Still in the listing but missing on disk, so it must not turn up even with a limit of 0
    // seconds.
    fs::remove(gone);
    // 250000000 nanoseconds are 250000 microseconds, so the first limit in the table hits this
    // time exactly and the second lies one microsecond after it.
    setTime(kept, 1700000000, 250000000);
    setTime(old, 1600000000);
    setTime(c, 1700000001);
    // A fresh sub-agent file does not bring an old session back.
    fs::path side = dir / "claude" / "proj" / "old" / "subagents" / "agent-1.jsonl";
    writeFile(side, "x\n");
    setTime(side, 1800000000);
    fake.database = dir / "opencode.db";
    writeFile(*fake.database, "o1\n");
    // Older than each limit but the last, yet OpenCode appears in all five results.
    setTime(*fake.database, 1000000000);

    struct Case {
        Time since;
        std::vector<std::string> ids;
    } cases[] = {
        {secondsToTime(1700000000) + std::chrono::microseconds(250000), {"kept", "c", "opencode"}},  // equal
        {secondsToTime(1700000000) + std::chrono::microseconds(250001), {"c", "opencode"}},
        {secondsToTime(1700000001), {"c", "opencode"}},
        {secondsToTime(1700000002), {"opencode"}},  // OpenCode is never filtered
        {secondsToTime(0), {"kept", "old", "c", "opencode"}},
    };
    for (const auto& k : cases) {
        // A new store for each limit, so that no result rests on sessions cached under another
        // one.
        SessionStore store(fake.sources());
        EXPECT_EQ(idsOf(store.load(kAll, k.since)), k.ids);
    }
}

// Both agents that read files are tested side by side, because a failed read must not replace a
// good session in either.
TEST_F(StoreTest, AFailedReadKeepsThePreviousSessionAndIsRetried) {
    fs::path a = claudeFile("a");
    fs::path c = codexFile("c");
    SessionStore store(fake.sources());
    auto first = store.load(kAll);

    // The files have to change first; with the old stamp the store would answer from its cache and
    // not meet the failure.
    TestSupport::appendFile(a, "r2\n");
    TestSupport::appendFile(c, "r2\n");
    fake.failing[a] = JSONL::ReadResult::failed;
    fake.failing[c] = JSONL::ReadResult::failed;
    auto second = store.load(kAll);
    ASSERT_EQ(second.size(), 2u);
    // The failed read did return two requests. Getting the old object back shows that its result
    // was thrown away.
    EXPECT_EQ(second[0].get(), first[0].get());
    EXPECT_EQ(second[1].get(), first[1].get());

    // The stamp was not taken up, so the next load tries again.
    fake.failing.clear();
    auto third = store.load(kAll);
    // The first read, the failed one and the repeat. Had the store kept the new stamp after the
    // failure, the count would stay at 2 and the session at one request.
    EXPECT_EQ(fake.readsOf(a), 3);
    EXPECT_EQ(third[0]->main.size(), 2u);
    EXPECT_EQ(third[1]->main.size(), 2u);
}

// Here no earlier session exists to fall back on, so the partial one is better than none. It must
// not settle in the cache, hence a second read although the file did not change.
TEST_F(StoreTest, AFailedFirstReadGivesWhatWasReadAndIsRetried) {
    fs::path a = claudeFile("a");
    fake.failing[a] = JSONL::ReadResult::failed;
    SessionStore store(fake.sources());
    EXPECT_EQ(idsOf(store.load(kAll)), (std::vector<std::string>{"a"}));
    store.load(kAll);
    EXPECT_EQ(fake.readsOf(a), 2);
}

// A missing file counts as empty and not as a failed read; as a failure it would keep the old
// session alive.
TEST_F(StoreTest, AFileThatIsGoneIsNoFailure) {
    fs::path a = claudeFile("a");
    SessionStore store(fake.sources());
    store.load(kAll);
    fs::remove(a);
    // Still listed (a listing taken just before the deletion), now missing: empty.
    EXPECT_TRUE(store.load(kAll).empty());
    EXPECT_TRUE(store.load(kAll).empty());
    // One read while the file existed and one after it was removed. The third load finds the same
    // stamp for the missing file and reads nothing.
    EXPECT_EQ(fake.readsOf(a), 2);
}

TEST_F(StoreTest, OpenCodeIsReadAgainWhenTheDatabaseOrItsLogChanges) {
    fake.database = dir / "opencode.db";
    // SQLite puts committed changes into this write-ahead log first, so the database file itself
    // may stay the same while its contents change.
    fs::path wal = dir / "opencode.db-wal";
    writeFile(*fake.database, "o1\n");
    SessionStore store(fake.sources());
    auto first = store.load({Agent::opencode});
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(store.load({Agent::opencode})[0].get(), first[0].get());
    EXPECT_EQ(fake.readsOf(*fake.database), 1);

    writeFile(wal, "wal");
    store.load({Agent::opencode});
    // The database file was not touched; the new log beside it was enough.
    EXPECT_EQ(fake.readsOf(*fake.database), 2);
    store.load({Agent::opencode});
    EXPECT_EQ(fake.readsOf(*fake.database), 2);

    // A query that did not finish: the last complete reading stands and is retried.
    auto before = store.load({Agent::opencode});
    TestSupport::appendFile(wal, "more");
    TestSupport::appendFile(*fake.database, "o2\n");
    // Set after both files have grown, so the store does query again and is told that the query
    // failed.
    fake.databaseStatus = JSONL::ReadResult::failed;
    auto during = store.load({Agent::opencode});
    EXPECT_EQ(during[0].get(), before[0].get());
    fake.databaseStatus = JSONL::ReadResult::ok;
    auto after = store.load({Agent::opencode});
    // First load, new log, failed query and its repeat make four; the loads in between came from
    // the cache.
    EXPECT_EQ(fake.readsOf(*fake.database), 4);
    EXPECT_EQ(after[0]->main.size(), 2u);
}

TEST_F(StoreTest, NoDatabaseMeansNoOpenCodeSessions) {
    SessionStore store(fake.sources());
    EXPECT_TRUE(store.load({Agent::opencode}).empty());
    EXPECT_EQ(fake.totalReads(), 0);
}

// The real readers behind the store, under an isolated home.
TEST(StoreWithReaders, LoadsEveryAgentInOrder) {
    // Kept for the whole test: the default readers built below look for each agent's folder under
    // this home.
    TestSupport::ScopedHome home;
    const fs::path project = home / ".claude/projects/-home-dev-shop";
    const std::string assistant =
        R"({"parentUuid":"u1","isSidechain":false,"cwd":"/home/dev/shop","sessionId":"s1","version":"2.0.14","message":{"model":"claude-sonnet-4-5-20250929","id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":5}},"requestId":"req_1","type":"assistant","uuid":"a1","timestamp":"2025-10-02T09:00:01.000Z"})";
    writeFile(project / "s1.jsonl", assistant + "\n");
    // Held back until the second load. It has a request id of its own, so the store cannot take it
    // for a repeat of req_1.
    const std::string sideLine =
        R"({"parentUuid":null,"isSidechain":true,"cwd":"/home/dev/shop","sessionId":"s1","message":{"model":"claude-haiku-4-5-20251001","id":"msg_2","type":"message","role":"assistant","content":[],"usage":{"input_tokens":3,"output_tokens":1}},"requestId":"req_2","type":"assistant","uuid":"a2","timestamp":"2025-10-02T09:00:02.000Z"})";

    const fs::path rollout = home / ".codex/sessions/2025/10/02/rollout-2025-10-02T09-00-00-x.jsonl";
    writeFile(rollout,
              R"({"timestamp":"2025-10-02T09:00:00.000Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/home/dev/api"}})"
              "\n"
              R"({"timestamp":"2025-10-02T09:00:01.000Z","type":"turn_context","payload":{"model":"gpt-5.1-codex"}})"
              "\n"
              R"({"timestamp":"2025-10-02T09:00:02.000Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"total_tokens":30},"last_token_usage":{"input_tokens":20,"cached_input_tokens":0,"output_tokens":10}}}})"
              "\n");

    const fs::path db = home / ".local/share/opencode/opencode.db";
    // SQLite creates a missing database file but not the folders above it.
    fs::create_directories(db.parent_path());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE session(id TEXT, directory TEXT, title TEXT);"
                           "CREATE TABLE message(id TEXT, session_id TEXT, time_created INTEGER, data TEXT);"
                           "INSERT INTO session VALUES('oc-1','/home/dev/web','t');"
                           "INSERT INTO message VALUES('m1','oc-1',1,'{\"role\":\"assistant\",\"modelID\":\"gpt-5\","
                           "\"tokens\":{\"input\":7,\"output\":2},\"time\":{\"created\":1759395600000}}');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closes the writing connection before the store opens the same file.
    sqlite3_close(h);

    SessionStore store{ClaudeCodeReader(), CodexReader()};
    auto sessions = store.load(kAll);
    EXPECT_EQ(idsOf(sessions), (std::vector<std::string>{"s1", "cx-1", "oc-1"}));
    ASSERT_EQ(sessions.size(), 3u);
    EXPECT_EQ(sessions[0]->side.size(), 0u);

    // A new sub-agent transcript is picked up by the next load.
    writeFile(project / "s1" / "subagents" / "agent-1.jsonl", sideLine + "\n");
    auto again = store.load(kAll);
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0]->side.size(), 1u);
    // The new sub-agent file belongs to the first session, so the other two agents' sessions must
    // come back as the same objects.
    EXPECT_EQ(again[1].get(), sessions[1].get());
    EXPECT_EQ(again[2].get(), sessions[2].get());
}

// A transcript, its fork and the fork's fork, each starting with a byte-for-byte
// copy of the one before: every request counts once, in the session that held it first.
TEST(StoreWithReaders, AForkedTranscriptCountsEachRequestOnce) {
    TestSupport::ScopedHome home;
    const fs::path root = home / ".claude" / "projects";
    // The copy below needs an existing target root, since it does not create missing parents.
    fs::create_directories(root);
    fs::copy(TestSupport::fixture("forks/projects"), root, fs::copy_options::recursive);
    const fs::path project = root / "-home-dev-api";
    const std::string original = "3f6a2c1e-8b4d-4e7a-9c2f-1d5e8a7b6c40", fork = "9b1e4d7a-2c5f-4a8e-b3d6-7e0f1a2b3c58",
                      forkOfFork = "c47d0e2b-6a1f-4b9c-8d3e-5f2a7b9c1d63";
    const auto pricing = PricingTable::load();
    // Adds up prices with the same table that the report uses. A model without a price makes
    // value() throw, so it fails the test instead of passing as zero.
    const auto costOf = [&](const std::vector<APIRequest>& requests) {
        double sum = 0;
        for (const auto& r : requests) sum += pricing->cost(r.usage, r.model, r.fast, r.usResidency).value().total();
        return sum;
    };
    // Read alone, each transcript holds what it copied and its own requests.
    const ClaudeCodeReader reader;
    std::map<std::string, SessionData> alone;
    for (const auto& id : {original, fork, forkOfFork}) alone[id] = reader.readSession(project / (id + ".jsonl"));
    // Two requests from the original, one from the fork and one of its own.
    ASSERT_EQ(alone[forkOfFork].main.size(), 4u);

    SessionStore store{ClaudeCodeReader(), CodexReader()};
    const auto sessions = store.load(kAll);
    ASSERT_EQ(sessions.size(), 3u);
    std::map<std::string, const SessionData*> stored;
    // Holds plain pointers into sessions, which therefore has to stay alive and unchanged.
    for (const auto& s : sessions) stored[s->id] = s.get();
    EXPECT_EQ(requestsOf(sessions, original),
              (std::vector<std::string>{"req_011CUaA1ordersFirst", "req_011CUaA2ordersAnswer"}));
    EXPECT_EQ(requestsOf(sessions, fork), (std::vector<std::string>{"req_011CUbB1validate"}));
    EXPECT_EQ(requestsOf(sessions, forkOfFork), (std::vector<std::string>{"req_011CUcC1test"}));
    // The fork's own request keeps what the reader made of it: its prompt, its
    // final output count.
    EXPECT_EQ(stored[fork]->main[0].prompt, alone[fork].main[2].prompt);
    EXPECT_EQ(stored[fork]->main[0].usage.output, 188);
    EXPECT_EQ(stored[original]->main[0].usage.output, 412);

    // Each session costs what happened in it.
    EXPECT_DOUBLE_EQ(costOf(stored[original]->main), costOf(alone[original].main));
    // What remains of the fork must cost its full transcript less the copied part. Subtracting
    // sums of doubles can leave rounding noise, hence a tolerance where the line above needs none.
    EXPECT_NEAR(costOf(stored[fork]->main), costOf(alone[fork].main) - costOf(alone[original].main), 1e-12);
    EXPECT_NEAR(costOf(stored[forkOfFork]->main), costOf(alone[forkOfFork].main) - costOf(alone[fork].main), 1e-12);
    // Rules out that the comparisons hold merely because both sides are zero.
    EXPECT_GT(costOf(stored[fork]->main), 0);

    // The report counts the four requests once.
    const auto report = UsageReport::build(sessions, *pricing, Dates::distantPast(), Time::max());
    EXPECT_EQ(report.total.requests, 4);
    // The last fork alone holds all four requests, so its full cost and tokens are what the whole
    // chain should add up to.
    EXPECT_NEAR(report.total.cost.total(), costOf(alone[forkOfFork].main), 1e-12);
    TokenUsage tokens;
    for (const auto& r : alone[forkOfFork].main) tokens += r.usage;
    EXPECT_EQ(report.total.tokens, tokens);
}

// A transcript that went on from an earlier one repeats its requests; its own
// first request then reads the cache that the earlier one wrote (41,857 tokens
// here), which says nothing of what a session finds when it starts afresh.
TEST(StoreWithReaders, AResumedTranscriptTeachesNoColdPrefix) {
    TestSupport::ScopedHome home;
    const fs::path root = home / ".claude" / "projects";
    fs::create_directories(root);
    fs::copy(TestSupport::fixture("resumed/projects"), root, fs::copy_options::recursive);
    const std::string earlier = "6e1c9a42-3b7d-4f25-a8e0-2d94c5b7f013", resumed = "b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4";

    SessionStore store{ClaudeCodeReader(), CodexReader()};
    const auto sessions = store.load(kAll);
    ASSERT_EQ(sessions.size(), 2u);
    std::map<std::string, const SessionData*> stored;
    for (const auto& s : sessions) stored[s->id] = s.get();
    // The flag belongs to the session that repeats another's requests, not to the one they came
    // from.
    EXPECT_FALSE(stored.at(earlier)->resumed);
    EXPECT_TRUE(stored.at(resumed)->resumed);
    EXPECT_EQ(requestsOf(sessions, resumed),
              (std::vector<std::string>{"req_011CVkR1roundRead", "req_011CVkR2roundFix", "req_011CVkR3roundDone"}));
    // The large cache read must still be there after the repeated requests were removed. Otherwise
    // calibration would have nothing misleading to avoid, and the checks below would prove little.
    EXPECT_EQ(stored.at(resumed)->main[0].usage.cacheRead, 41857);

    const Calibration c = Calibration::learn(Agent::claudeCode, sessions);
    // The one value learned is the 13874 of the earlier transcript. If the resumed one were taken
    // as a fresh start, its 41857 would enter into these figures.
    EXPECT_EQ(c.coldPrefixByVersion, (Calibration::PrefixMap{{"2.0.14", 13874}}));
    EXPECT_EQ(c.coldPrefixDefault, 13874);
    EXPECT_TRUE(c.warmProjectPrefix.empty());

    // Each transcript of a chain of forks past the first went on from another.
    fs::copy(TestSupport::fixture("forks/projects"), root, fs::copy_options::recursive);
    // Covers all five sessions: the resumed one and the two later forks must have the flag, the
    // two originals must not.
    for (const auto& s : store.load(kAll))
        EXPECT_EQ(s->resumed, s->id == resumed || s->id == "9b1e4d7a-2c5f-4a8e-b3d6-7e0f1a2b3c58" ||
                                  s->id == "c47d0e2b-6a1f-4b9c-8d3e-5f2a7b9c1d63")
            << s->id;
}

// A count below zero in a log counts as zero: a line written with a huge
// negative count costs nothing and takes nothing from the real spend beside it.
TEST(StoreWithReaders, NegativeCountsTakeNothingFromRealSpend) {
    TestSupport::ScopedHome home;
    const fs::path project = home / ".claude" / "projects" / "-home-dev-app";
    // Puts the request name into both the message id and the request id, so the two files share
    // neither and both requests are counted. The usage is pasted in as raw JSON.
    const auto line = [](std::string_view request, std::string_view usage) {
        return std::string(R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/app","sessionId":"s","version":"2.0.14","message":{"model":"claude-opus-4-5","id":"msg_)") +
               std::string(request) + R"(","type":"message","role":"assistant","content":[],"usage":)" +
               std::string(usage) + R"(},"requestId":")" + std::string(request) +
               R"(","type":"assistant","uuid":"a1","timestamp":"2026-12-17T09:00:00.000Z"})" + "\n";
    };
    writeFile(project / "real.jsonl", line("req_real", R"({"input_tokens":1000000,"output_tokens":0})"));
    writeFile(project / "negative.jsonl",
              line("req_negative",
                   R"({"input_tokens":-3000000,"cache_read_input_tokens":-1,"cache_creation_input_tokens":-1,"output_tokens":-1})"));

    SessionStore store{ClaudeCodeReader(), CodexReader()};
    const auto sessions = store.load(kAll);
    ASSERT_EQ(sessions.size(), 2u);
    const auto pricing = PricingTable::load();
    const auto report = UsageReport::build(sessions, *pricing, Dates::distantPast(), Time::max());
    EXPECT_DOUBLE_EQ(report.total.cost.total(), 5.0);  // a million input tokens at $5
    // Added up as written, the input would come to 1000000 - 3000000 = -2000000 tokens. With
    // negatives taken as zero, the million stands and the other counts stay at 0.
    EXPECT_EQ(report.total.tokens, (TokenUsage{1000000, 0, 0, 0, 0, 0}));
    // The line with negative counts is still a request; just its amounts are zero.
    EXPECT_EQ(report.total.requests, 2);
}

}  // namespace
