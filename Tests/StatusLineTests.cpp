#include <gtest/gtest.h>

#include "RozuVadi/StatusLine.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::TempDir;

namespace {
std::string input(const std::string& transcript, const std::string& model = R"({"id":"claude-opus-4-5","display_name":"Opus"})") {
    return R"({"session_id":"s","transcript_path":")" + transcript + R"(","model":)" + model + "}";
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
    std::string cmd = std::string(TOLLBEAM_HELPER) + " statusline < " + (dir / "in.json").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    char buf[256] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(out, "Opus \u00b7 $0.030 this session\n");
}
