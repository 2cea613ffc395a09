// Installing and removing our hooks on an arbitrary settings file. Either the
// operation fails with an error and leaves the file byte for byte as it was,
// or it writes a JSON object that keeps everything it did not own: other
// top-level keys, other events, other hooks and the other members of groups.
// Install writes nothing where it would have to replace an entry of the user's.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.hpp"
#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeHooks.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
namespace Installer = RozuVadi::ClaudeHookInstaller;
using Json = nlohmann::ordered_json;

namespace {

// Key order plays no part in what a settings file means.
bool same(const Json& a, const Json& b) { return nlohmann::json(a) == nlohmann::json(b); }

bool isArrayOfObjects(const Json& v) {
    if (!v.is_array()) return false;
    for (const Json& e : v)
        if (!e.is_object()) return false;
    return true;
}

// A "hooks" that is not an object, or one of our events holding something other
// than a list of groups: the user's to mend, so install must leave the file.
bool holdsUnusableHooks(const Json& settings) {
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end()) return false;
    if (!hooks->is_object()) return true;
    for (std::string_view event : Installer::kEvents) {
        const auto groups = hooks->find(std::string(event));
        if (groups != hooks->end() && !isArrayOfObjects(*groups)) return true;
    }
    return false;
}

std::size_t depthOf(const Json& v) {
    std::size_t deepest = 0;
    if (v.is_structured())
        for (const Json& e : v) deepest = std::max(deepest, depthOf(e));
    return v.is_structured() ? deepest + 1 : 0;
}

// The groups of one event after our hooks are taken out, as the file must
// read afterwards: a group whose hooks our removal emptied goes, every other
// group stays, with only our hooks gone from it. `removedGroup` tells whether
// any group went.
Json expectedGroups(const Json& groups, bool& removedGroup) {
    removedGroup = false;
    Json kept = Json::array();
    for (const Json& group : groups) {
        auto hooks = group.find("hooks");
        if (hooks == group.end() || !isArrayOfObjects(*hooks)) {
            kept.push_back(group);
            continue;
        }
        Json remaining = Json::array();
        bool removed = false;
        for (const Json& hook : *hooks) {
            if (Installer::isOwnHook(hook)) removed = true;
            else remaining.push_back(hook);
        }
        if (!removed) {
            kept.push_back(group);
        } else if (remaining.empty()) {
            removedGroup = true;
        } else {
            Json g = group;
            g["hooks"] = std::move(remaining);
            kept.push_back(std::move(g));
        }
    }
    return kept;
}

// The "hooks" member the file must hold after our hooks are removed (and,
// with `ours`, after our groups are appended); nothing when it must be absent.
std::optional<Json> expectedHooks(const Json& original, const Json* ours) {
    const auto it = original.find("hooks");
    const bool hasObject = it != original.end() && it->is_object();
    if (!hasObject && !ours) {
        if (it == original.end()) return std::nullopt;
        return *it;  // not an object: not ours to change
    }
    Json hooks = Json::object();
    bool emptied = false;
    if (hasObject) {
        for (auto e = it->begin(); e != it->end(); ++e) {
            if (!isArrayOfObjects(e.value())) {
                hooks[e.key()] = e.value();
                continue;
            }
            bool removedGroup = false;
            Json kept = expectedGroups(e.value(), removedGroup);
            if (removedGroup && kept.empty()) emptied = true;
            else hooks[e.key()] = std::move(kept);
        }
    }
    if (ours) {
        for (std::string_view event : Installer::kEvents) {
            const std::string name(event);
            Json& groups = hooks[name];
            if (!isArrayOfObjects(groups)) groups = Json::array();
            groups.push_back((*ours)[name]);
        }
        return hooks;
    }
    if (emptied && hooks.empty()) return std::nullopt;
    return hooks;
}

void checkWritten(const std::string& what, const Json& original, const std::string& written, const Json* ours) {
    const Json doc = Json::parse(written, nullptr, false);
    check(!doc.is_discarded() && doc.is_object(), what + " writes a JSON object");
    if (doc.is_discarded() || !doc.is_object()) return;

    // Every top-level member but "hooks" is kept as it was, and none is added.
    for (auto it = original.begin(); it != original.end(); ++it) {
        if (it.key() == "hooks") continue;
        auto now = doc.find(it.key());
        check(now != doc.end() && same(*now, it.value()), what + " keeps the member \"" + it.key() + "\"");
    }
    for (auto it = doc.begin(); it != doc.end(); ++it)
        check(it.key() == "hooks" || original.contains(it.key()), what + " adds only \"hooks\"");

    const std::optional<Json> hooks = expectedHooks(original, ours);
    const auto actual = doc.find("hooks");
    if (!hooks) {
        check(actual == doc.end(), what + " drops a \"hooks\" it emptied");
        return;
    }
    check(actual != doc.end() && same(*actual, *hooks), what + " keeps every hook and group it does not own");
}

// Whether any hook under any event is one of ours: such a file is not the
// user's own as it was, and is not what the backup keeps.
bool holdsOwnHook(const Json& settings) {
    const auto hooks = settings.find("hooks");
    if (hooks == settings.end() || !hooks->is_object()) return false;
    for (const Json& groups : *hooks) {
        if (!isArrayOfObjects(groups)) continue;
        for (const Json& group : groups) {
            const auto list = group.find("hooks");
            if (list == group.end() || !isArrayOfObjects(*list)) continue;
            for (const Json& hook : *list)
                if (Installer::isOwnHook(hook)) return true;
        }
    }
    return false;
}

void reset(const fs::path& folder, std::string_view bytes) {
    std::error_code ec;
    fs::remove(folder / std::string(Installer::kBackupName), ec);
    fs::remove(Installer::keptURL(), ec);
    writeFile(folder / "settings.json", bytes);
}

}  // namespace

int hookInstaller(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);
    static const fs::path folder = scratch() / "claude-config";
    ScopedEnv config("CLAUDE_CONFIG_DIR", folder.string());
    // Install notes what it filled under Tollbeam's own folder: a scratch one.
    RozuVadi::AppPaths::setHomeForTesting(scratch() / "home");
    const fs::path settings = folder / "settings.json";
    const fs::path backup = folder / std::string(Installer::kBackupName);

    // Two helper paths: a plain one and one that must be quoted for the shell.
    const fs::path helper = size % 2 == 0 ? fs::path("/opt/Tollbeam/bin/tollbeam")
                                          : fs::path("/home/dev/My Apps/It's here/tollbeam");
    const Json ours = Installer::entries(helper);

    const Json original = Json::parse(bytes, nullptr, false);
    const bool readable = !original.is_discarded() && original.is_object();
    // Far deeper than any settings file: the installer may refuse it.
    const bool mustSucceed = readable && depthOf(original) < 200;

    // Install.
    reset(folder, bytes);
    const Installer::Result installed = Installer::install(helper);
    const std::optional<std::string> afterInstall = readFile(settings);
    const bool unusable = readable && holdsUnusableHooks(original);
    if (!installed.ok()) {
        check(!mustSucceed || unusable, "install of a readable settings object succeeds");
        if (mustSucceed && unusable)
            check(installed.error->find("\"hooks\"") != std::string::npos, "a refused install names the entry");
        check(afterInstall == std::string(bytes), "a failed install leaves the file as it was");
    } else {
        check(readable, "install succeeds only on a JSON object");
        check(!unusable, "install never replaces an entry that is not a list of hook groups");
        check(afterInstall.has_value(), "install leaves a settings file");
        if (readable && afterInstall) {
            checkWritten("install", original, *afterInstall, &ours);
            const std::optional<std::string> kept = readFile(backup);
            check(kept == std::string(bytes) || (!kept && holdsOwnHook(original)),
                  "the backup holds the file as it was, unless hooks of ours were in it");
            check(Installer::isInstalled(), "installed after install");
            check(Installer::installedCommand() == Installer::commandFor(helper), "our command is the installed one");
            check(!Installer::needsUpdate(helper), "no update needed right after install");
            // Installing again changes nothing (events may move to the end).
            const Installer::Result again = Installer::install(helper);
            const std::optional<std::string> afterAgain = readFile(settings);
            check(again.ok() && afterAgain, "a second install succeeds");
            if (afterAgain)
                check(same(Json::parse(*afterAgain, nullptr, false), Json::parse(*afterInstall, nullptr, false)),
                      "a second install writes the same settings");
            check(readFile(backup) == kept, "the backup is made once");
            // Removing them again gives back a file without hooks of ours as it was.
            const Installer::Result back = Installer::uninstall();
            const std::optional<std::string> afterBack = readFile(settings);
            check(back.ok() && afterBack, "uninstall after install succeeds");
            if (afterBack && !holdsOwnHook(original))
                check(same(Json::parse(*afterBack, nullptr, false), original),
                      "install and uninstall leave the user's file as it was");
        }
    }

    // Uninstall.
    reset(folder, bytes);
    const Installer::Result removed = Installer::uninstall();
    const std::optional<std::string> afterUninstall = readFile(settings);
    if (!removed.ok()) {
        check(!mustSucceed, "uninstall of a readable settings object succeeds");
        check(afterUninstall == std::string(bytes), "a failed uninstall leaves the file as it was");
    } else {
        check(readable, "uninstall succeeds only on a JSON object");
        if (readable && afterUninstall) {
            checkWritten("uninstall", original, *afterUninstall, nullptr);
            check(!Installer::isInstalled(), "nothing installed after uninstall");
        }
    }

    // The read-only queries on the raw file never fail.
    reset(folder, bytes);
    (void)Installer::isInstalled();
    (void)Installer::installedCommand();
    (void)Installer::needsUpdate(helper);
    if (readable) (void)Installer::strip(original);
    return 0;
}

}  // namespace RozuVadiFuzz
