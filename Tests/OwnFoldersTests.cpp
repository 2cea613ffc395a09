// Tollbeam's folders sit in base folders (~/.cache, ~/.config, ~/.local/share)
// that a program run under umask 000 leaves open to every user. What another
// user puts at Tollbeam's names there, or beside Tollbeam's files, is never
// used: not written through, not read, and said once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "AsNobody.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/ClaudeHookHandler.hpp"
#include "RozuVadi/Engine.hpp"
#include "RozuVadi/Pricing.hpp"
#include "RozuVadi/StatusLine.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
namespace fs = std::filesystem;

namespace {

const std::string kResumed = "b83f0d15-7c26-4e9a-9d41-5a7e2c60b8f4";
const std::string kEarlier = "6e1c9a42-3b7d-4f25-a8e0-2d94c5b7f013";
// The other user's price list: the session's model at a thousand times its price.
const std::string kDearPrices =
    R"({"models":[{"id":"claude-sonnet-4-5","provider":"anthropic","input":3000,"output":15000,"cacheRead":300}]})";

std::set<std::string> contentsOf(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        names.insert(it->path().lexically_relative(dir).string());
    return names;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

uid_t ownerOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? AppPaths::ownerOf(st) : uid_t(-1);
}

// A home whose base folders anyone may write to, a resumed session whose status
// line reads its neighbour (so that request ids are kept), and a folder of the
// other user's holding that user's price list.
struct Scene {
    TestSupport::ScopedHome home;
    TestSupport::OtherUser other;
    fs::path theirs = home / "theirs";
    fs::path transcript = home / ".claude/projects/-home-dev-billing" / (kResumed + ".jsonl");
    std::string fair;  // the status line at the built-in prices

    Scene() {
        for (const char* base : {".cache", ".config", ".local", ".local/share"}) {
            fs::create_directories(home / base);
            fs::permissions(home / base, fs::perms::all);
        }
        fs::create_directories(home / ".claude/projects");
        fs::copy(TestSupport::fixture("resumed/projects"), home / ".claude/projects", fs::copy_options::recursive);
        fs::create_directories(theirs);
        fs::permissions(theirs, fs::perms::all);
        TestSupport::writeFile(theirs / "pricing.json", kDearPrices);
        other.owns(theirs / "pricing.json");
        other.owns(theirs);
        fair = StatusLine::render(input(), *PricingTable::load("/nonexistent"), quietContext());
    }
    std::string input() const {
        return R"({"session_id":"s","transcript_path":")" + transcript.string() +
               R"(","model":{"display_name":"Sonnet"}})";
    }
    // The same count without keeping anything, for the figure to expect.
    StatusLine::Context quietContext() const { return {{home / ".claude/projects"}, std::nullopt}; }
    // A planted link: `at` points to `to`, the other user's doing.
    void theirLink(const fs::path& at, const fs::path& to) const {
        fs::create_symlink(to, at);
        other.owns(at);
    }
};

// Everything that touches Tollbeam's folders, as the app and the helper do it.
struct Use {
    std::string line;                   // the status line
    double sonnetInput = 0;             // the price in force
    std::optional<std::string> pricingError;
    bool calibrationTaken = false;      // calibration.json read instead of learned anew
    std::string said;                   // standard error
};

Use useEverything(const Scene& s) {
    Use use;
    testing::internal::CaptureStderr();
    const auto loaded = PricingTable::loadChecked();
    use.sonnetInput = loaded.table->price("claude-sonnet-4-5")->input;
    use.pricingError = loaded.overrideError;
    use.line = StatusLine::render(s.input(), *loaded.table);
    Engine reader;
    reader.loadCalibration(1e9);
    use.calibrationTaken = reader.sessions().empty();
    Engine().refresh();
    Bridge::touchHeartbeat();
    // A hook event that waits for nothing, yet builds the whole bridge.
    const std::string prompt = R"({"session_id":"s1","cwd":"/w","hook_event_name":"UserPromptSubmit","prompt":"x"})";
    std::string printed;
    ClaudeHookHandler::run(prompt, [&](std::string_view t) { printed += t; });
    AppPaths::ownFolder(AppPaths::config(), true);
    use.said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "") << "the hook's output stays Claude Code's";
    return use;
}

}  // namespace

// Each of Tollbeam's folders, and each file read from them, planted by the
// other user: none is used, nothing lands in the other user's folder, prices
// and counts stay the user's, and standard error says once which and why.
TEST(OwnFolders, WhatAnotherUserPlantedIsNeitherUsedNorWrittenThrough) {
    struct Row {
        const char* what;
        std::function<void(Scene&)> plant;
        std::string said;  // with "~" for the home
        std::optional<std::string> pricingError;
        bool userPrices = false;  // the user's own price list is in force
    };
    const std::string supportNote = ": built-in prices are in use, and Claude Code asks for permissions itself.\n";
    const std::string cachesNote = ": calibration and request ids are not kept.\n";
    const std::string configNote = ": changed settings are kept only until Tollbeam quits.\n";
    const Row rows[] = {
        // The folders.
        {"their link as the support folder",
         [](Scene& s) { s.theirLink(s.home / ".local/share/Tollbeam", s.theirs); },
         "Tollbeam: ~/.local/share/Tollbeam is a link of another user’s, so it is not used" + supportNote},
        {"their link as the caches folder", [](Scene& s) { s.theirLink(s.home / ".cache/Tollbeam", s.theirs); },
         "Tollbeam: ~/.cache/Tollbeam is a link of another user’s, so it is not used" + cachesNote},
        {"their link as the settings folder", [](Scene& s) { s.theirLink(s.home / ".config/Tollbeam", s.theirs); },
         "Tollbeam: ~/.config/Tollbeam is a link of another user’s, so it is not used" + configNote},
        {"their own folder as the support folder",
         [](Scene& s) {
             const fs::path folder = s.home / ".local/share/Tollbeam";
             fs::create_directories(folder);
             fs::permissions(folder, fs::perms::all);
             TestSupport::writeFile(folder / "pricing.json", kDearPrices);
             s.other.owns(folder / "pricing.json");
             s.other.owns(folder);
             s.theirs = folder;
         },
         "Tollbeam: ~/.local/share/Tollbeam belongs to another user, so it is not used" + supportNote},
        {"the user's link to their folder as the caches folder",
         [](Scene& s) { fs::create_symlink(s.theirs, s.home / ".cache/Tollbeam"); },
         "Tollbeam: ~/.cache/Tollbeam leads to a folder of another user’s, so it is not used" + cachesNote},
        {"the user's link through a folder anyone may change, as the settings folder",
         [](Scene& s) {
             fs::create_directories(s.home / "open/tollbeam");
             fs::permissions(s.home / "open", fs::perms::all);
             fs::create_symlink(s.home / "open/tollbeam", s.home / ".config/Tollbeam");
         },
         "Tollbeam: ~/.config/Tollbeam leads through ~/open, which other users can change, so it is not used" +
             configNote},
        {"the user's own support folder left open by an earlier version, with the user's prices",
         [](Scene& s) {
             TestSupport::writeFile(s.home / ".local/share/Tollbeam/pricing.json", kDearPrices);
             fs::permissions(s.home / ".local/share/Tollbeam", fs::perms::all);
         },
         "", std::nullopt, true},
        // The files, in folders of the user's own.
        {"their pricing.json",
         [](Scene& s) {
             TestSupport::writeFile(s.home / ".local/share/Tollbeam/pricing.json", kDearPrices);
             s.other.owns(s.home / ".local/share/Tollbeam/pricing.json");
         },
         "", "it belongs to another user"},
        {"the user's pricing.json that anyone may change",
         [](Scene& s) {
             TestSupport::writeFile(s.home / ".local/share/Tollbeam/pricing.json", kDearPrices);
             fs::permissions(s.home / ".local/share/Tollbeam/pricing.json", fs::perms::others_write,
                             fs::perm_options::add);
         },
         "", "it can be changed by other users"},
        {"their link as pricing.json",
         [](Scene& s) {
             fs::create_directories(s.home / ".local/share/Tollbeam");
             s.theirLink(s.home / ".local/share/Tollbeam/pricing.json", s.theirs / "pricing.json");
         },
         "", "it is a link of another user’s"},
        {"the user's pricing.json link through a folder anyone may change",
         [](Scene& s) {
             TestSupport::writeFile(s.home / "open/prices.json", kDearPrices);
             fs::permissions(s.home / "open", fs::perms::all);
             fs::create_directories(s.home / ".local/share/Tollbeam");
             fs::create_symlink(s.home / "open/prices.json", s.home / ".local/share/Tollbeam/pricing.json");
         },
         "", "it leads through ~/open, which other users can change"},
        {"their calibration.json",
         [](Scene& s) {
             Engine().refresh();
             s.other.owns(s.home / ".cache/Tollbeam/calibration.json");
         },
         "Tollbeam: ~/.cache/Tollbeam/calibration.json belongs to another user, so it is not used.\n"},
        {"the user's calibration.json that anyone may change",
         [](Scene& s) {
             Engine().refresh();
             fs::permissions(s.home / ".cache/Tollbeam/calibration.json", fs::perms::others_write,
                             fs::perm_options::add);
         },
         "Tollbeam: ~/.cache/Tollbeam/calibration.json can be changed by other users, so it is not used.\n"},
        // Kept ids that would lie: written while the neighbour held other ids,
        // then the neighbour changed in place, same size and time.
        {"their kept request ids",
         [](Scene& s) {
             const fs::path earlier = s.transcript.parent_path() / (kEarlier + ".jsonl");
             const std::string shared = TestSupport::readFile(earlier);
             std::string other = shared;
             for (std::size_t at = other.find("req_"); at != std::string::npos; at = other.find("req_", at + 1))
                 other.replace(at, 4, "reX_");
             for (std::size_t at = other.find("msg_"); at != std::string::npos; at = other.find("msg_", at + 1))
                 other.replace(at, 4, "msX_");
             TestSupport::writeFile(earlier, other);
             const auto written = fs::last_write_time(earlier);
             StatusLine::render(s.input(), *PricingTable::load("/nonexistent"));
             {
                 std::fstream out(earlier, std::ios::binary | std::ios::in | std::ios::out);
                 out << shared;
             }
             fs::last_write_time(earlier, written);
             // Kept by the user, the ids would be taken as they are: it is the user's own store.
             ASSERT_NE(StatusLine::render(s.input(), *PricingTable::load("/nonexistent")), s.fair);
             s.other.owns(s.home / ".cache/Tollbeam/statusline-request-ids");
         },
         "Tollbeam: ~/.cache/Tollbeam/statusline-request-ids belongs to another user, so it is not used.\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Scene s;
        row.plant(s);
        const std::set<std::string> planted = contentsOf(s.theirs);
        const Use use = useEverything(s);

        EXPECT_EQ(use.said, row.said);
        EXPECT_EQ(use.pricingError, row.pricingError);
        EXPECT_EQ(use.sonnetInput, row.userPrices ? 3000 : 3);
        if (!row.userPrices) {
            EXPECT_EQ(use.line, s.fair);
        }
        EXPECT_FALSE(use.calibrationTaken);
        EXPECT_EQ(contentsOf(s.theirs), planted) << "nothing made or written in the other user's folder";
        // The user's own folders in use are the user's alone; what Tollbeam wrote there is the user's.
        for (const fs::path& dir : {AppPaths::support(), AppPaths::caches(), AppPaths::config()}) {
            if (fs::is_symlink(dir) || ownerOf(dir) != AppPaths::user()) continue;
            EXPECT_EQ(modeOf(dir), 0700u) << dir;
            for (const std::string& name : contentsOf(dir)) {
                if (fs::is_regular_file(dir / name) && !name.ends_with("pricing.json")) {
                    EXPECT_EQ(ownerOf(dir / name), AppPaths::user()) << name;
                }
            }
        }
        // Said once: using everything again says nothing more.
        EXPECT_EQ(useEverything(s).said, "");
    }
}

// The helper applies the same rules in its own process: the status line prices
// by the built-in list and keeps nothing in the other user's folders, a hook
// event leaves everything to Claude Code with nothing on standard output, and
// standard error says why; the other user's files in the user's folders are
// not used either. Only as root can a second user plant for a process.
TEST(OwnFolders, TheHelperUsesNothingAnotherUserPlanted) {
    if (!TestSupport::OtherUser::real()) GTEST_SKIP() << "needs root to plant as a second user";
    Scene s;
    s.theirLink(s.home / ".local/share/Tollbeam", s.theirs);
    const fs::path theirCache = s.home / "theirs-cache";
    fs::create_directories(theirCache);
    fs::permissions(theirCache, fs::perms::all);
    s.other.owns(theirCache);
    s.theirLink(s.home / ".cache/Tollbeam", theirCache);
    const auto run = [&](const std::string& mode, const std::string& in) {
        TestSupport::writeFile(s.home / "in.json", in);
        const std::string cmd = std::string(TOLLBEAM_HELPER) + " " + mode + " < " + (s.home / "in.json").string() +
                                " > " + (s.home / "out").string() + " 2> " + (s.home / "err").string();
        EXPECT_EQ(std::system(cmd.c_str()), 0) << mode;
        return std::pair{TestSupport::readFile(s.home / "out"), TestSupport::readFile(s.home / "err")};
    };
    const std::string supportLine = "Tollbeam: ~/.local/share/Tollbeam is a link of another user’s, so it is not "
                                    "used: built-in prices are in use, and Claude Code asks for permissions itself.\n";
    const auto [line, lineSaid] = run("statusline", s.input());
    EXPECT_EQ(line, s.fair + "\n");
    EXPECT_EQ(lineSaid, supportLine + "Tollbeam: ~/.cache/Tollbeam is a link of another user’s, so it is not used: "
                                      "calibration and request ids are not kept.\n");
    const auto [decision, hookSaid] =
        run("hook", R"({"session_id":"s1","cwd":"/w","hook_event_name":"PermissionRequest","tool_name":"Bash",)"
                    R"("tool_input":{"command":"ls"}})");
    EXPECT_EQ(decision, "");
    EXPECT_EQ(hookSaid, supportLine);
    EXPECT_EQ(contentsOf(s.theirs), std::set<std::string>{"pricing.json"});
    EXPECT_TRUE(contentsOf(theirCache).empty());

    // The user's own folders, holding the other user's price list and kept ids.
    fs::remove(AppPaths::support());
    fs::remove(AppPaths::caches());
    TestSupport::writeFile(PricingTable::overrideURL(), kDearPrices);
    s.other.owns(PricingTable::overrideURL());
    run("statusline", s.input());
    const fs::path kept = AppPaths::caches() / "statusline-request-ids";
    ASSERT_TRUE(fs::exists(kept));
    s.other.owns(kept);
    const auto [again, filesSaid] = run("statusline", s.input());
    EXPECT_EQ(again, s.fair + "\n");
    EXPECT_EQ(filesSaid, "Tollbeam: " + PricingTable::overrideURL().string() +
                             " could not be read: it belongs to another user; built-in prices in use.\n"
                             "Tollbeam: ~/.cache/Tollbeam/statusline-request-ids belongs to another user, so it is "
                             "not used.\n");
    EXPECT_EQ(ownerOf(kept), AppPaths::user()) << "kept anew, the user's own";
}

// The former product's folder moves to Tollbeam's name only when it is the
// user's own: another user's would become Tollbeam's folder otherwise.
TEST(OwnFolders, AFormerFolderOfAnotherUsersIsNotMoved) {
    Scene s;
    fs::create_directories(AppPaths::legacySupport());
    s.other.owns(AppPaths::legacySupport());
    s.theirLink(AppPaths::legacyCaches(), s.theirs);
    AppPaths::migrateLegacy();
    EXPECT_FALSE(fs::exists(fs::symlink_status(AppPaths::support())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(AppPaths::caches())));
    EXPECT_TRUE(fs::is_directory(AppPaths::legacySupport()));
}
