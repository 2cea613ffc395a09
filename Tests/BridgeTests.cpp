/*
 * Exercises an exchange between a hook process and an application that goes through files:
 * requests are posted as JSON in an inbox folder, answers come back under the same file name in an
 * outbox, and beside them stand a heartbeat file, an event log and one flag file per session. The
 * record tests check encoding and decoding; the fixture tests build real folders under a scoped
 * home and read the outcome back from disk. Many calls take the current time as an argument, so
 * tests count from the fixed instant T0 and set file times or drive a fake clock instead of
 * waiting. Some fork real children to get ended, living or competing processes.
 */
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/BridgeCache.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <thread>
#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using Bridge::Kind;
using Bridge::Request;
using Bridge::Response;
namespace fs = std::filesystem;
using std::chrono::seconds;
using std::chrono::milliseconds;

namespace {

// 2026-12-15T10:00:00Z
const Time T0{seconds(1797328800)};

// Time counts in microseconds, so the product is cut to a whole number of them: at(0.9) is T0 plus
// 900000 µs. Negative offsets give times before T0.
Time at(double secondsAfterT0) {
    return T0 + std::chrono::microseconds(static_cast<std::int64_t>(secondsAfterT0 * 1e6));
}

// Sets hookPid explicitly, so a record has no process unless the test names one. That matters for
// blocking kinds, which are dropped from the listing once their process has ended.
Request record(std::string id, Kind kind, Time created, std::optional<std::int32_t> pid = std::nullopt,
               std::optional<Time> expires = std::nullopt, std::optional<std::string> session = std::nullopt,
               std::optional<std::string> tool = std::nullopt) {
    Request r;
    r.id = std::move(id);
    r.agent = "Claude Code";
    r.kind = kind;
    r.sessionId = std::move(session);
    r.title = "t";
    r.createdAt = created;
    r.expiresAt = expires;
    r.hookPid = pid;
    r.toolName = std::move(tool);
    return r;
}

// Splits a microsecond count into seconds and nanoseconds: T0 plus 900000 µs becomes tv_sec
// 1797328800 and tv_nsec 900000000. With AT_SYMLINK_NOFOLLOW the stamp goes on a link itself, not
// on its target. The assertion leaves just this helper on failure; the calling test runs on.
void setModified(const fs::path& p, Time t) {
    const auto us = t.time_since_epoch().count();
    struct timespec ts{};
    ts.tv_sec = us / 1'000'000;
    ts.tv_nsec = (us % 1'000'000) * 1000;
    const struct timespec times[2] = {ts, ts};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Drops the nanoseconds below a microsecond, so a time written by setModified compares equal when
// read back. Being an lstat, it gives a link's own time.
Time modified(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return Time(std::chrono::microseconds(st.st_mtim.tv_sec * 1'000'000LL + st.st_mtim.tv_nsec / 1000));
}

// Keeps the nine permission bits and masks off the file type, so results compare directly with
// values like 0700.
unsigned mode(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

// The id of a process that has ended and been reaped.
std::int32_t deadPid() {
    // The child leaves through _exit, which runs no exit handlers or test teardown inherited from
    // the parent. Reaping it matters: until waitpid collects it, an ended child remains as a
    // zombie whose id still exists for kill().
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// Opening with an error code makes a missing folder an empty set instead of an exception, so an
// expectation of no names holds whether a folder is empty or was never created.
std::set<std::string> names(const fs::path& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Keeps the order of the listing, which the ordering tests compare directly; tests that don't care
// about order copy the result into a set.
std::vector<std::string> ids(const std::vector<Request>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.id);
    return out;
}

// Members are initialized in the order they are declared, so home has to stand first: the bridge
// path is worked out by Bridge::root() after the scoped home exists, and inbox and outbox are
// built from that path. Moving home down would compute the paths before it is in place.
class BridgeTest : public ::testing::Test {
protected:
    TestSupport::ScopedHome home;
    fs::path bridge = Bridge::root();
    fs::path inbox = bridge / "inbox";
    fs::path outbox = bridge / "outbox";

    // A failed assertion here returns from put alone, so the test goes on and later expectations
    // may fail as a consequence; look at the first failure.
    void put(const Request& r) { ASSERT_TRUE(Bridge::post(r, bridge)); }
};

}  // namespace

// ---- Records ----------------------------------------------------------------

TEST(BridgeRecords, MinimalRequestOmitsAbsentKeysAndKeepsTheFractionApart) {
    Request r = record("A", Kind::budget, at(0.9));
    r.hookPid.reset();
    // The whole text is compared, so key order counts as well as content. Absent optionals such as
    // detail, hookPid or expiresAt leave no key, while the empty questions list and the false
    // canAlwaysAllow are still written.
    const std::string json = Bridge::encode(r);
    // "createdAt" keeps its whole-second form for every reader; the fraction
    // travels beside it.
    EXPECT_EQ(json,
              R"({"id":"A","agent":"Claude Code","kind":"budget","title":"t","questions":[],)"
              R"("createdAt":"2026-12-15T10:00:00Z","createdAtMicros":1797328800900000,"canAlwaysAllow":false})");
    auto back = Bridge::decodeRequest(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    // Older records have whole seconds only; a finer stamp that names another
    // second than "createdAt" is not believed.
    const std::string head = R"({"id":"A","agent":"Claude Code","kind":"budget","title":"t","questions":[],)"
                             R"("createdAt":"2026-12-15T10:00:00Z","canAlwaysAllow":false)";
    // The extra text is spliced in before the closing brace, so each case differs from the same
    // head by at most one key.
    struct Case {
        std::string extra;
        Time created;
    };
    // The second in "createdAt" is 1797328800. A stamp of 1797328800000001 µs falls in it and adds
    // one microsecond; 1797328801000000 falls in the next second, so the whole-second time T0
    // stands. A null reads like a missing key.
    for (const Case& c : std::vector<Case>{{"", T0},
                                           {R"(,"createdAtMicros":1797328800000001)", at(0.000001)},
                                           {R"(,"createdAtMicros":1797328801000000)", T0},
                                           {R"(,"createdAtMicros":null)", T0}}) {
        auto read = Bridge::decodeRequest(head + c.extra + "}");
        ASSERT_TRUE(read) << c.extra;
        EXPECT_EQ(read->createdAt, c.created) << c.extra;
    }
}

TEST(BridgeRecords, FullRequestAndResponseRoundTrip) {
    // Fills the optional parts with values that are easily lost: a negative pid, a newline, quotes
    // and a non-ASCII sign in the detail, a question without a header or options, and an input
    // field whose key and text are both empty.
    Request r = record("B-1", Kind::question, at(5), -7, at(595), "s1", "AskUserQuestion");
    r.cwd = "/tmp/p";
    r.detail = "line1\nline2 \"quoted\" ✓";
    r.questions = {{"Which?", "Pick", {"a", "b"}, true}, {"Why?", std::nullopt, {}, false}};
    r.canAlwaysAllow = true;
    r.detailOmitted = 412;
    r.inputFields = {{"content", "#!/bin/sh\n", false}, {"replace_all", "true", true}, {"", "", false}};
    r.outsideSandbox = true;
    auto back = Bridge::decodeRequest(Bridge::encode(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    EXPECT_EQ(std::hash<Request>{}(*back), std::hash<Request>{}(r));
    // Flips nothing but the json flag of one input field. The hash has to take that flag in, since
    // a field holding the text true and one holding the JSON value true are different requests.
    Request other = r;
    other.inputFields[1].json = false;
    EXPECT_NE(std::hash<Request>{}(other), std::hash<Request>{}(r));

    // Unlike an absent value, an empty message and a false alwaysAllow are written out and must
    // come back as present values, not as nullopt.
    Response a("B-1", Response::Decision::answer, "", std::map<std::string, std::string>{{"Which?", "a, b"}}, false);
    const std::string json = Bridge::encode(a);
    EXPECT_EQ(json, R"({"id":"B-1","decision":"answer","message":"","answers":{"Which?":"a, b"},"alwaysAllow":false})");
    auto ra = Bridge::decodeResponse(json);
    ASSERT_TRUE(ra);
    EXPECT_EQ(ra->id, "B-1");
    EXPECT_EQ(ra->decision, Response::Decision::answer);
    EXPECT_EQ(ra->message, "");
    EXPECT_EQ(ra->answers, a.answers);
    EXPECT_EQ(ra->alwaysAllow, false);

    // With message, answers and alwaysAllow all absent, their keys vanish completely instead of
    // appearing as null.
    EXPECT_EQ(Bridge::encode(Response("x", Response::Decision::dismiss, {}, {}, {})),
              R"({"id":"x","decision":"dismiss"})");
}

TEST(BridgeRecords, FixturesInTheHooksShapes) {
    // Reads records stored as files instead of ones made by encode, so a change made to encoder
    // and decoder alike would still show up here.
    auto read = [](const char* name) { return TestSupport::readFile(TestSupport::fixture(fs::path("bridge") / name)); };
    auto perm = Bridge::decodeRequest(read("permission.json"));
    ASSERT_TRUE(perm);
    EXPECT_EQ(perm->kind, Kind::permission);
    EXPECT_EQ(perm->toolName, "Bash");
    EXPECT_EQ(perm->hookPid, 48211);
    EXPECT_TRUE(perm->canAlwaysAllow);
    EXPECT_EQ(perm->expiresAt, Dates::parse(std::string_view("2026-12-15T06:14:46Z")));
    EXPECT_EQ(perm->projectName(), "tollway");

    auto q = Bridge::decodeRequest(read("question.json"));
    ASSERT_TRUE(q);
    ASSERT_EQ(q->questions.size(), 2u);
    EXPECT_EQ(q->questions[0], Bridge::Question("Which database should the cache use?", "Storage",
                                                {"SQLite", "Plain files"}, false));
    // A question without a header must give nullopt rather than an empty string. The message of
    // the answer below is held to the same distinction.
    EXPECT_FALSE(q->questions[1].header);
    EXPECT_TRUE(q->questions[1].multiSelect);

    auto fin = Bridge::decodeRequest(read("finished.json"));
    ASSERT_TRUE(fin);
    EXPECT_FALSE(fin->isBlocking());
    EXPECT_EQ(fin->detail, "Done. The tests pass.");

    auto ans = Bridge::decodeResponse(read("answer.json"));
    ASSERT_TRUE(ans);
    EXPECT_EQ(ans->answers->at("Which database should the cache use?"), "SQLite");
    EXPECT_FALSE(ans->message);
}

TEST(BridgeRecords, StrictReading) {
    // Has neither braces nor a kind, so each case adds its own ending. Its first nine characters
    // are exactly the id key with its value and comma, which lets one case cut them off with
    // substr(9) and put an id with an invalid UTF-8 byte in their place.
    const std::string base =
        R"("id":"A","agent":"x","title":"t","createdAt":"2026-12-15T10:00:00Z")";
    struct Case {
        std::string json;
        bool readable;
    };
    // Unknown keys are ignored and null counts as absent for optional keys, but a present value
    // must have the exact type: 0 is no boolean and 12.0 no integer. The pid covers the 32-bit
    // range, so 2147483647 is read and 2147483648 refused. One bad part, even a numeric option
    // deep in a question, makes the whole record unreadable.
    const std::vector<Case> requests = {
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"detail":null,"extra":[1]})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"hookPid":2147483647})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"hookPid":-2147483648})", true},
        {"{" + base + R"(,"kind":"notice","canAlwaysAllow":false})", false},
        {"{" + base + R"(,"kind":"notice","questions":[]})", false},
        {"{" + base + R"(,"kind":"Notice","questions":[],"canAlwaysAllow":false})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":0})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"hookPid":2147483648})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"hookPid":12.0})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"hookPid":"12"})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"detail":5})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"expiresAt":"soon"})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"detailOmitted":0})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"detailOmitted":-1})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"detailOmitted":"9"})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"createdAtMicros":1.5})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":null,"outsideSandbox":null})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":[{"key":"a","text":"1","json":true,"x":0}]})", true},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":[{"key":"a"}]})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":[{"key":"a","text":1}]})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":[{"key":"a","text":"1","json":1}]})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"inputFields":{"a":"1"}})", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false,"outsideSandbox":"yes"})", false},
        {"{" + base + R"(,"kind":"notice","questions":[{"question":"q","options":[1],"multiSelect":false}],"canAlwaysAllow":false})", false},
        {"{" + base + R"(,"kind":"notice","questions":[{"question":"q","options":[]}],"canAlwaysAllow":false})", false},
        {R"({"id":"A","agent":"x","title":"t","createdAt":"15 Dec 2026","kind":"notice","questions":[],"canAlwaysAllow":false})", false},
        {R"({"id":null,"agent":"x","title":"t","createdAt":"2026-12-15T10:00:00Z","kind":"notice","questions":[],"canAlwaysAllow":false})", false},
        {"[]", false},
        {"", false},
        {"{" + base + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false)", false},
        {"{\"id\":\"\xff\"," + base.substr(9) + R"(,"kind":"notice","questions":[],"canAlwaysAllow":false})", false},
    };
    for (const auto& c : requests)
        EXPECT_EQ(Bridge::decodeRequest(c.json).has_value(), c.readable) << c.json;

    // An id and a known decision are required, while the other keys may be null. Answers must be
    // an object with string values; an array or a number inside is refused along with the whole
    // response.
    const std::vector<Case> responses = {
        {R"({"id":"A","decision":"deny","message":null,"answers":null,"alwaysAllow":null})", true},
        {R"({"id":"A","decision":"approve"})", false},
        {R"({"id":"A"})", false},
        {R"({"id":"A","decision":"allow","answers":{"q":1}})", false},
        {R"({"id":"A","decision":"allow","answers":["q"]})", false},
        {R"({"id":"A","decision":"allow","alwaysAllow":"yes"})", false},
    };
    for (const auto& c : responses)
        EXPECT_EQ(Bridge::decodeResponse(c.json).has_value(), c.readable) << c.json;
}

TEST(BridgeRecords, DerivedValues) {
    // With no working folder the project name is empty. Otherwise it is the last path component,
    // and a trailing slash doesn't change it.
    Request r;
    EXPECT_EQ(r.projectName(), "");
    r.cwd = "/Users/dana/code/tollway/";
    EXPECT_EQ(r.projectName(), "tollway");
    r.cwd = "/Users/dana/code/tollway";
    EXPECT_EQ(r.projectName(), "tollway");
    // Permission and question are the kinds a hook waits on; the rest merely inform. The loop also
    // checks that each kind's name converts back to the same kind, which the stored records depend
    // on. A new kind has to be added to this list by hand.
    for (Kind k : {Kind::permission, Kind::question, Kind::waiting, Kind::finished, Kind::budget, Kind::notice}) {
        r.kind = k;
        EXPECT_EQ(r.isBlocking(), k == Kind::permission || k == Kind::question) << Bridge::toString(k);
        EXPECT_EQ(fromString<Kind>(Bridge::toString(k)), k);
    }
    // This constructor fills in the calling process's id and the current time by itself. The
    // cross-process test below relies on that to match a request to the child that made it.
    Request made("X", "Codex", Kind::notice, std::nullopt, std::nullopt, "hi", std::nullopt, {}, std::nullopt);
    EXPECT_EQ(made.hookPid, static_cast<std::int32_t>(::getpid()));
    EXPECT_FALSE(made.toolName);
    EXPECT_FALSE(made.canAlwaysAllow);
    EXPECT_LT(std::chrono::abs(made.createdAt - Bridge::currentTime()), seconds(5));
}

TEST(BridgeSafety, NamesAndProcesses) {
    // Dots are allowed anywhere but at the front, so "x.." passes while ".", ".." and ".hidden" do
    // not. Since ids become file names, separators, spaces, control characters and non-ASCII
    // letters are refused, and the length ends at 128 bytes.
    for (std::string_view ok : {"A", "6F1C2D3E-4A5B-4C6D-8E9F-0A1B2C3D4E5F", "a.b_c-d", "x.."})
        EXPECT_TRUE(Bridge::isSafeName(ok)) << ok;
    for (std::string_view bad : {"", ".", "..", ".hidden", "../x", "a/b", "a b", "a\\b", "é", "a\nb"})
        EXPECT_FALSE(Bridge::isSafeName(bad)) << bad;
    EXPECT_TRUE(Bridge::isSafeName(std::string(128, 'a')));
    EXPECT_FALSE(Bridge::isSafeName(std::string(129, 'a')));

    EXPECT_TRUE(Bridge::processAlive(static_cast<std::int32_t>(::getpid())));
    EXPECT_TRUE(Bridge::processAlive(1));  // init: alive even when we may not signal it
    // For kill(), zero and negative numbers address groups of processes rather than a single one,
    // so none of them may pass for a living hook. INT32_MIN is worth its own line because its
    // negation doesn't fit in 32 bits.
    EXPECT_FALSE(Bridge::processAlive(0));
    EXPECT_FALSE(Bridge::processAlive(-1));
    EXPECT_FALSE(Bridge::processAlive(INT32_MIN));
    EXPECT_FALSE(Bridge::processAlive(deadPid()));
}

// ---- Folder and writes ---------------------------------------------------------

TEST_F(BridgeTest, PostCreatesPrivateFoldersAndReplacesWholeRecords) {
    EXPECT_EQ(bridge, AppPaths::support() / "bridge");
    // Nothing exists yet, not even the parent, so the modes checked below come from folders that
    // post itself created.
    ASSERT_FALSE(fs::exists(AppPaths::support()));
    Request r = record("R1", Kind::notice, T0);
    put(r);
    EXPECT_EQ(mode(bridge), 0700u);
    EXPECT_EQ(mode(inbox), 0700u);
    EXPECT_EQ(mode(outbox), 0700u);
    EXPECT_EQ(mode(inbox / "R1.json"), 0600u);

    // Posting the same id again replaces the file; it neither fails nor adds a second record.
    r.title = "second";
    put(r);
    EXPECT_EQ(names(inbox), std::set<std::string>{"R1.json"});  // no temporary file left
    EXPECT_EQ(Bridge::decodeRequest(TestSupport::readFile(inbox / "R1.json"))->title, "second");

    ASSERT_TRUE(Bridge::respond(Response("R1", Response::Decision::allow, {}, {}, true), bridge));
    EXPECT_EQ(mode(outbox / "R1.json"), 0600u);
    EXPECT_EQ(Bridge::decodeResponse(TestSupport::readFile(outbox / "R1.json"))->alwaysAllow, true);
}

TEST_F(BridgeTest, HostileIdsNeverBecomePaths) {
    TestSupport::writeFile(home / "victim.json", "keep");
    // Each id is refused by all four calls: post and respond report failure, dismiss does nothing,
    // and the wait ends without an answer.
    for (std::string id : {"../../../victim", "../inbox/R", "", ".R", "a/b"}) {
        EXPECT_FALSE(Bridge::post(record(id, Kind::notice, T0), bridge)) << id;
        EXPECT_FALSE(Bridge::respond(Response(id, Response::Decision::allow, {}, {}, {}), bridge)) << id;
        Bridge::dismiss(id, bridge);
        EXPECT_FALSE(Bridge::waitForResponse(id, at(100), {}, bridge)) << id;
    }
    Bridge::dismiss("../../../victim", bridge);
    EXPECT_EQ(TestSupport::readFile(home / "victim.json"), "keep");
    // Either folder may be missing altogether here, which names also gives as an empty set.
    EXPECT_TRUE(names(inbox).empty());
    EXPECT_TRUE(names(outbox).empty());
}

TEST_F(BridgeTest, RespondReportsAFailedWrite) {
    // The bridge folder itself is in order, so the failure comes from the outbox alone.
    fs::create_directories(bridge);
    TestSupport::writeFile(outbox, "a plain file in the way");
    // Each failure says why, naming the place as the user knows it.
    auto sent = Bridge::respond(Response("R1", Response::Decision::deny, {}, {}, {}), bridge);
    EXPECT_FALSE(sent);
    EXPECT_EQ(sent.why, "~/.local/share/Tollbeam/bridge/outbox is not a folder");
    fs::remove(outbox);
    // A file can't replace a folder of the same name, so here the outbox is usable and the failure
    // comes at the last step, with the system's own wording in the reason.
    fs::create_directories(outbox / "R1.json");  // a folder where the answer belongs
    sent = Bridge::respond(Response("R1", Response::Decision::deny, {}, {}, {}), bridge);
    EXPECT_FALSE(sent);
    EXPECT_EQ(sent.why, "~/.local/share/Tollbeam/bridge/outbox/R1.json: Is a directory");
    // A failed write must clean up after itself: the folder in the way is still there, and no
    // temporary file stands beside it.
    EXPECT_EQ(names(outbox), std::set<std::string>{"R1.json"});
}

// ---- Application side ------------------------------------------------------------

TEST_F(BridgeTest, PendingDropsStaleRecords) {
    // The test process's own id stands for a living hook, and a reaped child's for one that has
    // gone.
    const auto self = static_cast<std::int32_t>(::getpid());
    const auto gone = deadPid();
    const Time now = at(100000);
    // The pairs lie on both sides of the age limits without fixing them exactly: a finished or
    // budget record goes somewhere between 7 and 9 seconds, a notice between 5 and 7 hours. A
    // request from a living hook isn't dropped for being two hours old.
    put(record("finished7", Kind::finished, now - seconds(7)));
    put(record("finished9", Kind::finished, now - seconds(9)));
    put(record("budget9", Kind::budget, now - seconds(9)));
    put(record("notice5h", Kind::notice, now - std::chrono::hours(5)));
    put(record("notice7h", Kind::notice, now - std::chrono::hours(7)));
    put(record("perm2h", Kind::permission, now - std::chrono::hours(2), self));
    // A dead hook ends a blocking request even when its expiry is still 500 seconds away, since
    // nobody is left to take the answer. The notice from the same dead process stays, because
    // nothing waits on it.
    put(record("permGone", Kind::permission, now - seconds(1), gone, now + seconds(500)));
    put(record("questionGone", Kind::question, now - seconds(1), gone));
    put(record("noticeGonePid", Kind::notice, now - seconds(1), gone));
    put(record("permForever", Kind::permission, now - std::chrono::hours(100)));
    // Expiry applies to every kind and outweighs a living process: both records are only two
    // seconds old, yet they expired a second ago.
    put(record("noticeExpired", Kind::notice, now - seconds(2), std::nullopt, now - seconds(1)));
    put(record("permExpired", Kind::permission, now - seconds(2), self, now - seconds(1)));

    const std::set<std::string> kept = {"finished7", "notice5h", "perm2h", "noticeGonePid", "permForever"};
    auto listed = ids(Bridge::pending(now, bridge));
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), kept);
    std::set<std::string> files;
    for (const auto& k : kept) files.insert(k + ".json");
    // Listing also cleans up: the records left out of the result have been deleted from the inbox,
    // and the kept ones are untouched.
    EXPECT_EQ(names(inbox), files);
    // A blocking request with neither pid nor expiry stays at every call.
    EXPECT_THAT(ids(Bridge::pending(now + std::chrono::hours(1000), bridge)), ::testing::Contains("permForever"));
}

TEST_F(BridgeTest, PendingOrdersByCreationAndKeepsTheListingOrderForTies) {
    // The posting order is deliberately not the creation order. The records b and b2 share one
    // time, so they test that equal times don't reorder what the folder listing gave.
    put(record("c", Kind::notice, at(2)));
    put(record("a", Kind::notice, at(0)));
    put(record("b", Kind::notice, at(1)));
    put(record("b2", Kind::notice, at(1)));
    EXPECT_EQ(ids(Bridge::pending(at(3), bridge)), (std::vector<std::string>{"a", "b", "b2", "c"}));
}

TEST_F(BridgeTest, RequestsMadeWithinASecondKeepTheirOrder) {
    // Twelve requests 0.1 s apart, their file names in no particular order.
    std::vector<std::string> made;
    // Multiplying by 7 modulo 12 visits each number once, as 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5,
    // so sorting by name would give another order. The first ten requests share one whole second,
    // and just the microsecond stamp can tell them apart.
    for (int i = 0; i < 12; ++i) {
        const std::string id = "r-" + std::to_string((i * 7) % 12) + "-" + std::to_string(i);
        put(record(id, Kind::notice, at(0.1 * i)));
        made.push_back(id);
    }
    EXPECT_EQ(ids(Bridge::pending(at(2), bridge)), made);
}

TEST(BridgeRecords, ALongDetailIsCutWhereACharacterEndsAndCounted) {
    const std::string e = "e\xCC\x81";  // é as two code points: one character
    struct Case {
        std::string detail;
        std::int64_t kept;     // characters
        std::int64_t omitted;  // characters
    };
    const std::size_t n = Bridge::detailBytes;
    // Each repeat takes three bytes. If the bound were 100 bytes, this would grow to 132 bytes or
    // 44 characters; 33 whole characters (99 bytes) would be kept and 11 counted as left out,
    // because the 100th byte belongs to a character that can't be split.
    std::string accents;
    while (accents.size() < n + 30) accents += e;
    const std::vector<Case> cases = {
        {std::string(n, 'x'), std::int64_t(n), -1},
        {std::string(n + 5, 'x'), std::int64_t(n), 5},
        // The bound falls inside a character: it goes whole to the part left out.
        {accents, std::int64_t(n / 3), std::int64_t(accents.size() / 3 - n / 3)},
        // Escaped six bytes to one, the record is still within what a reader takes.
        {std::string(n + 1, '\x01'), std::int64_t(n), 1},
    };
    for (const auto& c : cases) {
        Request r = record("A", Kind::permission, T0);
        r.detail = c.detail;
        Bridge::boundDetail(r);
        ASSERT_TRUE(r.detail);
        // The bound is in bytes, but what is kept and left out is counted in characters. The value
        // -1 in the table stands for no detailOmitted at all, which is how an uncut detail must
        // look.
        EXPECT_LE(r.detail->size(), n);
        EXPECT_EQ(Text::characterCount(*r.detail), c.kept);
        EXPECT_EQ(r.detailOmitted.value_or(-1), c.omitted);
        // Whatever it holds, the record stays readable.
        EXPECT_TRUE(Bridge::decodeRequest(Bridge::encode(r)));
    }
}

// The detail and the fields below it share the bound, in the order a card
// shows them: what is left out is the end of the card, and it is counted.
TEST(BridgeRecords, InputFieldsShareTheDetailsBound) {
    // Besides its key and text, each field is charged a fixed inputFieldBytes against the bound,
    // which is why field appears in the expected lengths.
    const std::size_t n = Bridge::detailBytes, field = Bridge::inputFieldBytes;
    using Fields = std::vector<Bridge::InputField>;
    struct Case {
        const char* what;
        std::string detail;
        Fields fields;
        Fields kept;
        std::int64_t omitted;  // characters, -1 for none
    };
    const std::string half(n / 2, 'o');
    // In the second case "/a" uses 2 bytes, the two ten-letter keys 20 and the two fixed charges 2
    // * field. With half the bound spent on the first text, n/2 - 2 - 2 * field - 20 bytes remain
    // for the second. The count of omitted characters is what that text lost, plus 11 for the key
    // replace_all and 4 for "true". A field dropped whole counts its key; a shortened one counts
    // just its lost text.
    const std::vector<Case> cases = {
        {"all fit", "/a", {{"old_string", half, false}, {"new_string", "x", false}},
         {{"old_string", half, false}, {"new_string", "x", false}}, -1},
        {"the second text is cut, the third left out", "/a",
         {{"old_string", half, false}, {"new_string", half, false}, {"replace_all", "true", true}},
         {{"old_string", half, false}, {"new_string", std::string(n / 2 - 2 - 2 * field - 20, 'o'), false}},
         std::int64_t(2 + 2 * field + 20 + 11 + 4)},
        {"a detail that fills the bound leaves no field", std::string(n, 'c'), {{"content", "rm", false}}, {},
         std::int64_t(7 + 2)},
        {"no detail: the fields alone", "", {{"k", std::string(n, 'v'), false}},
         {{"k", std::string(n - field - 1, 'v'), false}}, std::int64_t(field + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Request r = record("A", Kind::permission, T0);
        r.detail = c.detail;
        r.inputFields = c.fields;
        Bridge::boundDetail(r);
        EXPECT_EQ(r.inputFields, c.kept);
        EXPECT_EQ(r.detailOmitted.value_or(-1), c.omitted);
        EXPECT_TRUE(Bridge::decodeRequest(Bridge::encode(r)));
    }

    // However many fields, the record stays within what a reader takes.
    Request many = record("A", Kind::permission, T0);
    // Each field holds two raw bytes, but JSON escapes each control character to six, and key
    // names and braces come on top. Counting raw text alone would let the encoded record grow far
    // past the bound; the fixed charge per field prevents that.
    for (int i = 0; i < 400'000; ++i) many.inputFields.push_back({std::string(1, '\x01'), "\x01", false});
    Bridge::boundDetail(many);
    EXPECT_LT(many.inputFields.size(), 400'000u);
    EXPECT_LE(Bridge::encode(many).size(), Bridge::recordBytes);
}

TEST_F(BridgeTest, PendingSkipsAndKeepsForeignFiles) {
    const Time now = at(0);
    put(record("good", Kind::notice, now));
    TestSupport::writeFile(inbox / "broken.json", "{\"id\":\"broken\",");
    // This and the next files hold complete, fresh records whose ids match their names, so the
    // name alone keeps each out: a leading dot, another extension, or .JSON in capitals, since the
    // extension is matched exactly.
    TestSupport::writeFile(inbox / ".hidden.json", Bridge::encode(record(".hidden", Kind::notice, now)));
    TestSupport::writeFile(inbox / "other.txt", Bridge::encode(record("other", Kind::notice, now)));
    TestSupport::writeFile(inbox / "upper.JSON", Bridge::encode(record("upper", Kind::notice, now)));
    // Claims another id than its file name: neither shown nor removed, even when stale.
    TestSupport::writeFile(inbox / "liar.json", Bridge::encode(record("good", Kind::finished, now - seconds(60))));
    // The id matches the file name here too, but a space isn't allowed in an id.
    TestSupport::writeFile(inbox / "sp ace.json", Bridge::encode(record("sp ace", Kind::notice, now)));
    fs::create_directories(inbox / "dir.json");
    // A link to a stale record elsewhere: never followed, so never read or removed.
    const fs::path outside = home / "outside.json";
    // The id matches the link's name and the record is long stale, so following the link would
    // show up as a deletion.
    TestSupport::writeFile(outside, Bridge::encode(record("link", Kind::finished, now - seconds(60))));
    fs::create_symlink(outside, inbox / "link.json");
    ::mkfifo((inbox / "fifo.json").c_str(), 0600);

    // Taken after all the odd entries are in place. The FIFO among them has no writer, so a plain
    // blocking open for reading would hang the listing instead of skipping it.
    const auto before = names(inbox);
    EXPECT_EQ(ids(Bridge::pending(now, bridge)), std::vector<std::string>{"good"});
    EXPECT_EQ(names(inbox), before);
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(BridgeTest, PendingOnAMissingFolderCreatesNothing) {
    // Reading and removing must cope with a missing folder and must not create it; folders come
    // into being when something is written.
    EXPECT_TRUE(Bridge::pending(T0, bridge).empty());
    EXPECT_TRUE(Bridge::turnStates(T0, bridge).empty());
    EXPECT_FALSE(Bridge::lastHookEvent(bridge));
    Bridge::dismiss("nothing", bridge);
    Bridge::clearBlocking("s", std::nullopt, T0, bridge);
    EXPECT_FALSE(fs::exists(bridge));
}

TEST_F(BridgeTest, HeartbeatAge) {
    EXPECT_FALSE(Bridge::appIsRunning(T0, bridge));
    // The file stays empty, and its modification time carries the whole message. Touching it again
    // moves the time and adds no content.
    Bridge::touchHeartbeat(T0, bridge);
    const fs::path alive = bridge / "app.alive";
    EXPECT_EQ(fs::file_size(alive), 0u);
    EXPECT_EQ(mode(alive), 0600u);
    EXPECT_EQ(modified(alive), T0);
    Bridge::touchHeartbeat(at(5), bridge);
    EXPECT_EQ(fs::file_size(alive), 0u);
    EXPECT_EQ(modified(alive), at(5));

    // With the heartbeat at 5 s, an age of 14.9 s still counts and exactly 15 s doesn't.
    EXPECT_TRUE(Bridge::appIsRunning(at(5 + 14.9), bridge));
    EXPECT_FALSE(Bridge::appIsRunning(at(5 + 15), bridge));
    EXPECT_FALSE(Bridge::appIsRunning(at(5 + 60), bridge));
    // A heartbeat up to 15 s ahead is a clock that moved a little; one further
    // ahead was left by an app that stopped before the clock was set back.
    EXPECT_TRUE(Bridge::appIsRunning(at(5 - 15), bridge));
    // The limit ahead of the clock is inclusive, unlike the one for age: 15 s ahead still counts,
    // 15.1 s doesn't.
    EXPECT_FALSE(Bridge::appIsRunning(at(5 - 15.1), bridge));
    EXPECT_FALSE(Bridge::appIsRunning(at(5 - 86400), bridge));

    Bridge::stopHeartbeat(bridge);
    EXPECT_FALSE(fs::exists(alive));
    EXPECT_FALSE(Bridge::appIsRunning(at(5), bridge));
    Bridge::stopHeartbeat(bridge);  // already gone: harmless

    // A link in its place is neither followed nor trusted; the application puts its own file there.
    const fs::path target = home / "target";
    TestSupport::writeFile(target, "");
    // The target gets a fresh time, so following the link would report a running application.
    // After the touch below, its unchanged time shows that the link was replaced rather than
    // written through.
    setModified(target, T0);
    fs::create_symlink(target, alive);
    EXPECT_FALSE(Bridge::appIsRunning(T0, bridge));
    Bridge::touchHeartbeat(at(50), bridge);
    EXPECT_EQ(modified(target), T0);
    EXPECT_FALSE(fs::is_symlink(alive));
    EXPECT_EQ(modified(alive), at(50));

    // So does another user's file (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(alive.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(Bridge::appIsRunning(at(50), bridge));
        Bridge::touchHeartbeat(at(60), bridge);
        // The file's time alone wouldn't prove a replacement, so the owner is checked as well: it
        // must be root again, the user this branch runs as.
        struct stat st{};
        ASSERT_EQ(::lstat(alive.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_TRUE(Bridge::appIsRunning(at(60), bridge));
    }

    // A folder in its place stays; no heartbeat then.
    fs::remove(alive);
    fs::create_directories(alive);
    Bridge::touchHeartbeat(at(70), bridge);
    EXPECT_TRUE(fs::is_directory(alive));
    EXPECT_FALSE(Bridge::appIsRunning(at(70), bridge));
}

// Another local user who can write to the bridge folder could swap its folders
// and answer requests: every operation narrows a folder of ours to 0700 first.
TEST_F(BridgeTest, FoldersOfOursAreMadePrivateBeforeUse) {
    // The operations are run one after another over the same folders, each on permissions widened
    // again at the start of its round.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"post", [&] { put(record("R1", Kind::notice, T0)); }},
        {"respond", [&] { EXPECT_TRUE(Bridge::respond(Response("R1", Response::Decision::allow, {}, {}, {}), bridge)); }},
        {"touchHeartbeat", [&] { Bridge::touchHeartbeat(T0, bridge); }},
        {"pending", [&] { Bridge::pending(T0, bridge); }},
        {"noteHookEvent", [&] { Bridge::noteHookEvent("Stop", "", T0, bridge); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        fs::create_directories(inbox);
        fs::create_directories(outbox);
        for (const auto& dir : {bridge, inbox, outbox}) fs::permissions(dir, fs::perms::all);
        // Gives the outbox mode 0741, which nobody else can write to. Any bit for group or others
        // has to go, not just the write bits.
        fs::permissions(outbox, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
        operation();
        EXPECT_EQ(mode(bridge), 0700u);
        EXPECT_EQ(mode(inbox), 0700u);
        // Listing requests has no business in the outbox, so the mode of that folder isn't checked
        // after it.
        if (std::string_view(name) != "pending") {
            EXPECT_EQ(mode(outbox), 0700u);
        }
    }
    // The turns folder is narrowed by the call that writes flags, not by the operations above, so
    // it gets its own check.
    fs::create_directories(bridge / "turns");
    fs::permissions(bridge / "turns", fs::perms::all);
    Bridge::setTurnState("s1", true, bridge);
    EXPECT_EQ(mode(bridge / "turns"), 0700u);
    EXPECT_EQ(TestSupport::readFile(bridge / "turns" / "s1"), "working");
}

// A folder that is a link, or another user's, is never used: nothing is read
// from it or written into it, and a hook gets no answer through it.
TEST_F(BridgeTest, FoldersThatAreNotOursAreNotUsed) {
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* what;
        std::function<void(const fs::path& elsewhere)> make;
        bool needsRoot = false;
    };
    // The returned function is called long after linked has returned, and some arguments, such as
    // bridge / "turns", are temporaries. The path is therefore captured by value; a reference
    // would dangle.
    const auto linked = [&](const fs::path& at) {
        return [&, at](const fs::path& elsewhere) {
            fs::create_directories(at.parent_path());
            fs::create_directory_symlink(elsewhere, at);
        };
    };
    const auto foreign = [&](const fs::path& at) {
        return [at](const fs::path&) {
            fs::create_directories(at);
            ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
        };
    };
    const std::vector<Case> cases = {
        {"the bridge is a link", linked(bridge)},
        {"inbox is a link", linked(inbox)},
        {"outbox is a link", linked(outbox)},
        {"turns is a link", linked(bridge / "turns")},
        {"the bridge is another user's", foreign(bridge), true},
        {"inbox is another user's", foreign(inbox), true},
        {"outbox is another user's", foreign(outbox), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && !root) continue;
        // Each case starts without a bridge, so no folder or link from the case before is left to
        // influence it.
        fs::remove_all(bridge);
        TestSupport::TempDir elsewhere;
        // What an attacker's folder would hold: a record, an answer, a heartbeat, a flag.
        TestSupport::writeFile(elsewhere / "R0.json", Bridge::encode(record("R0", Kind::permission, T0)));
        TestSupport::writeFile(elsewhere / "app.alive", "");
        TestSupport::writeFile(elsewhere / "s0", "working");
        // Matches the time asked about below. If the linked folder were followed, this heartbeat
        // would make the application look alive.
        setModified(elsewhere / "app.alive", T0);
        c.make(elsewhere.path());
        const auto before = names(elsewhere.path());

        // With turns alone being a link, the bridge, inbox and outbox are in order, so posting,
        // answering and listing succeed. In the other cases all three must fail or come back
        // empty, even when just one of the folders is wrong.
        const bool turnsOnly = std::string_view(c.what) == "turns is a link";
        Bridge::touchHeartbeat(T0, bridge);
        EXPECT_EQ(Bridge::post(record("R1", Kind::permission, T0), bridge), turnsOnly);
        EXPECT_EQ(Bridge::respond(Response("R0", Response::Decision::allow, {}, {}, true), bridge).written, turnsOnly);
        EXPECT_EQ(ids(Bridge::pending(T0, bridge)), turnsOnly ? std::vector<std::string>{"R1"} : std::vector<std::string>{});
        Bridge::dismiss("R0", bridge);
        Bridge::noteHookEvent("Stop", "", T0, bridge);
        Bridge::setTurnState("s1", true, bridge);
        // When the inbox or outbox is at fault, the turns folder still works and holds the s1 flag
        // just written. With a bad bridge or turns folder there must be no state, not even from
        // the planted s0.
        const bool turnsFine = std::string_view(c.what).starts_with("inbox") ||
                               std::string_view(c.what).starts_with("outbox");
        EXPECT_EQ(Bridge::turnStates(T0, bridge).size(), turnsFine ? 1u : 0u);
        // Nothing was added to the linked folder or removed from it, the R0 record included,
        // although dismiss was called with that id.
        EXPECT_EQ(names(elsewhere.path()), before);
        EXPECT_EQ(TestSupport::readFile(elsewhere / "s0"), "working");
        if (std::string_view(c.what).starts_with("the bridge")) {
            EXPECT_FALSE(Bridge::appIsRunning(T0, bridge));
            EXPECT_FALSE(Bridge::lastHookEvent(bridge));
        }
    }
}


TEST_F(BridgeTest, LastHookEventAndTurnStates) {
    // The literal is split after \x92 because a hex escape takes in as many hex digits as follow,
    // and the d of "dismissed" is one.
    Bridge::noteHookEvent("PermissionRequest\xe2\x86\x92" "dismissed", "Bash", T0, bridge);
    auto e = Bridge::lastHookEvent(bridge);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "PermissionRequest\xe2\x86\x92" "dismissed");
    // A byte that isn't UTF-8 reads as U+FFFD while the newline is kept, and the time reported is
    // the file's modification time.
    TestSupport::writeFile(bridge / "last-hook-event", "Stop\xff\n");
    setModified(bridge / "last-hook-event", at(3));
    e = Bridge::lastHookEvent(bridge);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event, "Stop\xef\xbf\xbd\n");
    EXPECT_EQ(e->at, at(3));
    fs::remove(bridge / "last-hook-event");
    EXPECT_FALSE(Bridge::lastHookEvent(bridge));

    const Time now = at(200000);
    Bridge::setTurnState("working-1", true, bridge);
    Bridge::setTurnState("done-1", true, bridge);
    Bridge::setTurnState("done-1", false, bridge);
    // Without a session id there is nothing to name a file after, and an id with a path in it is
    // refused, so neither call leaves a flag.
    Bridge::setTurnState(std::nullopt, true, bridge);
    Bridge::setTurnState("../escape", true, bridge);
    const fs::path turns = bridge / "turns";
    EXPECT_EQ(TestSupport::readFile(turns / "working-1"), "working");
    EXPECT_EQ(TestSupport::readFile(turns / "done-1"), "done");
    EXPECT_FALSE(fs::exists(bridge / "escape"));
    // Only the exact text "working" means working. With a newline behind it, the flag still counts
    // as a state but reads as not working.
    TestSupport::writeFile(turns / "newline", "working\n");
    TestSupport::writeFile(turns / "old", "working");
    TestSupport::writeFile(turns / "day", "working");
    TestSupport::writeFile(turns / ".tmp-half", "working");
    fs::create_symlink(home / "elsewhere", turns / "link");
    for (const char* n : {"working-1", "done-1", "newline"}) setModified(turns / n, now - seconds(10));
    // The two times bracket the age limit: a flag exactly 24 hours old is still listed, one of 25
    // hours is not.
    setModified(turns / "old", now - std::chrono::hours(25));
    setModified(turns / "day", now - std::chrono::hours(24));

    const auto states = Bridge::turnStates(now, bridge);
    const std::map<std::string, Bridge::TurnState> expected = {
        {"working-1", {true, now - seconds(10)}},
        {"done-1", {false, now - seconds(10)}},
        {"newline", {false, now - seconds(10)}},
        {"day", {true, now - std::chrono::hours(24)}},
    };
    EXPECT_EQ(states, expected);
    // Listing the whole folder deletes flags that are too old, but passes over names starting with
    // a dot and links without removing them.
    EXPECT_FALSE(fs::exists(turns / "old"));
    EXPECT_TRUE(fs::exists(turns / ".tmp-half"));
    EXPECT_TRUE(fs::is_symlink(turns / "link"));
}

TEST_F(BridgeTest, TurnStatesOfNamedSessionsOnlyAndPruningOfOldFlags) {
    const Time now = at(200000);
    for (const char* id : {"asked-working", "asked-done", "asked-old", "not-asked"})
        Bridge::setTurnState(id, std::string_view(id) != "asked-done", bridge);
    const fs::path turns = bridge / "turns";
    for (const char* id : {"asked-working", "asked-done", "not-asked"}) setModified(turns / id, now - seconds(5));
    setModified(turns / "asked-old", now - std::chrono::hours(25));

    // The list holds a repeated id, one without a flag, one that is too old, and a path that would
    // lead back to the existing not-asked flag if it were used as a file name. Each of the last
    // three yields no entry, and the repeat changes nothing.
    const auto states =
        Bridge::turnStates({"asked-working", "asked-done", "asked-old", "gone", "../turns/not-asked", "asked-working"},
                           now, bridge);
    const std::map<std::string, Bridge::TurnState> expected = {
        {"asked-working", {true, now - seconds(5)}},
        {"asked-done", {false, now - seconds(5)}},
    };
    EXPECT_EQ(states, expected);
    EXPECT_TRUE(fs::exists(turns / "asked-old")) << "reading by name removes nothing";

    // Deleting old flags is a separate step for callers who read by name; flags within the age
    // limit survive it, asked for or not.
    Bridge::pruneTurnStates(now, bridge);
    EXPECT_FALSE(fs::exists(turns / "asked-old"));
    for (const char* id : {"asked-working", "asked-done", "not-asked"}) EXPECT_TRUE(fs::exists(turns / id)) << id;
}

// ---- Hook side --------------------------------------------------------------------

TEST_F(BridgeTest, HookEventLogKeepsTheLastHundredLines) {
    Bridge::noteHookEvent("Stop", "", T0, bridge);
    EXPECT_EQ(TestSupport::readFile(bridge / "last-hook-event"), "Stop");
    std::string log = TestSupport::readFile(bridge / "hook-events.log");
    // The log stamps lines in local time, so the expected text is built with localtime_r and the
    // test passes in any time zone.
    const std::time_t t0 = std::chrono::system_clock::to_time_t(std::chrono::system_clock::time_point(T0));
    struct tm local{};
    ::localtime_r(&t0, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(log, std::string(clock) + " Stop \n");

    // "Stop" and these 99 events make exactly 100 lines. The next event's detail contains a
    // newline and takes two, making 102, so the two oldest, "Stop" and E0, fall out. The limit
    // counts lines, not events.
    for (int i = 0; i < 99; ++i) Bridge::noteHookEvent("E" + std::to_string(i), "d", T0, bridge);
    Bridge::noteHookEvent("PostToolUse", "two\nlines", T0, bridge);
    log = TestSupport::readFile(bridge / "hook-events.log");
    ASSERT_EQ(log.back(), '\n');
    std::vector<std::string> lines;
    for (size_t s = 0, e; (e = log.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(log.substr(s, e - s));
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_THAT(lines[0], ::testing::EndsWith(" E1 d"));  // "Stop" and E0 rolled out
    EXPECT_THAT(lines[98], ::testing::EndsWith(" PostToolUse two"));
    EXPECT_EQ(lines[99], "lines");
    EXPECT_EQ(mode(bridge / "hook-events.log"), 0600u);

    // A byte that is not UTF-8 loses no line: it reads as U+FFFD.
    TestSupport::writeFile(bridge / "hook-events.log", "09:00:00 Stop \n09:00:01 PreToolUse x\xff\xe2\x82y\n");
    Bridge::noteHookEvent("Stop", "", T0, bridge);
    log = TestSupport::readFile(bridge / "hook-events.log");
    // The lone \xff becomes one replacement character, and the cut-off sequence \xe2\x82 becomes
    // one more, not two. The y after it and both older lines survive.
    EXPECT_EQ(log, "09:00:00 Stop \n09:00:01 PreToolUse x\uFFFD\uFFFDy\n" + std::string(clock) + " Stop \n");
}

TEST_F(BridgeTest, ConcurrentHooksLoseNoLogLine) {
    // The folders exist before the fork, so the children compete over the log alone.
    Bridge::ensureDirs(bridge);
    // Eight processes with twelve events each write 96 lines, below the 100 the log keeps. Raising
    // either number past that would roll lines out and look like lost writes.
    constexpr int procs = 8, each = 12;
    std::vector<pid_t> children;
    for (int p = 0; p < procs; ++p) {
        const pid_t c = ::fork();
        if (c == 0) {
            for (int i = 0; i < each; ++i)
                Bridge::noteHookEvent("P" + std::to_string(p), std::to_string(i), Bridge::currentTime(), bridge);
            ::_exit(0);
        }
        children.push_back(c);
    }
    for (pid_t c : children) {
        int status = 0;
        ::waitpid(c, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string log = TestSupport::readFile(bridge / "hook-events.log");
    std::set<std::string> seen;
    // Skips the nine characters of the "HH:MM:SS " prefix and keeps the event and detail. The
    // result is a set because the order among the processes is left to the scheduler.
    for (size_t s = 0, e; (e = log.find('\n', s)) != std::string::npos; s = e + 1)
        seen.insert(log.substr(s + 9, e - s - 9));
    std::set<std::string> expected;
    for (int p = 0; p < procs; ++p)
        for (int i = 0; i < each; ++i) expected.insert("P" + std::to_string(p) + " " + std::to_string(i));
    EXPECT_EQ(seen, expected);
}

TEST_F(BridgeTest, ClearingBySessionAndTool) {
    const auto self = static_cast<std::int32_t>(::getpid());
    const Time now = at(0);
    // All six carry the id of this living process and a fresh time, so the listing itself drops
    // none of them and each disappearance is due to a clearing call.
    put(record("bash", Kind::permission, now, self, std::nullopt, "s1", "Bash"));
    put(record("edit", Kind::permission, now, self, std::nullopt, "s1", "Edit"));
    put(record("notool", Kind::question, now, self, std::nullopt, "s1"));
    put(record("fin", Kind::finished, now, self, std::nullopt, "s1"));
    put(record("other", Kind::permission, now, self, std::nullopt, "s2", "Bash"));
    put(record("nosession", Kind::permission, now, self, std::nullopt, std::nullopt, "Bash"));
    auto left = [&] {
        auto v = ids(Bridge::pending(now, bridge));
        return std::set<std::string>(v.begin(), v.end());
    };

    // Without a session nothing is cleared, not even the Bash request that has no session of its
    // own.
    Bridge::clearBlocking(std::nullopt, "Bash", now, bridge);
    EXPECT_EQ(left().size(), 6u);
    // A tool name narrows clearing to requests that name the same tool, so the question without a
    // tool stays, as does the other session's Bash request.
    Bridge::clearBlocking("s1", "Bash", now, bridge);
    EXPECT_EQ(left(), (std::set<std::string>{"edit", "notool", "fin", "other", "nosession"}));
    Bridge::clearInformational("s1", now, bridge);
    EXPECT_EQ(left(), (std::set<std::string>{"edit", "notool", "other", "nosession"}));
    // With no tool given, the session's remaining blocking requests go, whatever their tool.
    // Informational records are left to clearInformational.
    Bridge::clearBlocking("s1", std::nullopt, now, bridge);
    EXPECT_EQ(left(), (std::set<std::string>{"other", "nosession"}));
}

namespace {
// A clock that moves only when the waiting loop sleeps; the wall clock and the
// monotonic one move together unless a test sets the wall clock.
struct FakeClock {
    Time now;
    int sleeps = 0;
    // Runs after the time has moved, so a hook that looks at now or sleeps sees the state the next
    // poll will see.
    std::function<void()> onSleep;
    std::chrono::steady_clock::time_point monotonic{};
    void advance(std::chrono::microseconds d) {
        now += d;
        monotonic += d;
    }
    // The functions hold a pointer to this object, so it must outlive the clock made from it and
    // must not move. Assigning a new value to the same variable is fine: the clock then reads the
    // new values.
    Bridge::Clock clock() {
        return {[this] { return now; },
                [this](std::chrono::microseconds d) {
                    ++sleeps;
                    advance(d);
                    if (onSleep) onSleep();
                },
                [this] { return monotonic; }};
    }
};
}  // namespace

TEST_F(BridgeTest, WaitForResponseOutcomes) {
    const Request r = record("W1", Kind::permission, T0, static_cast<std::int32_t>(::getpid()));
    FakeClock fake{T0, 0, {}};
    // Without a fresh heartbeat the wait would give up on its own account and hide what the cases
    // below test.
    Bridge::touchHeartbeat(T0, bridge);

    // Deadline already past: nothing read, request removed.
    put(r);
    // An answer is ready, but the deadline equals the current time, so the wait must end without
    // it and clear both files.
    ASSERT_TRUE(Bridge::respond(Response("W1", Response::Decision::allow, {}, {}, {}), bridge));
    EXPECT_FALSE(Bridge::waitForResponse("W1", T0, fake.clock(), bridge));
    EXPECT_TRUE(names(inbox).empty());
    EXPECT_TRUE(names(outbox).empty());

    // An answer already there is returned on the first poll; the file name decides, not its id.
    put(r);
    ASSERT_TRUE(Bridge::write(Response("other", Response::Decision::deny, "no", {}, {}), outbox / "W1.json"));
    // The deadline lies far ahead and the answer is already there, so the count of zero sleeps
    // shows that the first look comes before the first sleep.
    auto got = Bridge::waitForResponse("W1", at(590), fake.clock(), bridge);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->decision, Response::Decision::deny);
    EXPECT_EQ(fake.sleeps, 0);
    EXPECT_TRUE(names(inbox).empty());
    EXPECT_TRUE(names(outbox).empty());

    // An unreadable answer is no answer: the wait goes on until the request is taken back.
    put(r);
    TestSupport::writeFile(outbox / "W1.json", R"({"id":"W1","decision":"approve"})");
    // Taking the request back on the third sleep is what ends this wait; the leftover unreadable
    // answer is removed with it.
    fake.onSleep = [&] {
        if (fake.sleeps == 3) Bridge::dismiss("W1", bridge);
    };
    EXPECT_FALSE(Bridge::waitForResponse("W1", at(590), fake.clock(), bridge));
    EXPECT_EQ(fake.sleeps, 3);
    EXPECT_TRUE(names(inbox).empty());
    EXPECT_TRUE(names(outbox).empty());
}

TEST_F(BridgeTest, WaitForResponseRechecksTheHeartbeatEveryFiveSeconds) {
    const Request r = record("W2", Kind::permission, T0);
    // The clock jumps a second per poll; the heartbeat was touched at T0 and goes stale after 15 s,
    // but is only looked at after more than 5 s since the last look: at 6, 12 and 18 s.
    FakeClock fake{T0, 0, {}};
    auto clock = fake.clock();
    // Replaces the sleep with steps of exactly one second, whatever length the loop asks for, so
    // the number of sleeps equals the seconds waited.
    clock.sleep = [&](std::chrono::microseconds) {
        ++fake.sleeps;
        fake.advance(seconds(1));
    };
    Bridge::touchHeartbeat(T0, bridge);
    put(r);
    EXPECT_FALSE(Bridge::waitForResponse("W2", at(590), clock, bridge));
    // At 6 and 12 s the heartbeat is younger than 15 s and passes; at 18 s it is too old. It goes
    // stale at 15 s, but that isn't noticed before the next look.
    EXPECT_EQ(fake.sleeps, 18);
    EXPECT_TRUE(names(inbox).empty());

    // Until the deadline when the heartbeat stays fresh.
    fake = FakeClock{T0, 0, {}};
    // Touching the heartbeat at each step leaves the deadline as the one thing that can end the
    // wait: 30 one-second sleeps reach at(30).
    clock.sleep = [&](std::chrono::microseconds) {
        ++fake.sleeps;
        fake.advance(seconds(1));
        Bridge::touchHeartbeat(fake.now, bridge);
    };
    put(r);
    EXPECT_FALSE(Bridge::waitForResponse("W2", at(30), clock, bridge));
    EXPECT_EQ(fake.sleeps, 30);
}

// The deadline is wall-clock time, but how long a hook has waited is measured
// on a clock that setting the system time does not move.
TEST_F(BridgeTest, ChangingTheSystemTimeNeitherProlongsNorEndsTheWait) {
    const Request r = record("W3", Kind::permission, T0);
    // Going by the wall clock, the hour back would add 3600 one-second sleeps and the day forward
    // would end the wait right after the jump. Both must give the same 30 sleeps.
    for (const auto jump : {-std::chrono::hours(1), std::chrono::hours(24)}) {
        SCOPED_TRACE(jump.count());
        FakeClock fake{T0, 0, {}};
        auto clock = fake.clock();
        clock.sleep = [&](std::chrono::microseconds) {
            ++fake.sleeps;
            fake.advance(seconds(1));
            // Moves the wall clock alone; the monotonic time keeps its pace. The heartbeat is then
            // written with the new wall time, so it stays fresh and can't be what ends the wait.
            if (fake.sleeps == 2) fake.now += jump;
            Bridge::touchHeartbeat(fake.now, bridge);
        };
        put(r);
        EXPECT_FALSE(Bridge::waitForResponse("W3", at(30), clock, bridge));
        EXPECT_EQ(fake.sleeps, 30);
    }
}

// An answer counts only as a regular file of this user.
TEST_F(BridgeTest, AnswersOfAnotherUserAreNoAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
    Bridge::touchHeartbeat(T0, bridge);
    put(record("W4", Kind::permission, T0, static_cast<std::int32_t>(::getpid())));
    ASSERT_TRUE(Bridge::respond(Response("W4", Response::Decision::allow, {}, {}, true), bridge));
    // The answer's content stays valid and just the owner changes, so ownership is the one reason
    // left to ignore it.
    ASSERT_EQ(::chown((outbox / "W4.json").c_str(), 65534, 65534), 0);
    FakeClock fake{T0, 0, {}};
    fake.onSleep = [&] {
        // Keeps the heartbeat fresh so that the dismissal on the third sleep ends the wait, not a
        // stale application.
        Bridge::touchHeartbeat(fake.now, bridge);
        if (fake.sleeps == 3) Bridge::dismiss("W4", bridge);
    };
    EXPECT_FALSE(Bridge::waitForResponse("W4", at(590), fake.clock(), bridge));
    EXPECT_EQ(fake.sleeps, 3);
}

TEST_F(BridgeTest, AnswerTravelsBetweenTwoProcesses) {
    Bridge::touchHeartbeat(Bridge::currentTime(), bridge);
    const std::string id = newUUID();
    const auto start = std::chrono::steady_clock::now();
    const pid_t hook = ::fork();
    if (hook == 0) {
        // Built in the child, so the request carries the child's process id, which the parent
        // compares with the value fork returned.
        Request r(id, "Claude Code", Kind::permission, "s1", "/tmp", "Run a command", "ls", {},
                  Bridge::currentTime() + seconds(5));
        Bridge::post(r, bridge);
        auto answer = Bridge::waitForResponse(id, *r.expiresAt, {}, bridge);
        // Expectations checked in the child wouldn't reach the parent's test result, so the
        // outcome travels as the exit status.
        const bool ok = answer && answer->decision == Response::Decision::allow && answer->alwaysAllow == true;
        ::_exit(ok ? 0 : 1);
    }
    // The application: poll the inbox as the island does, answer what shows up.
    bool answered = false;
    // Gives up after three seconds. If no answer was sent, the child's own wait ends at its
    // five-second expiry, so the waitpid below still returns.
    while (!answered && std::chrono::steady_clock::now() - start < seconds(3)) {
        for (const auto& r : Bridge::pending(Bridge::currentTime(), bridge)) {
            if (r.id == id && r.hookPid == hook) {
                ASSERT_TRUE(Bridge::respond(Response(r.id, Response::Decision::allow, {}, {}, true), bridge));
                answered = true;
            }
        }
        if (!answered) std::this_thread::sleep_for(milliseconds(10));
    }
    int status = 0;
    ::waitpid(hook, &status, 0);
    EXPECT_TRUE(answered);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // A bound well under the child's five seconds shows that the answer was picked up by polling
    // and not at the deadline. The waiting side then removes both request and answer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(900));
    EXPECT_TRUE(names(inbox).empty());
    EXPECT_TRUE(names(outbox).empty());
}

TEST_F(BridgeTest, PendingParsesAnUnchangedRecordOnce) {
    const Time now = at(0);
    Bridge::RecordCache cache;
    Request perm = record("perm", Kind::permission, now, std::nullopt, now + seconds(60));
    put(perm);
    put(record("done", Kind::finished, now - seconds(1)));
    TestSupport::writeFile(inbox / "junk.json", "{\"id\":");
    EXPECT_EQ(ids(Bridge::pending(now, bridge, &cache)), (std::vector<std::string>{"done", "perm"}));
    // The unreadable file counts as a read too. Its failure is remembered, so it isn't parsed
    // again at each poll.
    EXPECT_EQ(cache.reads(), 3u);
    // Nothing changed: nothing is read again, junk included, and the list is the same.
    EXPECT_EQ(ids(Bridge::pending(now + seconds(1), bridge, &cache)), (std::vector<std::string>{"done", "perm"}));
    EXPECT_EQ(cache.reads(), 3u);
    EXPECT_EQ(Bridge::pending(now + seconds(1), bridge, &cache), Bridge::pending(now + seconds(1), bridge));

    // A record written again is read again, even at the same size.
    perm.title = "u";
    put(perm);
    const auto listed = Bridge::pending(now + seconds(2), bridge, &cache);
    EXPECT_EQ(cache.reads(), 4u);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].title, "u");

    // Age and expiry are still decided at every listing, from the kept records.
    EXPECT_EQ(ids(Bridge::pending(now + seconds(8), bridge, &cache)), std::vector<std::string>{"perm"});
    // At 8 s the finished record is 9 s old and past its limit; at 61 s the permission has
    // outlived its 60 s expiry. Both files are deleted, yet the read count stays at 4 because the
    // decision uses the kept records and the time passed in.
    EXPECT_FALSE(fs::exists(inbox / "done.json"));
    EXPECT_TRUE(Bridge::pending(now + seconds(61), bridge, &cache).empty());
    EXPECT_FALSE(fs::exists(inbox / "perm.json"));
    EXPECT_EQ(cache.reads(), 4u);
    EXPECT_TRUE(fs::exists(inbox / "junk.json"));
}

TEST_F(BridgeTest, TheCacheShapesEachRecordOnceAsItIsRead) {
    const Time now = at(0);
    int shaped = 0;
    // The function given to the cache changes a record before it is stored, so later listings
    // return the changed form without calling it again. Costly trimming is thus paid once per
    // read, not once per poll.
    Bridge::RecordCache cache([&](Request& r) {
        ++shaped;
        r.detail = "cut";
    });
    Request perm = record("perm", Kind::permission, now, std::nullopt, now + seconds(60));
    perm.detail = std::string(1000, 'x');
    put(perm);
    for (int poll = 0; poll < 3; ++poll) {
        const auto listed = Bridge::pending(now + seconds(poll), bridge, &cache);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].detail, "cut");
    }
    EXPECT_EQ(shaped, 1);
}

TEST_F(BridgeTest, LargeRecordsReadTheSameAsSmallOnes) {
    // Records past a megabyte are parsed by a parser of their own and their
    // bytes let go early; what is listed is the same, with or without the
    // cache, and a broken large record is skipped like a small one.
    const Time now = at(0);
    Request big = record("big", Kind::question, now, std::nullopt, now + seconds(60));
    // The accented letter and the quote stand after three megabytes of text, so an error in
    // escaping or in handling the end of a long string shows up in the comparison.
    big.title = std::string(3u << 20, 't') + "\u00e9\"end";
    big.detail = std::string(1u << 20, 'd');
    big.questions = {Bridge::Question("Which?", "Pick", {std::string(2u << 20, 'o'), "B"}, true)};
    put(big);
    put(record("small", Kind::finished, now - seconds(1)));
    TestSupport::writeFile(inbox / "broken.json", "{\"id\": \"broken\", \"title\": \"" + std::string(2u << 20, 'x'));
    Bridge::RecordCache cache;
    // The first pass reads without a cache and the second with one; comparing the whole request
    // checks that neither path loses or changes a field.
    for (int pass = 0; pass < 2; ++pass) {
        const auto listed = pass ? Bridge::pending(now, bridge, &cache) : Bridge::pending(now, bridge);
        ASSERT_EQ(listed.size(), 2u) << pass;
        EXPECT_EQ(listed[0].id, "small");
        EXPECT_EQ(listed[1], big) << pass;
    }
}

TEST_F(BridgeTest, PendingThroughTheCacheStillSeesAHookGo) {
    const Time now = at(0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child does nothing but stay alive until the parent kills it, standing in for a hook that
    // is waiting.
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    Bridge::RecordCache cache;
    put(record("waiting", Kind::permission, now, static_cast<std::int32_t>(child)));
    EXPECT_EQ(ids(Bridge::pending(now, bridge, &cache)), std::vector<std::string>{"waiting"});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been killed and reaped by now, since a zombie would still have an existing id.
    // The record's file hasn't changed and is read just once, so whether the hook lives must be
    // asked at each listing and not kept in the cache.
    EXPECT_TRUE(Bridge::pending(now, bridge, &cache).empty());
    EXPECT_FALSE(fs::exists(inbox / "waiting.json"));
    EXPECT_EQ(cache.reads(), 1u);
}
