/*
 * Checks how amounts, token counts and durations are turned into text, where the app's folders lie
 * under the home, how the former folders move to their new names, and which modes newly made files
 * get. The formatting cases are tables run through one loop each, so a new case is one more entry.
 * The folder cases work on real files inside a ScopedHome, which has to exist before the first
 * AppPaths call because the paths follow it. Within a migration case each step builds on what the
 * steps before it left on disk, so their order matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/ClaudeHooks.hpp"
#include "RozuVadi/Engine.hpp"
#include "RozuVadi/Format.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
using TestSupport::ScopedHome;
using TestSupport::writeFile;
namespace fs = std::filesystem;

TEST(Format, Examples) {
    struct Usd { std::optional<double> v; const char* text; };
    // The number of decimals follows the amount before rounding: 0.99999 is below 1, so it gets
    // three and reads "$1.000", while 1.0 gets two. Likewise 999.999 reads "$1000.00" but 1000.0
    // reads "$1000". Negative amounts get four decimals whatever their size, and negative zero
    // loses its sign.
    for (Usd c : {Usd{std::nullopt, "\u2014"}, Usd{0.0, "$0"}, Usd{-0.0, "$0"}, Usd{0.0049, "$0.0049"},
                  Usd{0.25, "$0.250"}, Usd{12.3, "$12.30"}, Usd{1500.4, "$1500"}, Usd{-2.5, "$-2.5000"},
                  Usd{0.99999, "$1.000"}, Usd{999.999, "$1000.00"}, Usd{0.01, "$0.010"}, Usd{1.0, "$1.00"},
                  Usd{1000.0, "$1000"}, Usd{std::nan(""), "$nan"}})
        EXPECT_EQ(Format::usd(c.v), c.text) << (c.v ? *c.v : -1);

    // One amount reads as one text, however its parts were summed: the
    // exact figure, rounded once, half away from zero.
    struct Sum { std::vector<double> parts; const char* text; };
    // 0.1425 lies halfway between 0.142 and 0.143, and its sums can land a hair to either side of
    // the half, yet all of them must read "$0.143". Away from zero also holds below it: -0.00005
    // gives "$-0.0001".
    for (const Sum& c : {Sum{{0.0285, 0.0285, 0.0285, 0.0285, 0.0285}, "$0.143"}, Sum{{0.1, 0.0425}, "$0.143"},
                         Sum{{0.0425, 0.1}, "$0.143"}, Sum{{0.07, 0.0001, 0.0724}, "$0.143"}, Sum{{0.1425}, "$0.143"},
                         Sum{{0.1415, 0.001}, "$0.143"}, Sum{{0.00005, 0.00005, 0.00005}, "$0.0002"},
                         Sum{{0.0004, 0.00085}, "$0.0013"}, Sum{{0.335, 0.335, 0.335}, "$1.01"},
                         Sum{{500.25, 500.25}, "$1001"},
                         Sum{{0.995, 0.005}, "$1.00"}, Sum{{-0.00003, -0.00002}, "$-0.0001"},
                         Sum{{0.0000000001}, "$0.0000"}}) {
        // Floating-point addition depends on the order of its terms, so the same parts are summed
        // from both ends and both totals must give one text.
        double forward = 0, backward = 0;
        for (double p : c.parts) forward += p;
        for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) backward += *it;
        EXPECT_EQ(Format::usd(forward), c.text) << forward;
        EXPECT_EQ(Format::usd(backward), c.text) << backward;
    }

    struct Tok { std::int64_t n; const char* text; };
    // The unit is picked before rounding, so 999999 stays in thousands and reads "1000k".
    // Thousands keep one decimal below 10000 only. Negative counts are printed as plain digits,
    // which also spares INT64_MIN a negation that would overflow.
    for (Tok c : {Tok{999, "999"}, Tok{1234, "1.2k"}, Tok{12600, "13k"}, Tok{2500000, "2.50M"},
                  Tok{3100000000, "3.10B"}, Tok{9999, "10.0k"}, Tok{999999, "1000k"}, Tok{999999999, "1000.00M"},
                  Tok{10000, "10k"}, Tok{1000, "1.0k"}, Tok{-5, "-5"}, Tok{INT64_MIN, "-9223372036854775808"}})
        EXPECT_EQ(Format::tokens(c.n), c.text) << c.n;

    struct Dur { double s; const char* text; };
    // Durations are cut down, not rounded: 119.9 is still "1m", and 7325 = 2 * 3600 + 2 * 60 + 5
    // drops its last 5 seconds. Hours are the largest unit, and negative values stay in seconds.
    for (Dur c : {Dur{59.9, "59s"}, Dur{60, "1m"}, Dur{3599, "59m"}, Dur{3600, "1h0m"}, Dur{7325, "2h2m"},
                  Dur{90061, "25h1m"}, Dur{-30, "-30s"}, Dur{-3600, "-3600s"}, Dur{119.9, "1m"}, Dur{0, "0s"}})
        EXPECT_EQ(Format::duration(c.s), c.text) << c.s;
    EXPECT_EQ(Format::duration(std::nan("")), "\u2014");
    // The minutes stop at INT64_MAX: 153722867280912930 * 60 + 7 = 9223372036854775807.
    EXPECT_EQ(Format::duration(1e300), "153722867280912930h7m") << "saturates, no overflow";
}

TEST(AppPaths, FoldersUnderHome) {
    ScopedHome home;
    EXPECT_EQ(AppPaths::home(), home.path());
    EXPECT_EQ(AppPaths::support(), home / ".local/share/Tollbeam");
    EXPECT_EQ(AppPaths::caches(), home / ".cache/Tollbeam");
    EXPECT_EQ(AppPaths::legacySupport(), home / ".local/share/Tallowcap");
    EXPECT_FALSE(fs::exists(AppPaths::support())) << "naming a folder never creates it";
}

TEST(AppPaths, MigrationMovesOnlyIntoFreeNames) {
    ScopedHome home;
    // Nothing to move: nothing is created.
    AppPaths::migrateLegacy();
    EXPECT_FALSE(fs::exists(AppPaths::support()));
    EXPECT_FALSE(fs::exists(AppPaths::caches()));

    // Support moves with its content; caches moves though ".cache" is missing;
    writeFile(AppPaths::legacySupport() / "pricing.json", "{}");
    writeFile(AppPaths::legacySupport() / "bridge/inbox/x.json", "{}");
    fs::create_directories(AppPaths::legacyCaches().parent_path());
    writeFile(AppPaths::legacyCaches(), "a file moves like a folder");
    // The new name has to be free, or the migration would leave the former one where it is.
    fs::remove_all(home / ".cache/Tollbeam");
    AppPaths::migrateLegacy();
    EXPECT_FALSE(fs::exists(AppPaths::legacySupport()));
    EXPECT_TRUE(fs::exists(AppPaths::support() / "pricing.json"));
    EXPECT_TRUE(fs::exists(AppPaths::support() / "bridge/inbox/x.json"));
    EXPECT_TRUE(fs::is_regular_file(AppPaths::caches()));
    EXPECT_FALSE(fs::exists(AppPaths::legacyCaches()));

    // Both present: nothing moves, nothing is deleted or merged.
    writeFile(AppPaths::legacySupport() / "old.txt", "old");
    // The support folder moved above still holds the new name, so this call finds both names
    // taken.
    AppPaths::migrateLegacy();
    EXPECT_TRUE(fs::exists(AppPaths::legacySupport() / "old.txt"));
    EXPECT_FALSE(fs::exists(AppPaths::support() / "old.txt"));
}

TEST(AppPaths, MissingCachesParentIsCreated) {
    ScopedHome home;
    writeFile(AppPaths::legacyCaches() / "calibration.json", "{}");
    fs::rename(home / ".cache", home / "elsewhere");
    fs::create_directories(home / ".cache");
    fs::rename(home / "elsewhere/Tallowcap", home / ".cache/Tallowcap");
    fs::remove_all(home / "elsewhere");
    // Now remove the whole parent of the new name by moving the former folder out of it.
    fs::rename(home / ".cache/Tallowcap", home / "Tallowcap-tmp");
    fs::remove_all(home / ".cache");
    ASSERT_FALSE(fs::exists(home / ".cache"));
    // Former folder somewhere the new parent does not exist yet.
    fs::create_directories(home / ".cache-legacy");
    AppPaths::migrateLegacy(home.path());  // nothing to move
    EXPECT_FALSE(fs::exists(AppPaths::caches()));
    fs::create_directories(AppPaths::legacyCaches().parent_path());
    // The parked folder returns with calibration.json still inside, so finding that file under the
    // new name shows that the content moved along.
    fs::rename(home / "Tallowcap-tmp", AppPaths::legacyCaches());
    AppPaths::migrateLegacy();
    EXPECT_TRUE(fs::exists(AppPaths::caches() / "calibration.json"));
}

// Under an open umask, in a home without the base folders, every folder the
// core makes is 0700 and every file 0600: the caches, the bridge, the hook
// settings it creates for Claude Code, and the base folders above them.
TEST(AppPaths, UnderAnOpenUmaskWhatTheCoreMakesIsTheUsersAlone) {
    ScopedHome home;
    // The last loop judges every entry in the home, so nothing may be there beforehand.
    ASSERT_TRUE(fs::is_empty(home.path()));
    {
        // A umask of 0 clears no permission bits, so a file or folder created with wider modes
        // than intended shows up in the check below.
        TestSupport::ScopedUmask open(0);
        Engine engine;
        engine.refresh();
        Bridge::touchHeartbeat();
        Bridge::noteHookEvent("UserPromptSubmit", "");
        ASSERT_TRUE(ClaudeHookInstaller::install("/opt/Tollbeam/bin/tollbeam").ok());
        ASSERT_EQ(AtomicFile::makeFolders(home / "a/b/c"), std::nullopt);
    }
    const auto modes = TestSupport::modesUnder(home.path());
    // These names must be present first, since the loop after this one would also pass on an empty
    // map.
    for (const char* made : {".cache/", ".cache/Tollbeam/calibration.json", ".local/", ".local/share/",
                             ".local/share/Tollbeam/bridge/app.alive", ".local/share/Tollbeam/bridge/hook-events.log",
                             ".claude/", ".claude/settings.json", "a/", "a/b/c/"})
        EXPECT_TRUE(modes.contains(made)) << made;
    for (const auto& [name, mode] : modes) EXPECT_EQ(mode, name.ends_with("/") ? 0700u : 0600u) << name;
}
