/*
 * Checks the installer that adds the tool's hook groups to Claude Code's settings.json and takes
 * them out again. The plain tests mostly feed values to the functions that settle paths, quoting
 * and ownership; the fixture tests run install and uninstall on real files under a temporary home
 * and read the result back from disk. The pieces depend on each other: install writes the groups
 * entries builds, and isOwnHook has to know their command again, quoted or not, or a later update
 * or removal would miss them. Much of the checking is about what must stay: the user's keys and
 * their order, file modes, links and the first backup.
 */
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/ClaudeHooks.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
namespace Installer = RozuVadi::ClaudeHookInstaller;
using Installer::Settings;
using TestSupport::fixture;
using TestSupport::readFile;
using TestSupport::writeFile;

namespace {

// The error_code overload turns a folder that cannot be opened into an empty set instead of an
// exception. Comparing whole sets of names is how the tests notice a stray backup or temporary
// file.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
    return names;
}

// Follows symbolic links, since it uses stat and not lstat. The mask drops the file type bits, so
// a regular file with st_mode 0100640 gives 0640. If stat fails, the expectation is recorded and
// the zeroed struct yields 0.
mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// A null args leaves the key out altogether, which is a different input from an empty list; the
// recognition table needs both.
Settings hook(std::string command, Settings args) {
    Settings h = {{"type", "command"}, {"command", std::move(command)}};
    if (!args.is_null()) h["args"] = std::move(args);
    return h;
}

class ClaudeHookInstallerTest : public ::testing::Test {
protected:
    // Declared first because the paths below are built from it and members are initialised in
    // declaration order. googletest makes a new fixture object for each test, so no test sees
    // another's home.
    TestSupport::ScopedHome home;
    fs::path folder = home / ".claude";
    fs::path settings = folder / "settings.json";
    fs::path backup = folder / "settings.json.tollbeam-backup";
    // No test puts a file here: install is expected to judge a helper by the text of its path, not
    // by whether it exists.
    fs::path helper = "/opt/Tollbeam/bin/tollbeam";

    void putFixture(const std::string& name) { writeFile(settings, readFile(fixture("settings/" + name))); }
    // Parses the file anew on each call and hands back a copy, so an assertion sees what is on
    // disk at that moment and an edit to the result has no effect until it is written back.
    Settings doc() const { return Settings::parse(readFile(settings)); }
    // The groups of one event in the file.
    Settings groups(const std::string& event) const { return doc()["hooks"][event]; }
    // One bare group, as entries builds it for the fixture's helper. In settings.json it sits
    // inside the event's list, so groups("Stop") is compared with an array holding ours("Stop"),
    // or one element of it with ours itself.
    Settings ours(const std::string& event) const { return Installer::entries(helper)[event]; }
};

}  // namespace

// The variable may hold several folders separated by commas, and the first piece that is not empty
// wins: ",/cfg/two," splits into "", "/cfg/two" and "", giving /cfg/two/settings.json. With no
// such piece the default folder under the home is used.
TEST(ClaudeHookInstallerPaths, SettingsFileFollowsClaudeConfigDir) {
    TestSupport::ScopedHome home;
    const fs::path fallback = home / ".claude" / "settings.json";
    struct Case {
        std::optional<std::string> value;
        fs::path expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, fallback},
        {"", fallback},
        {",", fallback},
        {",,", fallback},
        {"/cfg/one,/cfg/two", "/cfg/one/settings.json"},
        {",/cfg/two,", "/cfg/two/settings.json"},
        {" /cfg/spaced ,/x", " /cfg/spaced /settings.json"},  // no trimming
        {"~/cfg", "~/cfg/settings.json"},                    // no tilde expansion
    };
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case gets its own value. nullopt stands for an
        // unset variable, a separate input from the empty string though both lead to the fallback.
        TestSupport::ScopedEnv env("CLAUDE_CONFIG_DIR", c.value);
        EXPECT_EQ(Installer::settingsURL(), c.expected) << (c.value ? "\"" + *c.value + "\"" : "unset");
        EXPECT_EQ(Installer::backupURL(), c.expected.parent_path() / "settings.json.tollbeam-backup");
    }
}

TEST(ClaudeHookInstallerPaths, DefaultHelperIsTheToolBesideThisExecutable) {
    // Both sides are normalised so that a link or a ".." in either spelling does not count as a
    // difference. weakly_canonical also accepts a path whose last parts do not exist.
    EXPECT_EQ(fs::weakly_canonical(Installer::helperPath()), fs::weakly_canonical(TOLLBEAM_HELPER));
}

// Compares the dumped text, so the order of events and keys is fixed along with the values.
// PermissionRequest and UserPromptSubmit carry a timeout and the other three are async. A change
// to this form makes needsUpdate report existing installs as out of date, because it compares a
// file's groups with these.
TEST(ClaudeHookInstallerEntries, FiveGroupsExactly) {
    const char* expected = R"({
  "PermissionRequest": {
    "matcher": "*",
    "hooks": [
      {
        "type": "command",
        "command": "/opt/Tollbeam/bin/tollbeam",
        "args": [
          "hook"
        ],
        "timeout": 600
      }
    ]
  },
  "Stop": {
    "hooks": [
      {
        "type": "command",
        "command": "/opt/Tollbeam/bin/tollbeam",
        "args": [
          "hook"
        ],
        "async": true
      }
    ]
  },
  "UserPromptSubmit": {
    "hooks": [
      {
        "type": "command",
        "command": "/opt/Tollbeam/bin/tollbeam",
        "args": [
          "hook"
        ],
        "timeout": 5
      }
    ]
  },
  "PostToolUse": {
    "matcher": "*",
    "hooks": [
      {
        "type": "command",
        "command": "/opt/Tollbeam/bin/tollbeam",
        "args": [
          "hook"
        ],
        "async": true
      }
    ]
  },
  "PermissionDenied": {
    "matcher": "*",
    "hooks": [
      {
        "type": "command",
        "command": "/opt/Tollbeam/bin/tollbeam",
        "args": [
          "hook"
        ],
        "async": true
      }
    ]
  }
})";
    Settings e = Installer::entries("/opt/Tollbeam/bin/tollbeam");
    EXPECT_EQ(e.dump(2), expected);
    EXPECT_TRUE(e["PermissionRequest"]["hooks"][0]["timeout"].is_number_integer());
    EXPECT_TRUE(e["Stop"]["hooks"][0]["async"].is_boolean());
}

// A path of plain characters stays bare; anything else goes into single quotes, inside which a
// shell expands nothing. A single quote cannot stand inside such quotes, so it closes them, adds
// an escaped quote and opens them again: it's becomes 'it'\''s'. The ö case shows that a letter
// outside ASCII is enough to bring on the quotes.
TEST(ClaudeHookInstallerCommand, QuotesOnlyWhenTheShellWouldMisreadThePath) {
    struct Case {
        fs::path helper;
        std::string command;
    };
    const std::vector<Case> cases = {
        {"/opt/Tollbeam/bin/tollbeam", "/opt/Tollbeam/bin/tollbeam"},
        {"/home/a.b/x_y-z+1@2/tollbeam", "/home/a.b/x_y-z+1@2/tollbeam"},
        {"/home/me/My Apps/tollbeam", "'/home/me/My Apps/tollbeam'"},
        {"/home/me/it's/tollbeam", "'/home/me/it'\\''s/tollbeam'"},
        {"/tmp/$(touch x);`id`|&<>/tollbeam", "'/tmp/$(touch x);`id`|&<>/tollbeam'"},
        {"/tmp/\"q\"\\n*?~/tollbeam", "'/tmp/\"q\"\\n*?~/tollbeam'"},
        {"/opt/Tölbeam/tollbeam", "'/opt/Tölbeam/tollbeam'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Installer::commandFor(c.helper), c.command) << c.helper;
        // Whatever the quoting, the entry stays recognisable as ours.
        EXPECT_TRUE(Installer::isOwnHook(hook(c.command, {"hook"}))) << c.command;
    }
}

// Puts the quoting before a real shell. The folder name holds a space, semicolons, a single quote,
// $( ) and backticks, and each embedded command would leave a file behind if the quoting let it
// through.
TEST(ClaudeHookInstallerCommand, ShellRunsTheQuotedToolWithJustTheHookArgument) {
    TestSupport::TempDir dir;
    const fs::path odd = dir / "a b;touch pwned;'$(touch pwned2)`touch pwned3`";
    const fs::path tool = odd / "tollbeam";
    const fs::path out = dir / "args.txt";
    // The script prints every argument followed by a bar, so "hook|" means exactly one argument
    // arrived; a split path or an extra word would show up as further pieces, such as "hook|x|".
    writeFile(tool, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + "'\n");
    // Adds the execute permission, without which the shell could not start the script by its path.
    fs::permissions(tool, fs::perms::owner_all);
    // Claude Code hands the command text to a shell; popen does the same.
    std::string line = Installer::commandFor(tool) + " hook";
    FILE* p = ::popen(line.c_str(), "r");
    ASSERT_NE(p, nullptr);
    // pclose waits for the shell, so args.txt is complete before it is read. It returns a wait
    // status, and 0 means a normal exit with code 0.
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(readFile(out), "hook|");
    // The shell inherits this process's working directory, so that is where a touch that got
    // through would leave its file.
    for (const char* name : {"pwned", "pwned2", "pwned3"}) EXPECT_FALSE(fs::exists(fs::current_path() / name));
    EXPECT_FALSE(fs::exists(odd / "pwned"));
}

// Ownership rests on two things: the command, once unquoted, is a path with a folder whose last
// part is the tool's present or former name, and args is exactly ["hook"]. Both kinds of mistake
// matter, because strip removes what is recognised here: too loose a rule would delete a user's
// hook, too strict a one would leave an old entry behind.
TEST(ClaudeHookInstallerCommand, RecognisesOwnHooks) {
    struct Case {
        const char* what;
        Settings hook;
        bool own;
    };
    // Braces around a single string make the JSON list ["hook"], not the string, and {1} below
    // likewise makes [1]. The "args as text" case passes a plain string to cover the other form.
    // In "argument inside command" the last part of the path is "tollbeam hook", which is not the
    // tool's name.
    const Settings hookArgs = {"hook"};
    const std::vector<Case> cases = {
        {"plain path", hook("/opt/Tollbeam/bin/tollbeam", hookArgs), true},
        {"former product", hook("/Applications/Tallowcap.app/Contents/Helpers/tallowcap", hookArgs), true},
        {"unquoted path with a space", hook("/Applications/My Apps/tollbeam", hookArgs), true},
        {"single-quoted", hook("'/My Apps/tollbeam'", hookArgs), true},
        {"quoted former product", hook("'/My Apps/tallowcap'", hookArgs), true},
        {"quoted with escaped quote", hook("'/it'\\''s/tollbeam'", hookArgs), true},
        {"type and timeout play no part", {{"type", "http"}, {"command", "/x/tollbeam"}, {"args", {"hook"}}, {"timeout", 1}}, true},
        {"other arguments", hook("/x/tollbeam", {"statusline"}), false},
        {"hook plus more", hook("/x/tollbeam", {"hook", "-v"}), false},
        {"no args", hook("/x/tollbeam", nullptr), false},
        {"args as text", hook("/x/tollbeam", "hook"), false},
        {"args empty", hook("/x/tollbeam", Settings::array()), false},
        {"args not text", hook("/x/tollbeam", {1}), false},
        {"other tool", hook("/x/tollbeam2", hookArgs), false},
        {"no folder", hook("tollbeam", hookArgs), false},
        {"argument inside command", hook("/x/tollbeam hook", hookArgs), false},
        {"quoted then more shell", hook("'/x/tollbeam' ; rm -rf ~", hookArgs), false},
        {"unterminated quote", hook("/x/tollbeam'", hookArgs), false},
        {"expansion around quotes", hook("$(evil)'/x/tollbeam'", hookArgs), false},
        {"command not text", {{"command", 7}, {"args", {"hook"}}}, false},
        {"not an object", Settings::array({"/x/tollbeam", "hook"}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Installer::isOwnHook(c.hook), c.own) << c.what;
}

// A missing file is an ordinary state and not an error: the queries answer that nothing is
// installed, install starts from an empty object, and uninstall succeeds.
TEST_F(ClaudeHookInstallerTest, NoSettingsFile) {
    EXPECT_FALSE(Installer::isInstalled());
    EXPECT_EQ(Installer::installedCommand(), std::nullopt);
    EXPECT_TRUE(Installer::needsUpdate(helper));

    // The folder is created with its missing parents; nothing to back up.
    const fs::path nested = home / "cfg" / "deep";
    // Set after the first queries, which look in the default folder, and in force to the end of
    // the test, so the later queries and the uninstall all act on the nested folder.
    TestSupport::ScopedEnv env("CLAUDE_CONFIG_DIR", nested.string());
    Installer::Result r = Installer::install(helper);
    // The message is evaluated only when the assertion fails, which is when there is an error to
    // dereference.
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(r.settingsFile, nested / "settings.json");
    Settings onlyOurs = {{"hooks", Settings::object()}};
    const Settings all = Installer::entries(helper);
    // Wraps each group in a list of one and keeps the order of entries, which matters because the
    // expected document is compared as text.
    for (auto it = all.begin(); it != all.end(); ++it) onlyOurs["hooks"][it.key()] = Settings::array({it.value()});
    EXPECT_EQ(readFile(nested / "settings.json"), onlyOurs.dump(2) + "\n");
    EXPECT_EQ(namesIn(nested), std::set<std::string>{"settings.json"});
    EXPECT_TRUE(Installer::isInstalled());
    EXPECT_EQ(Installer::installedCommand(), helper.string());
    EXPECT_FALSE(Installer::needsUpdate(helper));

    // With the file gone, uninstall still writes one, holding an empty object.
    fs::remove(nested / "settings.json");
    r = Installer::uninstall();
    ASSERT_TRUE(r.ok()) << *r.error;
    EXPECT_EQ(readFile(nested / "settings.json"), "{}\n");
}

// The user's own hooks (also on our events), other keys, an already empty
// group and a lookalike hook survive an install and an uninstall byte for byte.
TEST_F(ClaudeHookInstallerTest, InstallAndUninstallLeaveTheUsersSettingsAsTheyWere) {
    putFixture("user-hooks.json");
    const std::string original = readFile(settings);
    // Without this the byte comparison at the end could fail for layout alone, since install and
    // uninstall write the document out again with two-space indentation and a final newline.
    ASSERT_EQ(Settings::parse(original).dump(2) + "\n", original) << "fixture must be in the written layout";
    EXPECT_FALSE(Installer::isInstalled());

    ASSERT_TRUE(Installer::install(helper).ok());
    EXPECT_EQ(readFile(backup), original);
    Settings after = doc();
    // Our group follows the user's groups on every event; other keys keep their place.
    EXPECT_EQ(after["hooks"]["PermissionRequest"].size(), 2u);
    EXPECT_EQ(after["hooks"]["PermissionRequest"][0]["matcher"], "Edit|Write");
    EXPECT_EQ(after["hooks"]["PermissionRequest"][1], ours("PermissionRequest"));
    // The lookalike: a hook with other arguments, which has to stay where it is while our group is
    // added after it.
    EXPECT_EQ(after["hooks"]["PostToolUse"][0]["hooks"][0]["args"], Settings({"statusline"}));
    EXPECT_EQ(after["hooks"]["PostToolUse"][1], ours("PostToolUse"));
    EXPECT_EQ(after["hooks"]["PermissionDenied"], Settings::array({ours("PermissionDenied")}));
    // Collected in file order, so the comparison also fails if a key moved, for instance if
    // "hooks" were taken out and put back at the end.
    std::vector<std::string> keys;
    for (auto it = after.begin(); it != after.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "model", "permissions", "env", "hooks", "statusLine",
                                              "feedbackSurveyState", "spinnerTipsEnabled", "outputStyle"}));
    EXPECT_NE(readFile(settings).find("\"~/.claude/statusline.sh\""), std::string::npos) << "slashes unescaped";
    EXPECT_TRUE(Installer::isInstalled());
    EXPECT_FALSE(Installer::needsUpdate(helper));

    // A second install (a moved application) replaces ours and keeps the first backup.
    const fs::path moved = "/srv/New Place/tollbeam";
    ASSERT_TRUE(Installer::install(moved).ok());
    // By now settings.json already holds our groups, so a fresh copy would replace the user's
    // original with a file the installer had changed.
    EXPECT_EQ(readFile(backup), original);
    for (std::string_view event : Installer::kEvents) {
        Settings g = groups(std::string(event));
        // Counts over all groups of the event. isOwnHook accepts the old path as well as the new
        // one, so a total of 1 shows both that the old hook went and that the new one was added
        // once.
        int own = 0;
        for (const auto& group : g)
            for (const auto& h : group["hooks"]) own += Installer::isOwnHook(h);
        EXPECT_EQ(own, 1) << event;
        EXPECT_EQ(g.back(), Installer::entries(moved)[std::string(event)]) << event;
    }
    // The value is the command text as stored, shell quotes included, and not the bare path; the
    // space in the folder name brought the quotes on.
    EXPECT_EQ(Installer::installedCommand(), "'/srv/New Place/tollbeam'");
    // The answer depends on the helper asked about: the same file is out of date for the old path
    // and current for the new one.
    EXPECT_TRUE(Installer::needsUpdate(helper));
    EXPECT_FALSE(Installer::needsUpdate(moved));

    ASSERT_TRUE(Installer::uninstall().ok());
    EXPECT_EQ(readFile(settings), original);
    EXPECT_FALSE(Installer::isInstalled());
    EXPECT_EQ(readFile(backup), original);
}

// After an install, an update for a moved helper and a removal, the user's file
// is as it was key for key: an empty entry of theirs stays empty, one they never
// had goes again. The backup holds their file as it was before Tollbeam first
// wrote, and there is none when there was no file; nothing else is left beside it.
TEST_F(ClaudeHookInstallerTest, AnInstallAndARemovalGiveTheUsersFileBackKeyForKey) {
    struct Case {
        const char* what;
        std::optional<std::string> file;  // none: no settings file
    };
    // strip alone could not pass these. If the user had "Stop": [], install makes it a list with
    // our group, and removing that group empties the list; strip would then drop "Stop", as it
    // does for an event the user never had. Telling the two apart takes a record from install
    // time, kept in the file at keptURL.
    const std::vector<Case> cases = {
        {"no file", std::nullopt},
        {"an empty object", "{}"},
        {"an empty hooks object", R"({"model": "opus", "hooks": {}, "z": 1})"},
        {"empty lists under our events and another",
         R"({"hooks": {"Stop": [], "Notification": [], "PermissionDenied": []}, "z": 1})"},
        {"an empty list beside a group of theirs",
         R"({"hooks": {"PermissionRequest": [], "Stop": [{"hooks": [{"type": "command", "command": "say done"}]}]}})"},
    };
    const fs::path moved = "/srv/moved/tollbeam";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // The record is a file of its own, so it is removed along with the folder to keep one
        // case's memory out of the next.
        fs::remove(Installer::keptURL());
        if (c.file) writeFile(settings, *c.file);
        ASSERT_TRUE(Installer::install(helper).ok());
        for (std::string_view event : Installer::kEvents)
            EXPECT_EQ(groups(std::string(event)).back(), ours(std::string(event))) << event;
        // The update has to carry the record along. At this point "Stop" holds our group and is no
        // longer empty, so judging by the file as it is now would lose the fact that the user's
        // list was empty.
        ASSERT_TRUE(Installer::install(moved).ok());
        EXPECT_FALSE(Installer::needsUpdate(moved));
        ASSERT_TRUE(Installer::uninstall().ok());

        // Compared as parsed documents because the layout may have changed; the backup below is
        // compared byte for byte because it is a plain copy. A file that did not exist at first
        // ends up as an empty object and is not deleted.
        EXPECT_EQ(doc(), Settings::parse(c.file.value_or("{}"))) << readFile(settings);  // order counts too
        if (c.file) {
            EXPECT_EQ(readFile(backup), *c.file);
            EXPECT_EQ(namesIn(folder), (std::set<std::string>{"settings.json", "settings.json.tollbeam-backup"}));
        } else {
            EXPECT_EQ(namesIn(folder), std::set<std::string>{"settings.json"}) << "no backup of Tollbeam's own file";
        }
        EXPECT_FALSE(fs::exists(Installer::keptURL())) << "nothing left to remember";
    }

    // A file Tollbeam made and the user wrote into since is not backed up as theirs either.
    fs::remove_all(folder);
    ASSERT_TRUE(Installer::install(helper).ok());
    Settings edited = doc();
    edited["model"] = "opus";
    writeFile(settings, edited.dump(2));
    ASSERT_TRUE(Installer::uninstall().ok());
    EXPECT_EQ(doc(), Settings::parse(R"({"model": "opus"})"));
    EXPECT_FALSE(fs::exists(backup));
}

// The old name counts as installed but needs an update, since its command differs from the one
// entries would write now.
TEST_F(ClaudeHookInstallerTest, FormerProductsEntriesAreRecognisedAndReplaced) {
    putFixture("former-product.json");
    const Settings original = doc();
    EXPECT_TRUE(Installer::isInstalled());
    EXPECT_EQ(Installer::installedCommand(), "/Applications/Tallowcap.app/Contents/Helpers/tallowcap");
    EXPECT_TRUE(Installer::needsUpdate(helper));

    ASSERT_TRUE(Installer::install(helper).ok());
    EXPECT_EQ(Installer::installedCommand(), helper.string());
    EXPECT_FALSE(Installer::needsUpdate(helper));
    // Searches the raw text, so the old name is caught anywhere in the file and not just in the
    // places the installer looks.
    EXPECT_EQ(readFile(settings).find("tallowcap"), std::string::npos);
    // The user's hook that shared a group with the old entry keeps that group.
    Settings stop = groups("Stop");
    // Our new entry goes into a group of its own at the end and not back into the shared one,
    // which is why there are two groups.
    ASSERT_EQ(stop.size(), 2u);
    EXPECT_EQ(stop[0], Settings::parse(R"({"hooks": [{"type": "command", "command": "say done"}]})"));
    EXPECT_EQ(stop[1], ours("Stop"));
    // Every other key is as it was.
    Settings after = doc();
    for (auto it = original.begin(); it != original.end(); ++it)
        if (it.key() != "hooks") {
            EXPECT_EQ(after[it.key()], it.value()) << it.key();
        }
    // The loop finds keys that were lost or changed; the count finds keys that were added.
    EXPECT_EQ(after.size(), original.size());
}

// Shows that the two queries ask different things. isInstalled looks for an own hook under
// PermissionRequest, so it stays true with another event missing and turns false when that group
// goes, whatever the other events hold. needsUpdate wants each event's group to match entries by
// content: key order and 600 against 600.0 make no difference, but an extra member or a second own
// group does.
TEST_F(ClaudeHookInstallerTest, NeedsUpdateUnlessExactlyOurCurrentGroups) {
    putFixture("user-hooks.json");
    ASSERT_TRUE(Installer::install(helper).ok());
    const Settings installed = doc();
    const Settings own = {{"type", "command"}, {"command", helper.string()}, {"args", {"hook"}}, {"async", true}};
    // Our group's position among the event's groups.
    auto oursIn = [](Settings& groups) -> Settings& { return groups.back(); };

    struct Case {
        const char* what;
        std::function<void(Settings&)> change;
        bool needsUpdate;
        bool installed;
    };
    const std::vector<Case> cases = {
        {"as installed", [](Settings&) {}, false, true},
        {"keys in another order",
         [&](Settings& s) {
             oursIn(s["hooks"]["PermissionRequest"]) = Settings::parse(
                 R"({"hooks": [{"timeout": 600, "args": ["hook"], "command": ")" + helper.string() +
                 R"(", "type": "command"}], "matcher": "*"})");
         },
         false, true},
        {"timeout as a float of the same value",
         [&](Settings& s) { oursIn(s["hooks"]["PermissionRequest"])["hooks"][0]["timeout"] = 600.0; }, false, true},
        {"user changed the permission timeout",
         [&](Settings& s) { oursIn(s["hooks"]["PermissionRequest"])["hooks"][0]["timeout"] = 120; }, true, true},
        {"extra member in our group", [&](Settings& s) { oursIn(s["hooks"]["Stop"])["note"] = "x"; }, true, true},
        {"user hook added to our group",
         [&](Settings& s) { oursIn(s["hooks"]["UserPromptSubmit"])["hooks"].push_back(hook("/u/mine", nullptr)); },
         true, true},
        {"second own group", [&](Settings& s) { s["hooks"]["Stop"].push_back(Settings{{"hooks", {own}}}); }, true, true},
        {"older command", [&](Settings& s) { oursIn(s["hooks"]["PostToolUse"])["hooks"][0]["command"] = "/old/tollbeam"; },
         true, true},
        {"one event missing", [&](Settings& s) { s["hooks"].erase("PermissionDenied"); }, true, true},
        {"own hooks only outside PermissionRequest",
         [&](Settings& s) { s["hooks"]["PermissionRequest"].erase(s["hooks"]["PermissionRequest"].size() - 1); }, true,
         false},
        {"hooks not an object", [&](Settings& s) { s["hooks"] = "off"; }, true, false},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so the changes do not add up.
        Settings s = installed;
        c.change(s);
        writeFile(settings, s.dump(2));
        EXPECT_EQ(Installer::needsUpdate(helper), c.needsUpdate) << c.what;
        EXPECT_EQ(Installer::isInstalled(), c.installed) << c.what;
    }
}

// Removal works upwards: a group goes when losing our hook left its list empty, an event when it
// lost its last group, and "hooks" when it lost its last event. Whatever was already empty stays,
// as with "Notification" here.
TEST(ClaudeHookInstallerStrip, RemovesOnlyWhatItsRemovalEmptied) {
    const std::string own = R"({"type": "command", "command": "/a/tollbeam", "args": ["hook"], "async": true})";
    const std::string mine = R"({"type": "command", "command": "/u/mine"})";
    const std::string lookalike = R"({"command": "/a/tollbeam", "args": ["statusline"]})";
    const Settings input = Settings::parse(R"({
      "other": 1,
      "hooks": {
        "PermissionRequest": [
          {"matcher": "Bash", "note": "mine", "hooks": [)" + mine + "," + own + R"(]},
          {"matcher": "*", "hooks": [)" + own + R"(]}
        ],
        "Stop": [{"hooks": [)" + own + R"(]}],
        "Notification": [],
        "PreToolUse": [{"hooks": []}, {"matcher": "x"}, {"hooks": "odd"}, {"hooks": [)" + own + R"(, 3]}],
        "PostToolUse": "not groups",
        "UserPromptSubmit": [{"hooks": [)" + own + R"(]}, 5],
        "SessionStart": [{"hooks": [)" + lookalike + R"(]}]
      },
      "last": true
    })");
    // PreToolUse and UserPromptSubmit hold an own hook and still come out unchanged. Their lists
    // also contain things that are not hook groups, such as the 5, and strip leaves such a list
    // whole.
    Settings expected = input;
    // The first group loses our hook and keeps the user's, with its matcher and note; the second
    // held nothing but our hook, so it goes.
    expected["hooks"]["PermissionRequest"] =
        Settings::parse(R"([{"matcher": "Bash", "note": "mine", "hooks": [)" + mine + "]}]");
    expected["hooks"].erase("Stop");
    const Settings out = Installer::strip(input);
    EXPECT_EQ(out, expected) << out.dump(2);  // order-sensitive: nothing moved

    // "hooks" goes only when the removal emptied it.
    EXPECT_EQ(Installer::strip(Settings::parse(R"({"hooks": {"Stop": [{"hooks": [)" + own + R"(]}]}, "x": true})")),
              Settings::parse(R"({"x": true})"));
    // An empty "hooks" was not emptied by strip, so it stays, and a document that is not an object
    // passes through as it is.
    for (const char* unchanged : {R"({"hooks": {}})", R"({"hooks": []})", R"({"a": 1})", "[1, 2]", "null"})
        EXPECT_EQ(Installer::strip(Settings::parse(unchanged)), Settings::parse(unchanged)) << unchanged;
}

// What the user wrote where Claude Code expects hook groups is theirs: install
// refuses to write over it, naming the entry, and uninstall leaves it be.
TEST_F(ClaudeHookInstallerTest, EntriesThatAreNotHookGroupsAreNeverWrittenOver) {
    const Settings userGroup = Settings::parse(
        R"({"matcher": "Edit", "hooks": [{"type": "command", "command": "/usr/local/bin/fmt-on-save"}]})");
    struct Case {
        const char* what;
        std::vector<std::string> path;  // where the odd value goes
        Settings value;
        const char* named;  // the entry the error names
    };
    const std::vector<Case> cases = {
        {"a string", {"hooks", "Stop"}, "bogus", R"("hooks" → "Stop" is not a list of hook groups)"},
        {"an object", {"hooks", "Stop"},
         Settings::parse(R"({"hooks": [{"type": "command", "command": "/usr/local/bin/notify-done"}]})"),
         R"("hooks" → "Stop" is not a list of hook groups)"},
        {"a number", {"hooks", "UserPromptSubmit"}, 5, R"("hooks" → "UserPromptSubmit" is not a list of hook groups)"},
        {"a string beside a valid group", {"hooks", "PostToolUse"}, Settings::array({userGroup, "TODO"}),
         R"("hooks" → "PostToolUse" is not a list of hook groups)"},
        {"hooks that are not an object", {"hooks"}, Settings::array({userGroup}), R"("hooks" is not an object)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        // Installing first puts our groups on every event, so that after the odd value overwrites
        // one place, uninstall usually still has hooks to remove elsewhere.
        ASSERT_TRUE(Installer::install(helper).ok());
        Settings edited = doc();
        edited["theirs"] = true;
        // Walks down to the place to overwrite: for {"hooks", "Stop"} the pointer goes from the
        // document to "hooks" to "Stop", and the assignment writes into edited itself. "theirs" is
        // added beforehand because a new key could move the members the pointer refers to.
        Settings* at = &edited;
        for (const std::string& key : c.path) at = &(*at)[key];
        *at = c.value;
        // Four spaces where the installer writes two, so even a rewrite with equal content would
        // show in the byte comparison.
        writeFile(settings, edited.dump(4));
        const std::string before = readFile(settings);

        // A different helper path, so an install that went ahead would have something to change.
        const Installer::Result r = Installer::install("/elsewhere/tollbeam");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.settingsFile, settings);
        EXPECT_NE(r.error->find(std::string("~/.claude/settings.json: ") + c.named), std::string::npos) << *r.error;
        EXPECT_NE(r.error->find("so no hooks were installed"), std::string::npos) << *r.error;
        EXPECT_EQ(readFile(settings), before);

        ASSERT_TRUE(Installer::uninstall().ok());
        Settings after = doc();
        // The const pointer selects the operator[] that does not insert a missing key, so the walk
        // cannot create the value it is checking for. It relies on each key being present.
        const Settings* kept = &after;
        for (const std::string& key : c.path) kept = &(*kept)[key];
        EXPECT_EQ(*kept, c.value) << after.dump(2);
        EXPECT_EQ(after["theirs"], true);
        EXPECT_FALSE(Installer::isInstalled());
        EXPECT_EQ(Installer::strip(after), after) << "no hook of ours is left anywhere";
    }
}

// Two odd entries are named together; one the installer does not add to is not its concern.
TEST_F(ClaudeHookInstallerTest, InstallNamesEveryOddEventItWouldAddTo) {
    // A null counts as an odd value too, not as an absent event. "PreToolUse" is odd as well but
    // goes unnamed, because entries has no group for it.
    writeFile(settings, R"({"hooks": {"Stop": "x", "PreToolUse": "left alone", "PermissionDenied": null}})");
    const std::string before = readFile(settings);
    const Installer::Result r = Installer::install(helper);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(*r.error, R"(~/.claude/settings.json: "hooks" → "Stop" and "hooks" → "PermissionDenied" are not lists )"
                        "of hook groups, so no hooks were installed. Fix or remove those entries and try again.");
    EXPECT_EQ(readFile(settings), before);

    // An empty list is a valid place for our group, and the odd "PreToolUse" neither blocks the
    // install nor makes needsUpdate true.
    writeFile(settings, R"({"hooks": {"PreToolUse": "left alone", "Stop": []}})");
    ASSERT_TRUE(Installer::install(helper).ok());
    EXPECT_EQ(groups("PreToolUse"), "left alone");
    EXPECT_EQ(groups("Stop"), Settings::array({ours("Stop")}));
    EXPECT_FALSE(Installer::needsUpdate(helper));
}

// Outside the home folder the file is named in full.
TEST_F(ClaudeHookInstallerTest, TheErrorNamesTheFileAsTheUserKnowsIt) {
    // The folder's name continues the home's own, so shortening by comparing leading characters
    // would show "~-other/cfg/settings.json". The match has to end at a path separator.
    const fs::path elsewhere = fs::path(home.path().string() + "-other") / "cfg";
    struct Case {
        fs::path folder;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {home / "cfg/claude", "~/cfg/claude/settings.json"},
        {elsewhere, (elsewhere / "settings.json").string()},  // a sibling that only starts like the home
    };
    for (const Case& c : cases) {
        TestSupport::ScopedEnv env("CLAUDE_CONFIG_DIR", c.folder.string());
        writeFile(c.folder / "settings.json", R"({"hooks": "off"})");
        const Installer::Result r = Installer::install(helper);
        ASSERT_FALSE(r.ok());
        // rfind with position 0 can match only at the start, so this checks that the message
        // begins with the shown path.
        EXPECT_EQ(r.error->rfind(c.shown + ": \"hooks\"", 0), 0u) << *r.error;
        // The second folder lies beside the temporary home and not inside it, so it is removed
        // here by its parent.
        fs::remove_all(c.folder.parent_path());
    }
}

// The paths are in turn relative, wrongly named, empty, and ended by a slash, which leaves the
// file name empty. The missing settings folder shows that the helper is checked before anything is
// created.
TEST_F(ClaudeHookInstallerTest, RejectsAHelperItCouldNotRecogniseLater) {
    for (const fs::path& bad : {fs::path("bin/tollbeam"), fs::path("/opt/x/helper"), fs::path(""),
                               fs::path("/opt/tollbeam/")}) {
        Installer::Result r = Installer::install(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_NE(r.error->find("tollbeam"), std::string::npos);
        EXPECT_FALSE(fs::exists(folder)) << bad;
    }
}

// A file that is there but is not a readable JSON object is never replaced.
TEST(ClaudeHookInstallerErrors, BrokenSettingsFileFailsAndWritesNothing) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
    };
    // The inner lambda captures content by value because it outlives the call that made it.
    auto text = [](std::string content) { return [content](const fs::path& p) { writeFile(p, content); }; };
    const std::vector<Case> cases = {
        {"not JSON", text(R"({"hooks": )")},
        {"empty file", text("")},
        {"JSON with a comment", text("// mine\n{}")},
        {"array", text("[]")},
        {"text", text(R"("settings")")},
        {"null", text("null")},
        {"nested too deeply", text("{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}")},
        {"folder in place of the file",
         [](const fs::path& p) {
             fs::create_directories(p);
             writeFile(p / "inside", "x");
         }},
        {"named pipe",
         [](const fs::path& p) {
             // A plain open for reading blocks on a pipe that has no writer, so an installer that
             // opened the path that way would hang here instead of reporting an error.
             fs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestSupport::ScopedHome home;
        const fs::path file = Installer::settingsURL();
        c.make(file);
        const auto before = namesIn(file.parent_path());
        // The folder and the pipe are not read, as reading the pipe would block; for those two
        // cases the names in the parent folder are what is compared.
        const std::string content = fs::is_regular_file(file) ? readFile(file) : "";

        EXPECT_FALSE(Installer::isInstalled());
        EXPECT_EQ(Installer::installedCommand(), std::nullopt);
        // The queries have no way to report a broken file: they answer as if there were no hooks,
        // and the reason comes from install or uninstall.
        EXPECT_TRUE(Installer::needsUpdate("/opt/Tollbeam/bin/tollbeam"));
        // Both calls run, install first, before the loop body starts, so the checks after the loop
        // cover their combined effect.
        for (Installer::Result r : {Installer::install("/opt/Tollbeam/bin/tollbeam"), Installer::uninstall()}) {
            ASSERT_FALSE(r.ok());
            // These errors give the full path, unlike the "~" form in the messages about odd hook
            // entries.
            EXPECT_NE(r.error->find(file.string()), std::string::npos) << *r.error;
        }
        EXPECT_EQ(namesIn(file.parent_path()), before);  // no backup, no temporary file
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(readFile(file), content);
        }
    }
}

// The file is read as it stands: keys keep their order at every level, and a
// repeated key keeps its first place with its last value.
TEST_F(ClaudeHookInstallerTest, KeysKeepTheirOrderAndARepeatedKeyItsLastValue) {
    // "z" stays first and takes the value 4. "y" starts as a list that itself contains a repeated
    // key, and the later "last" replaces the whole list in its place. The second "Stop" wins over
    // the empty one, and "m" survives although its value is null.
    writeFile(settings, R"({"z": 1, "a": {"y": [1, {"q": 1, "p": 2, "q": 3}], "x": 2, "y": "last"}, "z": 4,
                           "hooks": {"Stop": [], "Stop": [{"hooks": [{"command": "/u/mine"}]}]}, "m": null})");
    ASSERT_TRUE(Installer::install(helper).ok());
    ASSERT_TRUE(Installer::uninstall().ok());
    EXPECT_EQ(readFile(settings), R"({
  "z": 4,
  "a": {
    "y": "last",
    "x": 2
  },
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "/u/mine"
          }
        ]
      }
    ]
  },
  "m": null
}
)");
}

// Settings beyond the size cap are refused whole, as a file that is not an
// object is: the queries see no hooks and nothing is written.
TEST_F(ClaudeHookInstallerTest, SettingsLargerThanTheCapAreRefused) {
    ASSERT_TRUE(Installer::install(helper).ok());
    fs::remove(backup);
    const std::string content = readFile(settings);
    // The cap is shared by the whole process. The setter returns the value it replaces, and the
    // destructor puts that back, even when a failed ASSERT leaves the test early.
    struct Cap {
        explicit Cap(std::uint64_t bytes) : earlier(Installer::setMaxSettingsBytes(bytes)) {}
        ~Cap() { Installer::setMaxSettingsBytes(earlier); }
        std::uint64_t earlier;
    };
    {
        // The limit is inclusive: a file of exactly that many bytes is still read. The inner scope
        // restores the former cap before the next one is set.
        const Cap cap(content.size());
        EXPECT_TRUE(Installer::isInstalled());
        EXPECT_FALSE(Installer::needsUpdate(helper));
    }
    const Cap cap(content.size() - 1);
    EXPECT_FALSE(Installer::isInstalled());
    EXPECT_TRUE(Installer::needsUpdate(helper));
    for (Installer::Result r : {Installer::install(helper), Installer::uninstall()}) {
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error->find(" is larger than " + std::to_string(content.size() - 1) +
                                " bytes, so Tollbeam left it unchanged."),
                  std::string::npos)
            << *r.error;
    }
    EXPECT_EQ(readFile(settings), content);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"settings.json"}));
    // 16 shifted by 20 bits is 16,777,216 bytes. This is the constant, which the setter above does
    // not alter.
    EXPECT_EQ(Installer::kMaxSettingsBytes, 16u << 20);
}

TEST_F(ClaudeHookInstallerTest, UnreadableOrUnwritableFileFails) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    putFixture("user-hooks.json");
    const std::string original = readFile(settings);

    fs::permissions(settings, fs::perms::none);
    Installer::Result r = Installer::install(helper);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->find("could not be read"), std::string::npos) << *r.error;
    // Readable again, so that the failure in the next half comes from writing and not from
    // reading.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);

    // Without write permission on the folder its files can still be opened, but no new one can be
    // created beside them, neither a backup nor a temporary file.
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    r = Installer::install(helper);
    // EXPECT and not ASSERT, so that a failure still reaches the line that gives the folder its
    // permissions back.
    EXPECT_FALSE(r.ok());
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(readFile(settings), original);
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"settings.json"});
}

TEST_F(ClaudeHookInstallerTest, WritesThroughASymbolicLinkAndKeepsTheMode) {
    const fs::path real = home / "dotfiles" / "claude-settings.json";
    writeFile(real, readFile(fixture("settings/user-hooks.json")));
    const std::string original = readFile(real);
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(folder);
    // A relative target is resolved from the folder of the link, so ".." leads from .claude to the
    // home and the installer has to resolve it the same way.
    fs::create_symlink("../dotfiles/claude-settings.json", settings);

    ASSERT_TRUE(Installer::install(helper).ok());
    // Moving a new file over the link would turn it into a plain file and leave the one in
    // dotfiles out of date.
    ASSERT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(fs::read_symlink(settings), "../dotfiles/claude-settings.json");
    EXPECT_TRUE(Installer::isInstalled());
    EXPECT_EQ(modeOf(real), 0600u);
    // The backup belongs beside the link, so nothing but the settings file itself may be in the
    // target's folder.
    EXPECT_EQ(namesIn(real.parent_path()), std::set<std::string>{"claude-settings.json"});
    // The backup is a plain copy beside the link, as private as the original.
    EXPECT_FALSE(fs::is_symlink(backup));
    EXPECT_EQ(readFile(backup), original);
    EXPECT_EQ(modeOf(backup), 0600u);

    ASSERT_TRUE(Installer::uninstall().ok());
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(readFile(real), original);
}

TEST_F(ClaudeHookInstallerTest, KeepsTheModeOfAPlainFile) {
    putFixture("user-hooks.json");
    // Read and write for the owner plus read for the group is 0640, which differs from both 0600
    // and the common default of 0644, so a mode that was not carried over would show.
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(Installer::install(helper).ok());
    EXPECT_EQ(modeOf(settings), 0640u);
    EXPECT_EQ(modeOf(backup), 0640u);
    EXPECT_EQ(namesIn(folder), (std::set<std::string>{"settings.json", "settings.json.tollbeam-backup"}));
}

// A link whose target does not exist yet counts as no settings file: install creates the target
// and keeps the link.
TEST_F(ClaudeHookInstallerTest, DanglingLinkIsWrittenAtItsTarget) {
    fs::create_directories(folder);
    fs::create_directories(home / "dot");
    fs::create_symlink(home / "dot" / "settings.json", settings);
    ASSERT_TRUE(Installer::install(helper).ok());
    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_TRUE(fs::is_regular_file(home / "dot" / "settings.json"));
    EXPECT_FALSE(fs::exists(backup));  // nothing was there to keep

    // A target whose folder is missing cannot be written; the link stays as it was.
    fs::remove(settings);
    fs::create_symlink(home / "gone" / "settings.json", settings);
    Installer::Result r = Installer::install(helper);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error->find("could not be written"), std::string::npos) << *r.error;
    EXPECT_EQ(fs::read_symlink(settings), home / "gone" / "settings.json");
    // Missing folders are created for the settings folder itself, as NoSettingsFile shows, but not
    // for the target of a link.
    EXPECT_FALSE(fs::exists(home / "gone"));
    // The listing includes a link even when its target is missing, so the one name expected here
    // is the link itself.
    EXPECT_EQ(namesIn(folder), std::set<std::string>{"settings.json"});
}
