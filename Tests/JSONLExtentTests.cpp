// A read of a growing log reports how far it got, and a later read goes on from
// there only while the file is the one read before.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "RozuVadi/JSONL.hpp"
#include "TestSupport.hpp"

namespace {

using namespace RozuVadi;
namespace fs = std::filesystem;

// One log line with its newline: with a one-digit number it is 17 bytes longer than its pad, so
// lineOf(0, 10) is 27 bytes.
std::string lineOf(std::size_t i, std::size_t pad) {
    return R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(pad, 'x') + "\"}\n";
}

TEST(JSONLExtent, AReadCutAnywhereGoesOnToTheSameLines) {
    TestSupport::TempDir dir;
    const std::vector<std::size_t> pads = {10, 700000, 300, 1500000, 1, 20, 1048576};
    std::string content;
    for (std::size_t i = 0; i < pads.size(); ++i) content += lineOf(i, pads[i]);
    const fs::path file = dir / "log.jsonl";
    const auto collect = [](std::vector<std::int64_t>& out) {
        return [&out](simdjson::dom::object o) { out.push_back(jsonInt(o, "i")); };
    };

    // Cuts inside short and long lines, just after a newline, and just before
    // one (a whole object without its newline yet).
    const std::size_t firstEnd = lineOf(0, pads[0]).size();
    // The first line is 27 bytes, so the cuts at 26, 27 and 28 fall before its newline, after it
    // and one byte into the next line. Cutting 3 bytes off the end loses the closing quote and
    // brace, while cutting 1 loses only the newline.
    const std::vector<std::size_t> cuts = {0, 5, firstEnd - 1, firstEnd, firstEnd + 1, 1048576 + 7, 2000000,
                                           content.size() - 3, content.size() - 1};
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        TestSupport::writeFile(file, content.substr(0, cut));
        std::vector<std::int64_t> seen;
        JSONL::Extent extent;
        ASSERT_EQ(JSONL::forEachObject(file, {}, collect(seen), &extent), JSONL::ReadResult::ok);
        // The last newline among the first `cut` bytes. Zero is handled apart because cut - 1
        // would wrap round and search the whole content.
        const std::size_t newline = cut == 0 ? std::string::npos : content.rfind('\n', cut - 1);
        EXPECT_EQ(extent.complete, newline == std::string::npos ? 0 : newline + 1);
        EXPECT_EQ(extent.end, cut);
        // The extent carries the bytes just before its resume point, fewer when less than
        // kExtentCheckBytes precedes it and none when no line is complete.
        const std::size_t keep = std::min<std::size_t>(extent.complete, JSONL::kExtentCheckBytes);
        EXPECT_EQ(extent.before, content.substr(extent.complete - keep, keep));
        EXPECT_EQ(extent.tailObject, cut < content.size() && content[cut] == '\n');

        // A caller that took in the tail object cannot go on; the others can.
        if (extent.tailObject) continue;
        // The rest is appended, and reading resumes at extent.complete rather than extent.end, so
        // a line that was cut is read again from its start. Both reads add to `seen`, where a lost
        // or repeated line would show.
        TestSupport::appendFile(file, content.substr(cut));
        ASSERT_TRUE(JSONL::forEachObjectAfter(file, {}, collect(seen), extent));
        EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
        EXPECT_EQ(extent.complete, content.size());
        EXPECT_EQ(extent.end, content.size());
    }
}

TEST(JSONLExtent, GoesOnOnlyWithTheSameGrownFile) {
    TestSupport::TempDir dir;
    const fs::path file = dir / "log.jsonl";
    const std::string first = lineOf(0, 400) + lineOf(1, 3);
    // Puts the first two lines back and reads them afresh, so each case below begins with a
    // matching file and extent.
    const auto start = [&](JSONL::Extent& extent) {
        TestSupport::writeFile(file, first);
        ASSERT_EQ(JSONL::forEachObject(file, {}, [](simdjson::dom::object) {}, &extent), JSONL::ReadResult::ok);
    };
    int calls = 0;
    const auto count = [&](simdjson::dom::object) { ++calls; };

    JSONL::Extent extent;
    start(extent);
    EXPECT_FALSE(JSONL::forEachObjectAfter(file, {}, count, extent)) << "not grown";

    start(extent);
    std::string changed = first;
    // Changes the middle x of the last pad. The line stays valid JSON of the same length, so only
    // the bytes kept in the extent can reveal the change.
    changed[changed.size() - 5] = '7';
    TestSupport::writeFile(file, changed + lineOf(2, 1));
    EXPECT_FALSE(JSONL::forEachObjectAfter(file, {}, count, extent)) << "rewritten in place";

    start(extent);
    // The replacement begins with the very same bytes and is longer, so neither content nor size
    // gives it away; it has to be recognised as another file.
    const fs::path other = dir / "other.jsonl";
    TestSupport::writeFile(other, first + lineOf(2, 1));
    fs::rename(other, file);
    EXPECT_FALSE(JSONL::forEachObjectAfter(file, {}, count, extent)) << "replaced";

    start(extent);
    ASSERT_EQ(::truncate(file.c_str(), 10), 0);
    EXPECT_FALSE(JSONL::forEachObjectAfter(file, {}, count, extent)) << "shortened";

    start(extent);
    fs::remove(file);
    EXPECT_FALSE(JSONL::forEachObjectAfter(file, {}, count, extent)) << "gone";
    // A refused read must not have handed over a single object, so a caller can start again from
    // the top without counting lines twice.
    EXPECT_EQ(calls, 0);
}

}  // namespace
