/*
 * Exercises the typed settings and the key-value stores under them. A table of rows drives the
 * tests of defaults, wrong types, change signals and damaged files, so one loop covers all nine
 * settings. The file store tests then work on real files: merging changes from several stores,
 * following links, refusing what other users could have changed, waiting for a lock and surviving
 * failed writes. A store has to exist before the settings object that wraps it. The keep-awake
 * hook and the captured standard error belong to the whole process, so each test that uses them
 * sets them up and puts them back itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>

#include "AsNobody.hpp"
#include "Model/Settings.hpp"
#include "TestSupport.hpp"

using namespace Tollbeam;
namespace fs = std::filesystem;

namespace {

// The nine settings in the order they are declared, with their keys and defaults.
struct Row {
    // The key as it stands in the stored JSON, which makes these rows a check on the file format
    // too: renaming a key would orphan values users already have.
    const char* key;
    std::variant<bool, std::string> fallback;
    // Getter and setter go through a variant so that Boolean settings and the one text setting fit
    // the same loops. A setter throws std::bad_variant_access if handed the wrong alternative.
    std::function<std::variant<bool, std::string>(const AppSettings&)> get;
    std::function<void(AppSettings&, std::variant<bool, std::string>)> set;
    // Whether assigning this setting has to run the re-evaluate hook. It is true for the two
    // keep-awake settings and false for the rest.
    bool reevaluates;
};

// The accessors are template arguments rather than function parameters, so the lambdas have
// nothing to capture and cannot outlive anything they refer to.
template <bool (AppSettings::*Get)() const, void (AppSettings::*Set)(bool)>
Row boolRow(const char* key, bool fallback, bool reevaluates = false) {
    return {key, fallback, [](const AppSettings& s) { return std::variant<bool, std::string>((s.*Get)()); },
            [](AppSettings& s, std::variant<bool, std::string> v) { (s.*Set)(std::get<bool>(v)); }, reevaluates};
}

// Built afresh on each call, so no test can alter the rows another one sees. A new setting needs a
// row here, and its change signal has to join the spies further down.
std::vector<Row> table() {
    return {
        boolRow<&AppSettings::showWorking, &AppSettings::setShowWorking>("notch.showWorking", true),
        boolRow<&AppSettings::showTypingPrices, &AppSettings::setShowTypingPrices>("notch.showTypingPrices", true),
        boolRow<&AppSettings::showFinished, &AppSettings::setShowFinished>("notch.showFinished", true),
        boolRow<&AppSettings::keepAwake, &AppSettings::setKeepAwake>("awake.whileWorking", false, true),
        boolRow<&AppSettings::awayMode, &AppSettings::setAwayMode>("away.on", false),
        boolRow<&AppSettings::awayOnFinish, &AppSettings::setAwayOnFinish>("away.onFinish", true),
        boolRow<&AppSettings::awayRepeat, &AppSettings::setAwayRepeat>("away.repeat", true),
        {"away.sound", std::string("Glass"),
         [](const AppSettings& s) { return std::variant<bool, std::string>(s.awaySound()); },
         [](AppSettings& s, std::variant<bool, std::string> v) { s.setAwaySound(std::get<std::string>(v)); }, false},
        boolRow<&AppSettings::keepAwakeLidClosed, &AppSettings::setKeepAwakeLidClosed>("awake.lidClosed", false, true),
    };
}

// Gives a valid value that differs from the one passed in, so a test can tell a stored value from
// a default: true becomes false, and "Glass" becomes "Submarine".
std::variant<bool, std::string> other(const std::variant<bool, std::string>& v) {
    if (auto* b = std::get_if<bool>(&v)) return !*b;
    return std::string("Submarine");
}

// Counts hook calls for as long as it lives. The hook is static and the lambda holds this object's
// address, so the destructor has to clear it; otherwise a later assignment would call into a dead
// counter.
struct HookCounter {
    int calls = 0;
    HookCounter() {
        AppSettings::setReevaluateHook([this] { ++calls; });
    }
    ~HookCounter() { AppSettings::setReevaluateHook({}); }
};

// Reads bytes without newline translation, so comparisons with the original contents are exact. A
// file that cannot be opened gives an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

TEST(AppSettings, AnEmptyStoreReadsTheDefaultsInOrderAndStaysEmpty) {
    MemoryDefaultsStore store;
    HookCounter hook;
    AppSettings s(store);
    for (const auto& row : table()) EXPECT_EQ(row.get(s), row.fallback) << row.key;
    // Defaults must not be saved merely by being read. A saved default would look like the user's
    // choice and would stick if the default changed later.
    EXPECT_EQ(store.writes(), 0);
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_EQ(hook.calls, 0) << "reading the settings does not re-evaluate keep-awake";
}

TEST(AppSettings, StoredValuesAreReadAndValuesOfAnotherTypeReadAsTheDefault) {
    // Two stores' worth of JSON are built side by side: one holds a non-default value of the right
    // type for each key, the other a value of the wrong type.
    nlohmann::json stored = nlohmann::json::object();
    nlohmann::json wrong = nlohmann::json::object();
    for (const auto& row : table()) {
        const auto v = other(row.fallback);
        if (auto* b = std::get_if<bool>(&v)) stored[row.key] = *b;
        else stored[row.key] = std::get<std::string>(v);
        // A text "true" is not a Boolean; a number is not a sound name.
        wrong[row.key] = std::holds_alternative<bool>(row.fallback) ? nlohmann::json("true") : nlohmann::json(5);
    }
    MemoryDefaultsStore good(stored);
    AppSettings fromGood(good);
    MemoryDefaultsStore bad(wrong);
    AppSettings fromBad(bad);
    for (const auto& row : table()) {
        // The good store uses non-default values because a default would pass even if the store
        // were never consulted.
        EXPECT_EQ(row.get(fromGood), other(row.fallback)) << row.key;
        EXPECT_EQ(row.get(fromBad), row.fallback) << row.key;
    }
    EXPECT_FALSE(fromBad.keepAwake()) << "\"true\" as text under awake.whileWorking is not true";
    EXPECT_EQ(bad.writes(), 0);
    EXPECT_EQ(bad.snapshot(), wrong) << "a wrong value is left as it is";
}

TEST(AppSettings, EveryAssignmentIsPublishedAndWrittenEvenWhenUnchanged) {
    for (const auto& row : table()) {
        // A new store for each row keeps the counts separate: writes, signals and keys all start
        // from zero.
        MemoryDefaultsStore store;
        HookCounter hook;
        AppSettings s(store);
        int published = 0;
        // Each property has its own change signal.
        QSignalSpy spies[] = {QSignalSpy(&s, &AppSettings::showWorkingChanged),
                              QSignalSpy(&s, &AppSettings::showTypingPricesChanged),
                              QSignalSpy(&s, &AppSettings::showFinishedChanged),
                              QSignalSpy(&s, &AppSettings::keepAwakeChanged),
                              QSignalSpy(&s, &AppSettings::awayModeChanged),
                              QSignalSpy(&s, &AppSettings::awayOnFinishChanged),
                              QSignalSpy(&s, &AppSettings::awayRepeatChanged),
                              QSignalSpy(&s, &AppSettings::awaySoundChanged),
                              QSignalSpy(&s, &AppSettings::keepAwakeLidClosedChanged)};

        const auto current = row.get(s);
        // Assigning the current value twice has to count twice. A setter that returned early on an
        // equal value would leave the counts at 0 instead of 2.
        row.set(s, current);  // the value it already has
        row.set(s, current);
        // The sum runs over all the signals, so one assignment that also announced another
        // property would push it past 2.
        for (auto& spy : spies) published += static_cast<int>(spy.count());
        EXPECT_EQ(published, 2) << row.key;
        EXPECT_EQ(store.writes(), 2) << row.key;
        EXPECT_EQ(hook.calls, row.reevaluates ? 2 : 0) << row.key;
        // The value equals the default, yet the key has to be in the store now: an explicit choice
        // is recorded even when it matches.
        const auto j = store.snapshot();
        ASSERT_TRUE(j.contains(row.key)) << row.key;
        if (std::holds_alternative<bool>(current)) {
            EXPECT_TRUE(j[row.key].is_boolean()) << row.key;
            // On, then off again: the key stays, holding false.
            row.set(s, true);
            row.set(s, false);
            EXPECT_EQ(store.snapshot()[row.key], false) << row.key;
        } else {
            EXPECT_EQ(j[row.key], "Glass");
            row.set(s, std::string("NotASystemSound"));
            EXPECT_EQ(store.snapshot()[row.key], "NotASystemSound") << "an unknown sound name is stored unchanged";
        }
        EXPECT_EQ(store.keys().size(), 1u) << row.key << ": an assignment writes only its own key";
    }
}

TEST(AppSettings, ABrokenDefaultsFileReadsAsAbsentAndIsNeverWrittenOver) {
    // The process id keeps test runs going on at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("tollbeam-defaults-" + std::to_string(::getpid()));
    struct Case {
        const char* name;
        std::optional<std::string> contents;  // nullopt: no file at all
        bool directory = false;               // a folder where the file should be
        // Damaged means the file as a whole cannot be used. The "wrong types" row is not damaged,
        // because it is a valid object whose odd values fall back one by one, so it can still be
        // written to.
        bool damaged = true;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false, false},
        {"unreadable (a folder)", std::nullopt, true},
        {"empty", std::string()},
        {"not JSON", std::string("{notch.showWorking: false")},
        {"not an object", std::string("[false, false]")},
        {"cut short", std::string(R"({"away.on": true, "dailyBudget": 1)")},
        {"wrong types", std::string(R"({"notch.showWorking": "false", "away.sound": ["Ping"], "awake.lidClosed": 1})"),
         false, false},
        {"binary", std::string("\xff\xfe\x00\x01", 4)},
        {"too large", "{\"pad\": \"" + std::string(5 << 20, 'x') + "\"}"},
    };
    for (const auto& c : cases) {
        // Clears what the previous case left, including a folder named defaults.json, which would
        // keep the next case from creating its file.
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "defaults.json";
        if (c.directory) fs::create_directories(file);
        if (c.contents) std::ofstream(file, std::ios::binary) << *c.contents;

        FileDefaultsStore store(file);
        AppSettings s(store);
        // Reading comes before any change and must not touch the disk, as the comparison with the
        // original contents shows.
        for (const auto& row : table()) EXPECT_EQ(row.get(s), row.fallback) << c.name << " " << row.key;
        EXPECT_EQ(store.damaged(), c.damaged) << c.name;
        if (c.contents) EXPECT_EQ(readAll(file), *c.contents) << c.name << ": left alone";
        else EXPECT_EQ(fs::exists(file), c.directory) << c.name << ": nothing created";

        // Capturing starts after the first reads, so what is counted below was printed by the
        // three changes.
        testing::internal::CaptureStderr();
        s.setAwayMode(true);
        s.setAwaySound("Ping");
        store.remove(DefaultsKeys::awayRepeat);
        const std::string said = testing::internal::GetCapturedStderr();
        // The changes hold for this run in any case.
        EXPECT_TRUE(s.awayMode()) << c.name;
        EXPECT_EQ(store.string(DefaultsKeys::awaySound), "Ping") << c.name;
        if (c.damaged) {
            if (c.contents) EXPECT_EQ(readAll(file), *c.contents) << c.name << ": never written over";
            else EXPECT_TRUE(fs::is_directory(file)) << c.name;
            // Three changes are refused by the disk but only one line is printed, so the store has
            // to remember that it has spoken.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.name << ": " << said;
            EXPECT_NE(said.find(file.string()), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(said, "") << c.name;
        auto j = nlohmann::json::parse(readAll(file), nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name;
        EXPECT_EQ(j["away.on"], true) << c.name;
        EXPECT_EQ(j["away.sound"], "Ping") << c.name;
        if (c.contents) EXPECT_EQ(j["notch.showWorking"], "false") << c.name << ": the other keys are kept as they were";
        // The file must end up readable and writable by its owner alone, whether it was created by
        // the store or was there before.
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // A fresh read of the written file sees the assignment.
        FileDefaultsStore again(file);
        EXPECT_TRUE(AppSettings(again).awayMode()) << c.name;
    }
    fs::remove_all(dir);
}

TEST(DefaultsStore, EachChangeIsMergedIntoTheFileAsItIsOnDiskNow) {
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    std::ofstream(file) << R"({"dailyBudget": 5, "away.on": false})";
    // Two stores on one path stand in for two running copies of the program.
    FileDefaultsStore first(file), second(file);
    // Both stores read before either one writes. Without these reads a store might load the file
    // later and already see the other's change.
    EXPECT_EQ(first.number(DefaultsKeys::dailyBudget), 5);
    EXPECT_EQ(second.number(DefaultsKeys::dailyBudget), 5);
    first.set(DefaultsKeys::awayMode, true);
    second.set(DefaultsKeys::weeklyBudget, 40.0);
    second.remove(DefaultsKeys::dailyBudget);
    // Reads stay as they were at the first read: another's change is seen at the next start.
    EXPECT_FALSE(second.boolean(DefaultsKeys::awayMode).value_or(true));
    // The second store still believes away.on is false, yet the file says true. That holds only if
    // a write carries the changed key and not the store's whole view; writing the view back would
    // undo the first store's change.
    const auto j = nlohmann::json::parse(readAll(file));
    EXPECT_EQ(j, (nlohmann::json{{"away.on", true}, {"weeklyBudget", 40.0}}));

    // Kept in memory: the file is not touched, the values are seen here.
    const std::string before = readAll(file);
    // From here on set and remove act on this store's values alone. Both are tried, since a
    // removed key has to look absent here while the file still holds it.
    second.keepChangesInMemory();
    second.set(DefaultsKeys::dailyBudget, 30.0);
    second.remove(DefaultsKeys::weeklyBudget);
    EXPECT_EQ(second.number(DefaultsKeys::dailyBudget), 30);
    EXPECT_FALSE(second.contains(DefaultsKeys::weeklyBudget));
    EXPECT_EQ(readAll(file), before);
}

// A settings file kept in a dotfiles folder and linked into place stays a link:
// each change lands in the file it points to.
TEST(DefaultsStore, ASettingsFileThatIsALinkIsWrittenThroughTheLink) {
    TestSupport::TempDir dir;
    const fs::path target = dir.path() / "dotfiles/tollbeam/defaults.json";
    TestSupport::writeFile(target, R"({"dailyBudget": 5})");
    // Starts out readable by group and others, so the check at the end proves that the write
    // narrows the permissions.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    // Two hops, the first relative: ~/.config/Tollbeam/defaults.json -> ../../dotfiles/current -> the file.
    fs::create_symlink("tollbeam/defaults.json", dir.path() / "dotfiles/current");
    const fs::path link = dir.path() / "config/Tollbeam/defaults.json";
    fs::create_directories(link.parent_path());
    fs::create_symlink("../../dotfiles/current", link);

    FileDefaultsStore store(link);
    EXPECT_EQ(store.number(DefaultsKeys::dailyBudget), 5);
    store.set(DefaultsKeys::awayMode, true);
    // A second store goes through the same link after the first has written. It would miss the
    // target if the first write had replaced either link with a plain file.
    FileDefaultsStore later(link);
    later.set(DefaultsKeys::weeklyBudget, 40.0);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dotfiles/current"));
    EXPECT_EQ(nlohmann::json::parse(readAll(target)),
              (nlohmann::json{{"dailyBudget", 5}, {"away.on", true}, {"weeklyBudget", 40.0}}));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "the settings stay the user's own, as a plain file's do";
    // Lists the whole tree by relative path, so a leftover would be found in either folder. The
    // lock file belongs beside the link, not beside the target.
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir.path()))
        left.insert(e.path().lexically_relative(dir.path()).string());
    EXPECT_EQ(left, (std::set<std::string>{"config", "config/Tollbeam", "config/Tollbeam/defaults.json",
                                           "config/Tollbeam/defaults.json.lock", "dotfiles", "dotfiles/current",
                                           "dotfiles/tollbeam", "dotfiles/tollbeam/defaults.json"}))
        << "no temporary file left beside either";
}

// The settings are taken, and written, only where no one but the user can have
// put them: in the user's own settings folder (one that others could write to
// is the user's alone from now on), as the user's own file that no one else may
// write to, through links followed one step at a time, each the user's (or
// root's), each folder on the way the user's or root's and closed to others
// unless sticky. Whatever another user planted, or could have, is not used: not
// read, nothing written or made through it; changes live for the run and
// standard error says so once.
TEST(DefaultsStore, OnlyTheUsersOwnSettingsAreTakenOrWrittenThrough) {
    struct Case {
        const char* what;
        // Spoils the layout: the settings link, its second hop, the file they lead to.
        std::function<void(const TestSupport::OtherUser&, const fs::path& link, const fs::path& hop,
                           const fs::path& target)>
            spoil;
        std::string said;  // after "Tollbeam: " and the home, "~" in what follows; empty: followed, nothing said
    };
    // The common ending of the refusal messages. It includes the newline, so the exact comparison
    // below also rules out a second line.
    const std::string inMemory = ", so it is not used: changed settings are kept only until Tollbeam quits.\n";
    using Other = TestSupport::OtherUser;
    const Case cases[] = {
        {"the user's own links in the user's own folders", [](const Other&, auto&, auto&, auto&) {}, ""},
        {"the settings folder left open to anyone (it is Tollbeam's: closed now)",
         [](const Other&, const fs::path& link, auto&, auto&) { fs::permissions(link.parent_path(), fs::perms::all); },
         ""},
        {"a folder on the way that is sticky", [](const Other&, auto&, const fs::path& hop, auto&) {
             fs::permissions(hop.parent_path(), fs::perms::all | fs::perms::sticky_bit);
         }, ""},
        {"the link is another user’s",
         [](const Other& o, const fs::path& link, auto&, auto&) { o.owns(link); },
         "/.config/Tollbeam/defaults.json is a link of another user’s" + inMemory},
        {"the second link is another user’s", [](const Other& o, auto&, const fs::path& hop, auto&) { o.owns(hop); },
         "/.config/Tollbeam/defaults.json leads through ~/hops/next, a link of another user’s" + inMemory},
        {"a folder on the way anyone may change", [](const Other&, auto&, const fs::path& hop, auto&) {
             fs::permissions(hop.parent_path(), fs::perms::all);
         }, "/.config/Tollbeam/defaults.json leads through ~/hops, which other users can change" + inMemory},
        {"a folder on the way its group may change", [](const Other&, auto&, auto&, const fs::path& target) {
             fs::permissions(target.parent_path(), fs::perms::group_write, fs::perm_options::add);
         }, "/.config/Tollbeam/defaults.json leads through ~/elsewhere, which other users can change" + inMemory},
        {"a folder on the way is another user’s", [](const Other& o, auto&, auto&, const fs::path& target) {
             o.owns(target.parent_path());
         }, "/.config/Tollbeam/defaults.json leads through ~/elsewhere, which other users can change" + inMemory},
        {"the settings are another user’s file", [](const Other& o, auto&, auto&, const fs::path& target) {
             o.owns(target);
         }, "/.config/Tollbeam/defaults.json belongs to another user" + inMemory},
        {"the settings file may be changed by anyone", [](const Other&, auto&, auto&, const fs::path& target) {
             fs::permissions(target, fs::perms::others_write, fs::perm_options::add);
         }, "/.config/Tollbeam/defaults.json can be changed by other users" + inMemory},
        {"the settings folder is another user’s link", [](const Other& o, const fs::path& link, auto&, auto&) {
             const fs::path folder = link.parent_path();
             // The real folder moves aside and a link takes its place. The link itself then
             // changes owner, while the folder it leads to stays the user's.
             fs::rename(folder, folder.parent_path() / "theirs");
             fs::create_symlink(folder.parent_path() / "theirs", folder);
             o.owns(folder);
         }, "~/.config/Tollbeam is a link of another user’s" + inMemory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::ScopedHome home;
        Other other;
        fs::create_directories(home / ".config");
        // Opened to everyone in every case, while the followed cases still expect the file to be
        // used. What decides is the state of the settings folder, the links and the folders they
        // pass through.
        fs::permissions(home / ".config", fs::perms::all);
        const std::string mine = R"({"mine": true})";
        const fs::path target = home / "elsewhere/file.json";
        TestSupport::writeFile(target, mine);
        const fs::path hop = home / "hops/next";
        fs::create_directories(hop.parent_path());
        // The layout is a chain of two links: the settings path leads to hops/next, which leads to
        // elsewhere/file.json. They sit in separate folders so that a case can spoil one step and
        // leave the others sound.
        fs::create_symlink(target, hop);
        const fs::path link = DefaultsStore::fileFor(DefaultsStore::standardDomain);
        fs::create_directories(link.parent_path());
        fs::create_symlink(hop, link);
        // The layout must be complete before it is spoiled, and spoiled before the store is made,
        // so that the store meets the finished state.
        c.spoil(other, link, hop, target);

        testing::internal::CaptureStderr();
        FileDefaultsStore store(link);
        // Read before the changes, so the answer comes from the file. A refused file gives no
        // value, which counts as false.
        const bool readMine = store.boolean("mine").value_or(false);
        store.set(DefaultsKeys::awayMode, true);
        // A second change shows that the message is printed once per run and not once per change.
        store.set(DefaultsKeys::dailyBudget, 30.0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(store.boolean(DefaultsKeys::awayMode).value_or(false)) << "the change holds for the run";
        EXPECT_TRUE(fs::is_symlink(hop));
        if (c.said.empty()) {
            EXPECT_EQ(said, "");
            EXPECT_TRUE(readMine);
            EXPECT_EQ(nlohmann::json::parse(readAll(target)),
                      (nlohmann::json{{"mine", true}, {"away.on", true}, {"dailyBudget", 30.0}}));
            // The settings folder ends up open to its owner alone, including in the case that had
            // opened it to everyone.
            EXPECT_EQ(fs::status(link.parent_path()).permissions(), fs::perms::owner_all);
            continue;
        }
        EXPECT_FALSE(readMine) << "what another user could have written is not taken";
        EXPECT_EQ(readAll(target), mine) << "nothing written through the link";
        // Text that begins with "~" follows the program's name directly. Any other text gets the
        // real home path in front, as those messages start with the full settings path.
        EXPECT_EQ(said, "Tollbeam: " + (c.said.starts_with("~") ? "" : home.path().string()) + c.said);
        // True just for the case that swaps the settings folder for a link. There even a lock file
        // would be a write through it.
        if (fs::is_symlink(link.parent_path())) {
            std::set<std::string> there;
            for (const auto& e : fs::directory_iterator(home / ".config/theirs")) there.insert(e.path().filename());
            EXPECT_EQ(there, std::set<std::string>{"defaults.json"}) << "no lock made in another user’s folder";
        }
    }
}

// Another process holding the settings lock never holds the caller (the UI
// thread): the change is seen at once, waits for the lock on the store's own
// thread, is said once when the wait gets long, and lands in the file as soon
// as the lock is let go.
TEST(DefaultsStore, AHeldLockNeverHoldsTheCaller) {
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    std::ofstream(file) << R"({"kept": true, "dailyBudget": 5})";
    // An open of its own: the lock conflicts with the store's as another process's would.
    const int holder = ::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    testing::internal::CaptureStderr();
    {
        // The second argument is how long a wait may last before it is reported. With zero the
        // message comes without delaying the test.
        FileDefaultsStore store(file, std::chrono::milliseconds(0));
        // The changes run on another thread so that a blocking store fails the test after five
        // seconds instead of hanging it.
        auto changes = std::async(std::launch::async, [&] {
            store.set(DefaultsKeys::awayMode, true);
            store.set(DefaultsKeys::dailyBudget, 30.0);
            store.remove("kept");
        });
        const bool quick = changes.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        EXPECT_TRUE(quick) << "the caller waited for the lock";
        // If the changes are still running, the checks are skipped and the lock is released below,
        // which lets the other thread finish.
        if (quick) {
            EXPECT_TRUE(store.boolean(DefaultsKeys::awayMode).value_or(false));
            EXPECT_FALSE(store.contains("kept"));
            // Flush gives up after its time limit and returns false while changes are pending. The
            // file still has its old bytes at that point.
            EXPECT_FALSE(store.flush(std::chrono::milliseconds(100))) << "still waiting for the lock";
            EXPECT_EQ(readAll(file), R"({"kept": true, "dailyBudget": 5})");
        }
        ::close(holder);
        // The lock went with the descriptor just closed. The changes have to be finished before
        // flushing, or flush could return with some not yet queued.
        changes.wait();
        EXPECT_TRUE(store.flush(std::chrono::seconds(5)));
        EXPECT_EQ(nlohmann::json::parse(readAll(file)), (nlohmann::json{{"away.on", true}, {"dailyBudget", 30.0}}))
            << "every change, in order";
        // Later changes go straight to the file again.
        store.set(DefaultsKeys::weeklyBudget, 40.0);
        // Read without a flush in between: once nothing is waiting, set has written the file by
        // the time it returns.
        EXPECT_EQ(nlohmann::json::parse(readAll(file)).value("weeklyBudget", 0.0), 40.0);
    }
    // Taken after the block has destroyed the store, so anything printed during its shutdown is
    // included.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Tollbeam: " + file.string() + " stays locked by another process (" + file.string() +
                        ".lock), so changed settings wait in memory until it is free.\n");
}

// A change that cannot be written while the file stays readable (here no file
// may grow, which holds for root too) lives on for the run; the file keeps its
// bytes and standard error says so once.
TEST(DefaultsStore, AChangeThatCannotBeWrittenIsKeptForTheRunAndSaidOnce) {
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    const std::string healthy = R"({"dailyBudget": 5})";
    std::ofstream(file) << healthy;
    // The pipe brings the child's standard error back to the parent for comparison.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The size limit cannot be confined to one file and would hit everything the test run writes,
    // so it is set in a child process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::signal(SIGXFSZ, SIG_IGN);
        // With a limit of zero, any write that would extend a file fails. SIGXFSZ is ignored first
        // because its default action would kill the child; ignored, the write returns the "File
        // too large" error instead.
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) ::_exit(2);
        FileDefaultsStore store(file);
        AppSettings settings(store);
        settings.setAwayMode(true);
        store.set(DefaultsKeys::dailyBudget, 30.0);
        // Both changes have to read back in the child, one through the settings object and one
        // through the store. The result travels in the exit code: 0 for kept, 1 for lost, 2 if the
        // limit could not be set.
        const bool kept = settings.awayMode() && store.number(DefaultsKeys::dailyBudget) == 30;
        std::fflush(stderr);
        ::_exit(kept ? 0 : 1);
    }
    ::close(fds[1]);
    std::string said;
    char buf[512];
    // Reads until end of file, which comes only because the parent has closed its own write end.
    // Draining the pipe before waitpid also keeps a talkative child from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the changes are seen for the run";
    EXPECT_EQ(said, "Tollbeam: " + file.string() +
                        " could not be written (File too large), so changed settings are kept only until Tollbeam quits.\n");
    EXPECT_EQ(readAll(file), healthy);
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.insert(e.path().filename().string());
    // An empty lock file is allowed, since creating one does not extend it. A temporary file must
    // have been removed after its write failed.
    EXPECT_EQ(left, (std::set<std::string>{"defaults.json", "defaults.json.lock"})) << "no half-written file";
}

// Two processes, each assigning keys of its own many times over: every key of
// both is in the file at the end.
TEST(DefaultsStore, TwoProcessesWritingDifferentKeysKeepBoth) {
    // This body plays both roles. Started with the writer variable set, the process writes its 60
    // keys and returns; without it, the process is the parent that launches the writers and checks
    // the file.
    if (const char* prefix = std::getenv("TOLLBEAM_DEFAULTS_WRITER")) {
        FileDefaultsStore store(std::getenv("TOLLBEAM_DEFAULTS_FILE"));
        for (int i = 0; i < 60; ++i) store.set(std::string(prefix) + std::to_string(i), std::int64_t{i});
        return;
    }
    TestSupport::TempDir dir;
    const fs::path file = dir.path() / "defaults.json";
    std::ofstream(file) << R"({"kept": true})";
    std::vector<std::unique_ptr<QProcess>> writers;
    for (const char* prefix : {"a.", "b."}) {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOLLBEAM_DEFAULTS_WRITER", prefix);
        env.insert("TOLLBEAM_DEFAULTS_FILE", QString::fromStdString(file.string()));
        p->setProcessEnvironment(env);
        // Runs this same test binary again, limited to this test, so the writer needs no program
        // of its own. Renaming the test means changing the filter too.
        p->start(QCoreApplication::applicationFilePath(),
                 {"--gtest_filter=DefaultsStore.TwoProcessesWritingDifferentKeysKeepBoth"});
        writers.push_back(std::move(p));
    }
    // Both writers are already running by now. Waiting inside the loop that starts them would run
    // them one after the other and leave no overlap to test.
    for (auto& p : writers) {
        ASSERT_TRUE(p->waitForFinished(60'000));
        EXPECT_EQ(p->exitCode(), 0) << p->readAll().toStdString();
    }
    const auto j = nlohmann::json::parse(readAll(file), nullptr, false);
    ASSERT_TRUE(j.is_object());
    // Two writers with 60 keys each plus the one that was there: 121. One lost update would make
    // it smaller.
    EXPECT_EQ(j.size(), 121u);
    // A missing key reads as -1, which no writer stores, so it cannot pass for a real value.
    for (const char* prefix : {"a.", "b."})
        for (int i = 0; i < 60; ++i) EXPECT_EQ(j.value(std::string(prefix) + std::to_string(i), -1), i) << prefix << i;
    EXPECT_EQ(j["kept"], true);
}

TEST(DefaultsKeys, BudgetAlertFlags) {
    // The threshold always shows a decimal, so a whole 1 gives "1.0" just as 1.0 does. These keys
    // are stored, and another spelling would not find a flag saved earlier.
    const std::tuple<const char*, double, long long, const char*> cases[] = {
        {"day", 1.0, 1767225600, "budget.day.1.0.1767225600"},
        {"day", 0.8, 1767225600, "budget.day.0.8.1767225600"},
        {"week", 0.8, 202605, "budget.week.0.8.202605"},
        {"week", 1, 202652, "budget.week.1.0.202652"},
    };
    for (const auto& [period, threshold, number, key] : cases)
        EXPECT_EQ(DefaultsKeys::budgetFlag(period, threshold, number), key);
}
