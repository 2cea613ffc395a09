// Replays every fuzz target's seed corpus and crash regressions: CI does not
// fuzz, but every input that ever broke a target must keep passing.
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FuzzSupport.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path kFuzzData = TOLLBEAM_FUZZ_DATA;

// Regular files directly in the folder, sorted because directory order is unspecified. A folder
// that can't be opened gives an empty list, so a target needs no regressions folder.
std::vector<fs::path> inputsOf(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs once per target name. While a test runs, a failed check inside a target throws, which lets
// the test report the input and carry on. The home is a member, so it is in place before SetUp and
// outlasts TearDown.
class FuzzReplay : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        RozuVadiFuzz::setFailureHandler([](const std::string& message) { throw std::runtime_error(message); });
    }
    void TearDown() override { RozuVadiFuzz::setFailureHandler({}); }
    TestSupport::ScopedHome home_;
};

TEST_P(FuzzReplay, CorpusAndRegressionsPass) {
    const RozuVadiFuzz::Target* target = RozuVadiFuzz::findTarget(GetParam());
    ASSERT_NE(target, nullptr);
    const std::vector<fs::path> seeds = inputsOf(kFuzzData / "corpus" / GetParam());
    // Without this check a wrong data path would replay nothing and still pass.
    EXPECT_FALSE(seeds.empty()) << "every target has seeds";
    std::vector<fs::path> inputs = seeds;
    for (const fs::path& p : inputsOf(kFuzzData / "regressions" / GetParam())) inputs.push_back(p);
    for (const fs::path& input : inputs) {
        const std::string bytes = TestSupport::readFile(input);
        // The catch sits inside the loop so that one failing input does not hide the ones after
        // it.
        try {
            EXPECT_EQ(target->entry(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0)
                << input;
        } catch (const std::exception& e) {
            ADD_FAILURE() << input << ": " << e.what();
        }
    }
}

std::vector<std::string> targetNames() {
    std::vector<std::string> names;
    for (const auto& t : RozuVadiFuzz::targets()) names.emplace_back(t.name);
    return names;
}

// The target's name becomes the suffix of the test's name, so it must be unique and, by
// GoogleTest's rules, hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targetNames()),
                         [](const auto& info) { return info.param; });

// The fuzzers are built from the corpus folders' names: every folder must be a target.
TEST(FuzzReplayLayout, CorpusFoldersNameTargets) {
    for (const char* kind : {"corpus", "regressions"}) {
        std::error_code ec;
        // A missing folder yields no entries here and passes; loose files are skipped.
        for (const auto& entry : fs::directory_iterator(kFuzzData / kind, ec)) {
            if (!entry.is_directory()) continue;
            EXPECT_NE(RozuVadiFuzz::findTarget(entry.path().filename().string()), nullptr) << entry.path();
        }
    }
}

}  // namespace
