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

}  // namespace
