#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

namespace {

using namespace RozuVadi;

// Logs are read in steps of about a megabyte; lines that cross a step, or that
// are longer than several steps, must arrive whole and in order.
TEST(JSONLStepRead, LinesAcrossReadStepsArriveWhole) {
    TestSupport::TempDir dir;
    std::vector<std::size_t> sizes = {10, 700000, 500000, 3500000, 1, 1048576, 1048575, 2000000, 5};
    std::string content;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        content += R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(sizes[i], 'x') + "\"}";
        if (i + 1 < sizes.size()) content += i % 2 ? "\r\n" : "\n";  // the last line has no newline
    }
    const auto file = dir / "big.jsonl";
    TestSupport::writeFile(file, content);

    std::vector<std::int64_t> seen;
    std::vector<std::size_t> lengths;
    auto result = JSONL::forEachObject(file, JSONL::isClaudeNoise, [&](simdjson::dom::object o) {
        seen.push_back(jsonInt(o, "i"));
        lengths.push_back(jsonStr(o, "pad").value_or("").size());
    });
    EXPECT_EQ(result, JSONL::ReadResult::ok);
    ASSERT_EQ(seen.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_EQ(seen[i], static_cast<std::int64_t>(i));
        EXPECT_EQ(lengths[i], sizes[i]);
    }
}

// Restores the line cap when a test ends.
struct LineCap {
    explicit LineCap(std::size_t bytes) : earlier(JSONL::setMaxLineBytes(bytes)) {}
    ~LineCap() { JSONL::setMaxLineBytes(earlier); }
    std::size_t earlier;
};

std::string lineOf(std::size_t i, std::size_t pad) {
    return R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(pad, 'x') + "\"}\n";
}

// A line longer than the cap is passed over, also when it spans many read steps
// or the read ends inside it; the lines around it and the read's extent are
// what they would be without it, so a later read goes on correctly.
TEST(JSONLStepRead, LinesOverTheCapArePassedOver) {
    const LineCap cap(600000);
    TestSupport::TempDir dir;
    const std::vector<std::size_t> pads = {10, 700000, 300, 2500000, 1, 599000, 20, 1048576, 5};
    std::string content;
    std::vector<std::int64_t> kept;
    for (std::size_t i = 0; i < pads.size(); ++i) {
        const std::string line = lineOf(i, pads[i]);
        content += line;
        if (line.size() - 1 <= 600000) kept.push_back(static_cast<std::int64_t>(i));
    }
    ASSERT_EQ(kept, (std::vector<std::int64_t>{0, 2, 4, 5, 6, 8}));
    const auto file = dir / "log.jsonl";
    const auto collect = [](std::vector<std::int64_t>& out) {
        return [&out](simdjson::dom::object o) { out.push_back(jsonInt(o, "i")); };
    };
    const std::size_t longStart = content.find(R"({"i":3)");
    const std::vector<std::size_t> cuts = {content.size(), longStart + 5, longStart + 1800000,
                                           content.find(R"({"i":4)") - 1, content.find(R"({"i":8)") - 2};
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TestSupport::writeFile(file, content.substr(0, cut));
        std::vector<std::int64_t> seen;
        JSONL::Extent extent;
        ASSERT_EQ(JSONL::forEachObject(file, {}, collect(seen), &extent), JSONL::ReadResult::ok);
        const std::size_t complete = content.rfind('\n', cut - 1) + 1;
        EXPECT_EQ(extent.complete, complete);
        EXPECT_EQ(extent.end, cut);
        EXPECT_EQ(extent.before, content.substr(complete - JSONL::kExtentCheckBytes, JSONL::kExtentCheckBytes));
        if (cut == content.size()) {
            EXPECT_EQ(seen, kept);
            continue;
        }
        TestSupport::appendFile(file, content.substr(cut));
        ASSERT_TRUE(JSONL::forEachObjectAfter(file, {}, collect(seen), extent));
        EXPECT_EQ(seen, kept);
        EXPECT_EQ(extent.complete, content.size());
    }

    // Lines already in memory obey the same cap.
    std::vector<std::int64_t> seen;
    JSONL::forEachObjectIn(content, {}, collect(seen));
    EXPECT_EQ(seen, kept);
}

}  // namespace
