#include <gtest/gtest.h>

#include "RozuVadi/StatusLine.hpp"

#include <fstream>

#include <sys/stat.h>

#include "RozuVadi/Format.hpp"
#include "RozuVadi/Store.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::TempDir;
namespace fs = std::filesystem;

namespace {
std::string input(const std::string& transcript, const std::string& model = R"({"id":"claude-opus-4-5","display_name":"Opus"})") {
    return R"({"session_id":"s","transcript_path":")" + transcript + R"(","model":)" + model + "}";
}

// What the helper's `statusline` prints for the input in file `in`, and its
// exit status as pclose gives it (-1 when it did not start).
struct HelperRun {
    std::string out;
    int status = -1;
};
HelperRun runHelper(const fs::path& in) {
    HelperRun run;
    FILE* p = ::popen((std::string(TOLLBEAM_HELPER) + " statusline < " + in.string()).c_str(), "r");
    if (!p) return run;
    char buf[256] = {};
    while (std::fgets(buf, sizeof buf, p)) run.out += buf;
    run.status = ::pclose(p);
    return run;
}
}  // namespace

TEST(StatusLine, PricesTheSessionTranscript) {
    TestSupport::ScopedHome home;
    auto pricing = PricingTable::load("/nonexistent");
    TempDir dir;
    auto file = dir / "s.jsonl";
    TestSupport::writeFile(
        file,
        R"({"parentUuid":null,"isSidechain":false,"type":"assistant","uuid":"u1","timestamp":"2026-11-20T10:00:00.000Z","requestId":"req_1","message":{"model":"claude-opus-4-5","id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1000,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1000}}})"
        "\n");
    // 1000 input at 5 + 1000 output at 25 per million.
    EXPECT_EQ(StatusLine::render(input(file.string()), *pricing), "Opus \u00b7 $0.030 this session");
    EXPECT_EQ(StatusLine::render(input(file.string(), R"({"id":"claude-opus-4-5"})"), *pricing),
              "Opus 4.5 \u00b7 $0.030 this session");
    EXPECT_EQ(StatusLine::render(input(file.string(), R"({"display_name":"A\nB"})"), *pricing),
              "A B \u00b7 $0.030 this session")
        << "always one line";
}

TEST(StatusLine, SaysNothingWithoutATranscript) {
    TestSupport::ScopedHome home;
    auto pricing = PricingTable::load("/nonexistent");
    TempDir dir;
    TestSupport::writeFile(dir / "notes.txt", "secret");
    for (const std::string& in : {std::string(""), std::string("[]"), std::string("{}"), std::string("not json"),
                                  input("relative/s.jsonl"), input((dir / "notes.txt").string()),
                                  input((dir / "missing.jsonl").string())})
        EXPECT_EQ(StatusLine::render(in, *pricing), "") << in;
}

TEST(StatusLine, HelperPrintsOneLine) {
    TestSupport::ScopedHome home;
    TempDir dir;
    auto file = dir / "s.jsonl";
    TestSupport::writeFile(
        file,
        R"({"type":"assistant","timestamp":"2026-11-20T10:00:00.000Z","requestId":"req_1","message":{"model":"claude-opus-4-5","id":"msg_1","usage":{"input_tokens":1000,"output_tokens":1000}}})"
        "\n");
    TestSupport::writeFile(dir / "in.json", input(file.string()));
    const HelperRun run = runHelper(dir / "in.json");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Opus \u00b7 $0.030 this session\n");
}

namespace {

const std::string kEarlier = "6e1c9a42-3b7d-4f25-a8e0-2d94c5b7f013";
const std::string kResumed = "b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4";

// The Sessions list's figure for a session: its requests as the store counts them.
std::string rowFigure(const SessionStore::Sessions& sessions, const std::string& id, const PricingTable& pricing) {
    double sum = 0;
    for (const auto& s : sessions)
        if (s->id == id)
            for (const APIRequest& r : s->allRequests()) sum += pricing.cost(r.usage, r.model, r.fast, r.usResidency)->total();
    return Format::usd(sum) + " this session";
}

}  // namespace

// A resumed transcript starts with a copy of the one it went on from: the
// status line counts its own requests only, as its Sessions row does.
TEST(StatusLine, CountsAResumedTranscriptAsItsSessionsRow) {
    TestSupport::ScopedHome home;
    const fs::path project = home / ".claude" / "projects" / "-home-dev-billing";
    fs::create_directories(project.parent_path());
    fs::copy(TestSupport::fixture("resumed/projects"), project.parent_path(), fs::copy_options::recursive);
    auto pricing = PricingTable::load("/nonexistent");
    SessionStore store{ClaudeCodeReader(), CodexReader()};
    const auto sessions = store.load({Agent::claudeCode});
    ASSERT_EQ(sessions.size(), 2u);

    const auto line = [&](const std::string& id) {
        return StatusLine::render(input((project / (id + ".jsonl")).string()), *pricing);
    };
    const std::string resumedRow = rowFigure(sessions, kResumed, *pricing);
    EXPECT_EQ(line(kResumed), "Opus \u00b7 " + resumedRow);
    EXPECT_EQ(line(kEarlier), "Opus \u00b7 " + rowFigure(sessions, kEarlier, *pricing));
    EXPECT_NE(line(kEarlier), line(kResumed));

    // The helper prints the same.
    const fs::path in = home / "in.json";
    TestSupport::writeFile(in, input((project / (kResumed + ".jsonl")).string()));
    const HelperRun run = runHelper(in);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Opus \u00b7 " + resumedRow + "\n");

    // A transcript last written before the session's first request cannot hold
    // any of its requests and is not read: dated years back, the earlier
    // transcript takes nothing from the resumed one.
    const fs::path earlier = project / (kEarlier + ".jsonl");
    const auto written = fs::last_write_time(earlier);
    fs::last_write_time(earlier, written - std::chrono::hours(24 * 365 * 3));
    EXPECT_NE(line(kResumed), "Opus \u00b7 " + resumedRow);
    fs::last_write_time(earlier, written);
    EXPECT_EQ(line(kResumed), "Opus \u00b7 " + resumedRow);
}

namespace {

// JSON written with a blank after each colon and comma, as other tools write it.
std::string spaced(std::string_view compact) {
    std::string out;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        out += compact[i];
        if ((compact[i] == ':' || compact[i] == ',') && i > 0 && compact[i - 1] == '"') out += ' ';
    }
    return out;
}

// The resumed pair's transcripts; `spacing` rewrites them with blanks.
std::string pairFile(const std::string& id, bool spacing) {
    const std::string text =
        TestSupport::readFile(TestSupport::fixture("resumed/projects/-home-dev-billing") / (id + ".jsonl"));
    return spacing ? spaced(text) : text;
}

// The same transcript's requests under ids of their own: it shares none.
std::string renamedIds(std::string text) {
    for (const std::string_view from : {std::string_view("req_"), std::string_view("msg_")})
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1))
            text.replace(at, from.size(), std::string(from.substr(0, 3)) + "X");
    return text;
}

}  // namespace

// A request copied into a transcript of another project folder, or written with
// other spacing, is still the earlier transcript's: the status line counts the
// resumed session as its Sessions row does, whatever folder and spacing.
TEST(StatusLine, CountsACopyOnceWhateverItsFolderAndSpacing) {
    struct Case {
        const char* what;
        const char* earlierFolder;
        bool spacing;
    } cases[] = {
        {"same folder, compact", "-home-dev-billing", false},
        {"same folder, a blank after each colon", "-home-dev-billing", true},
        {"another project folder", "-home-dev-billing-copy", false},
        {"another project folder, a blank after each colon", "-home-dev-billing-copy", true},
    };
    auto pricing = PricingTable::load("/nonexistent");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::ScopedHome home;
        const fs::path projects = home / ".claude" / "projects";
        const fs::path resumed = projects / "-home-dev-billing" / (kResumed + ".jsonl");
        TestSupport::writeFile(resumed, pairFile(kResumed, c.spacing));
        const std::string alone = StatusLine::render(input(resumed.string()), *pricing);
        TestSupport::writeFile(projects / c.earlierFolder / (kEarlier + ".jsonl"), pairFile(kEarlier, c.spacing));

        SessionStore store{ClaudeCodeReader(), CodexReader()};
        const auto sessions = store.load({Agent::claudeCode});
        ASSERT_EQ(sessions.size(), 2u);
        const std::string row = "Opus \u00b7 " + rowFigure(sessions, kResumed, *pricing);
        ASSERT_NE(row, alone) << "the copy must matter";
        EXPECT_EQ(StatusLine::render(input(resumed.string()), *pricing), row);
        EXPECT_EQ(StatusLine::render(input(resumed.string()), *pricing), row) << "again, from what was kept";
    }
}

// The ids of the other transcripts are kept between calls, each with the size
// and time it was read at; a call reads only what was appended since. What is
// kept is checked before it is used: a transcript replaced or cut short is read
// anew, and a damaged store of ids is rebuilt, never taken as it is.
TEST(StatusLine, KeptIdsFollowTheTranscriptsAndAreNeverTrustedBlindly) {
    TestSupport::ScopedHome home;
    auto pricing = PricingTable::load("/nonexistent");
    const fs::path project = home / ".claude" / "projects" / "-home-dev-billing";
    const fs::path resumed = project / (kResumed + ".jsonl");
    const fs::path earlier = project / (kEarlier + ".jsonl");
    const fs::path kept = home / ".cache" / "Tollbeam" / "statusline-request-ids";
    TestSupport::writeFile(resumed, pairFile(kResumed, false));
    const std::string alone = StatusLine::render(input(resumed.string()), *pricing);
    const std::string other = renamedIds(pairFile(kEarlier, false));
    const std::string shared = pairFile(kEarlier, false);
    // What the Sessions row says of the resumed session now.
    const auto rowNow = [&] {
        SessionStore store{ClaudeCodeReader(), CodexReader()};
        return "Opus \u00b7 " + rowFigure(store.load({Agent::claudeCode}), kResumed, *pricing);
    };
    TestSupport::writeFile(earlier, shared);
    const std::string row = rowNow();
    ASSERT_NE(row, alone);
    ASSERT_EQ(other.size(), shared.size());
    const auto line = [&] { return StatusLine::render(input(resumed.string()), *pricing); };

    // Made by us, under an open umask: the user's alone.
    const mode_t mask = ::umask(0);
    TestSupport::writeFile(earlier, other);
    EXPECT_EQ(line(), alone);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    for (const fs::path& folder : {kept.parent_path(), kept.parent_path().parent_path()}) {
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }

    // Appended to: the shared requests come with the appended bytes.
    TestSupport::appendFile(earlier, shared);
    EXPECT_EQ(line(), rowNow());
    EXPECT_EQ(line(), row);
    // Cut short and written again, the same file.
    {
        std::ofstream out(earlier, std::ios::binary | std::ios::trunc);
        out << other;
    }
    EXPECT_EQ(line(), alone);
    // Replaced by another file of the same size.
    const fs::path tmp = project / "new.tmp";
    TestSupport::writeFile(tmp, shared);
    fs::rename(tmp, earlier);
    EXPECT_EQ(line(), row);
    // Written over in place, the same size.
    {
        std::fstream out(earlier, std::ios::binary | std::ios::in | std::ios::out);
        out << other;
    }
    EXPECT_EQ(line(), alone);

    // A damaged store: whatever it says is not used, and it is written anew.
    TestSupport::writeFile(earlier, shared);
    EXPECT_EQ(line(), row);
    const std::string good = TestSupport::readFile(kept);
    ASSERT_FALSE(good.empty());
    const auto flipped = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x5a);
        return s;
    };
    struct Damage {
        const char* what;
        std::string bytes;
    } damages[] = {
        {"cut short", good.substr(0, good.size() / 2)},
        {"a byte changed among the ids", flipped(good, good.size() - 12)},
        {"a byte changed in a length", flipped(good, 30)},
        {"not ours", "hello\n"},
        {"empty", ""},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        TestSupport::writeFile(kept, d.bytes);
        EXPECT_EQ(line(), row);
        EXPECT_EQ(TestSupport::readFile(kept).size(), good.size()) << "rebuilt";
        EXPECT_EQ(line(), row);
    }
    // One that cannot be read or written only costs time.
    fs::remove(kept);
    fs::create_directories(kept);
    EXPECT_EQ(line(), row);
}

TEST(StatusLine, NegativeCountsCostNothing) {
    TestSupport::ScopedHome home;
    auto pricing = PricingTable::load("/nonexistent");
    TempDir dir;
    auto file = dir / "s.jsonl";
    TestSupport::writeFile(
        file,
        R"({"type":"assistant","timestamp":"2026-11-20T10:00:00.000Z","requestId":"req_1","message":{"model":"claude-opus-4-5","id":"msg_1","usage":{"input_tokens":-1000000,"output_tokens":1000}}})"
        "\n");
    EXPECT_EQ(StatusLine::render(input(file.string()), *pricing), "Opus \u00b7 $0.025 this session");
}
