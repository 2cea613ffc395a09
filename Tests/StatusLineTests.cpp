#include <gtest/gtest.h>

#include "RozuVadi/StatusLine.hpp"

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

TEST(StatusLine, NegativeCountsCostNothing) {
    auto pricing = PricingTable::load("/nonexistent");
    TempDir dir;
    auto file = dir / "s.jsonl";
    TestSupport::writeFile(
        file,
        R"({"type":"assistant","timestamp":"2026-11-20T10:00:00.000Z","requestId":"req_1","message":{"model":"claude-opus-4-5","id":"msg_1","usage":{"input_tokens":-1000000,"output_tokens":1000}}})"
        "\n");
    EXPECT_EQ(StatusLine::render(input(file.string()), *pricing), "Opus \u00b7 $0.025 this session");
}
