#include "RozuVadi/ClaudeHooks.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/AtomicFile.hpp"
#include "RozuVadi/JSONL.hpp"

namespace RozuVadi::ClaudeHookInstaller {

namespace fs = std::filesystem;

namespace {

// Claude Code's settings are a few levels deep; anything far deeper is not a
// settings file, and refusing it keeps the recursive walks below bounded.
constexpr int kMaxDepth = 256;

std::string quoted(const fs::path& p) {
    // Built step by step: GCC 12 misreads `"literal" + string` in optimised builds (-Wrestrict).
    std::string out(1, '"');
    out += p.native();
    out += '"';
    return out;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

bool namesTollbeam(std::string_view path) { return endsWith(path, "/tollbeam"); }
bool namesHelperTool(std::string_view path) { return namesTollbeam(path) || endsWith(path, "/tallowcap"); }

// The word a shell makes of `text` when it is one word built from plain
// characters, single-quoted stretches and backslash escapes (the forms that
// commandFor writes); nothing when the shell would see more, or expand anything.
std::optional<std::string> singleShellWord(std::string_view text) {
    std::string word;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '\\') {
            if (i + 1 >= text.size() || text[i + 1] == '\n') return std::nullopt;
            word.push_back(text[++i]);
        } else if (std::strchr(" \t\n|&;<>()$`\"*?[]{}~#!", c)) {
            return std::nullopt;
        } else {
            word.push_back(c);
        }
    }
    return word;
}

// Whether a hook's command names a tool that `names` accepts, as it is written
// or as the one word a shell makes of it.
bool commandNames(std::string_view command, bool (*names)(std::string_view)) {
    if (names(command)) return true;
    const std::optional<std::string> word = singleShellWord(command);
    return word && names(*word);
}

bool isArrayOfObjects(const Settings& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
        if (!e.is_object()) return false;
    return true;
}

const Settings* member(const Settings& obj, std::string_view key) { return jsonMember(obj, key); }

// The group's "hooks" when it is an array of objects.
const Settings* groupHooks(const Settings& group) {
    const Settings* hooks = member(group, "hooks");
    return hooks && isArrayOfObjects(*hooks) ? hooks : nullptr;
}

bool holdsOwnHook(const Settings& group) {
    const Settings* hooks = groupHooks(group);
    if (!hooks) return false;
    for (const auto& h : *hooks)
        if (isOwnHook(h)) return true;
    return false;
}

// Deep equality in which the order of an object's keys plays no part (the
// ordered document's own == compares keys in order).
bool sameValue(const Settings& a, const Settings& b) {
    if (a.is_object() != b.is_object() || a.is_array() != b.is_array()) return false;
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !sameValue(it.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!sameValue(a[i], b[i])) return false;
        return true;
    }
    return a == b;  // numbers compare by value across integer and floating forms
}

std::string sizeText(std::uint64_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

struct Loaded {
    Settings settings = Settings::object();
    std::optional<std::string> error;
};

// Builds the document while the parser reads, keeping each object's keys in
// their order. A repeated key keeps its first place and its last value (as
// the library's own reader does), found through an index per object so that
// an object with many keys is read in linear time.
class SettingsBuilder {
public:
    Settings root;
    bool tooDeep = false;

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(Settings::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(Settings::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(Settings::number_float_t v, const std::string&) { return put(v) != nullptr; }
    bool string(std::string& v) { return put(std::move(v)) != nullptr; }
    bool binary(Settings::binary_t& v) { return put(Settings::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return open(Settings::object()); }
    bool start_array(std::size_t) { return open(Settings::array()); }
    bool key(std::string& k) {
        key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const Settings::exception&) { return false; }

private:
    using Members = std::vector<std::pair<const std::string, Settings>>;
    struct Open {
        Settings* value;
        std::unordered_map<std::string, std::size_t> index;  // objects: key -> place
    };
    std::vector<Open> open_;
    std::string key_;

    // Places a value in the innermost open container (or as the root) and
    // returns where it lives; it stays there while its own content is read,
    // since nothing is added to its container meanwhile.
    Settings* put(Settings&& v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Open& top = open_.back();
        if (top.value->is_array()) {
            auto& items = top.value->get_ref<Settings::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        auto& members = static_cast<Members&>(top.value->get_ref<Settings::object_t&>());
        auto [it, fresh] = top.index.try_emplace(key_, members.size());
        if (fresh) {
            members.emplace_back(std::move(key_), std::move(v));
            return &members.back().second;
        }
        members[it->second].second = std::move(v);
        return &members[it->second].second;
    }
    bool open(Settings&& container) {
        if (static_cast<int>(open_.size()) >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        Settings* at = put(std::move(container));
        open_.push_back({at, {}});
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

// Whether `text` is JSON, read into `builder` (which says whether it nests too deep).
bool parseInto(const std::string& text, SettingsBuilder& builder) {
    try {
        return Settings::sax_parse(text, &builder);
    } catch (const Settings::exception&) {
        return false;
    }
}

// Reads the settings file. A missing file is an empty object; anything else
// that is not a readable JSON object of at most maxSettingsBytes is an error
// naming what is wrong.
Loaded load(const fs::path& file) {
    std::string text;
    JSONL::ReadResult read = JSONL::readFile(file, text, maxSettingsBytes());
    int err = errno;
    if (read == JSONL::ReadResult::missing) return {};
    const std::string leftAlone = ", so Tollbeam left it unchanged.";
    if (read == JSONL::ReadResult::failed) {
        std::error_code ec;
        fs::file_status st = fs::status(file, ec);
        if (!ec && fs::is_directory(st))
            return {Settings::object(), "Claude Code's settings file " + quoted(file) + " is a folder, not a file" + leftAlone};
        if (!ec && fs::exists(st) && !fs::is_regular_file(st))
            return {Settings::object(), "Claude Code's settings file " + quoted(file) + " is not a regular file" + leftAlone};
        if (!ec && fs::is_regular_file(st) && fs::file_size(file, ec) > maxSettingsBytes() && !ec)
            return {Settings::object(), "Claude Code's settings file " + quoted(file) + " is larger than " +
                                            sizeText(maxSettingsBytes()) + leftAlone};
        return {Settings::object(),
                "Claude Code's settings file " + quoted(file) + " could not be read (" + errnoText(err) + ")" + leftAlone};
    }
    SettingsBuilder builder;
    const bool parsed = parseInto(text, builder);
    if (builder.tooDeep)
        return {Settings::object(), "Claude Code's settings file " + quoted(file) + " is nested too deeply" + leftAlone};
    if (!parsed)
        return {Settings::object(), "Claude Code's settings file " + quoted(file) + " is not valid JSON" + leftAlone};
    if (!builder.root.is_object())
        return {Settings::object(), "Claude Code's settings file " + quoted(file) + " does not hold a JSON object" + leftAlone};
    return {std::move(builder.root), std::nullopt};
}

// For the read-only queries a broken file simply holds no hooks.
Settings loadOrEmpty() { return load(settingsURL()).settings; }

std::optional<mode_t> modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 07777;
}

Settings hookObject(const std::string& command, std::string_view event) {
    Settings hook = Settings::object();
    hook["type"] = "command";
    hook["command"] = command;
    hook["args"] = Settings::array({"hook"});
    if (event == "PermissionRequest") hook["timeout"] = 600;
    else if (event == "UserPromptSubmit") hook["timeout"] = 5;
    else hook["async"] = true;
    return hook;
}

Settings groupFor(const std::string& command, std::string_view event) {
    Settings group = Settings::object();
    if (event == "PermissionRequest" || event == "PostToolUse" || event == "PermissionDenied") group["matcher"] = "*";
    group["hooks"] = Settings::array({hookObject(command, event)});
    return group;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> settingsCap{kMaxSettingsBytes};
}  // namespace

std::uint64_t maxSettingsBytes() { return settingsCap.load(std::memory_order_relaxed); }

std::uint64_t setMaxSettingsBytes(std::uint64_t bytes) {
    return settingsCap.exchange(bytes == 0 ? kMaxSettingsBytes : bytes, std::memory_order_relaxed);
}

fs::path settingsURL() {
    if (const char* value = std::getenv("CLAUDE_CONFIG_DIR")) {
        std::string_view rest(value);
        while (!rest.empty()) {
            std::size_t comma = rest.find(',');
            std::string_view piece = rest.substr(0, comma);
            if (!piece.empty()) return fs::path(std::string(piece)) / "settings.json";
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return AppPaths::home() / ".claude" / "settings.json";
}

fs::path backupURL() { return settingsURL().parent_path() / std::string(kBackupName); }

fs::path helperPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return {};
    return exe.parent_path() / "tollbeam";
}

std::string commandFor(const fs::path& helper) {
    const std::string& path = helper.native();
    bool plain = !path.empty();
    for (unsigned char c : path) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::strchr("_@%+=:,./-", static_cast<char>(c)) != nullptr;
        if (!safe || c == '\0') {
            plain = false;
            break;
        }
    }
    if (plain) return path;
    std::string out = "'";
    for (char c : path) {
        if (c == '\'') out += "'\\''";
        else out.push_back(c);
    }
    out += "'";
    return out;
}

bool isOwnHook(const Settings& hook) {
    const Settings* command = member(hook, "command");
    const Settings* args = member(hook, "args");
    if (!command || !command->is_string() || !args || !args->is_array()) return false;
    if (args->size() != 1 || !(*args)[0].is_string() || (*args)[0].get_ref<const std::string&>() != "hook") return false;
    return commandNames(command->get_ref<const std::string&>(), namesHelperTool);
}

Settings entries(const fs::path& helper) {
    std::string command = commandFor(helper);
    Settings out = Settings::object();
    for (std::string_view event : kEvents) out[std::string(event)] = groupFor(command, event);
    return out;
}

bool isInstalled() { return installedCommand().has_value(); }

std::optional<std::string> installedCommand() {
    Settings settings = loadOrEmpty();
    const Settings* hooks = member(settings, "hooks");
    const Settings* groups = hooks ? member(*hooks, "PermissionRequest") : nullptr;
    if (!groups || !isArrayOfObjects(*groups)) return std::nullopt;
    for (const auto& group : *groups) {
        const Settings* list = groupHooks(group);
        if (!list) continue;
        for (const auto& hook : *list)
            if (isOwnHook(hook)) return (*member(hook, "command")).get<std::string>();
    }
    return std::nullopt;
}

bool needsUpdate(const fs::path& helper) {
    Settings settings = loadOrEmpty();
    static const Settings kNoHooks = Settings::object();
    const Settings* hooks = member(settings, "hooks");
    if (!hooks || !hooks->is_object()) hooks = &kNoHooks;
    Settings ours = entries(helper);
    for (std::string_view event : kEvents) {
        const Settings* groups = member(*hooks, event);
        const Settings* found = nullptr;
        int count = 0;
        if (groups && isArrayOfObjects(*groups)) {
            for (const auto& group : *groups) {
                if (holdsOwnHook(group)) {
                    found = &group;
                    ++count;
                }
            }
        }
        if (count != 1 || !sameValue(*found, ours[std::string(event)])) return true;
    }
    return false;
}

Settings strip(Settings settings) { return strip(std::move(settings), Kept{}); }

Settings strip(Settings settings, const Kept& kept) {
    if (!settings.is_object()) return settings;
    auto hooksIt = settings.find("hooks");
    if (hooksIt == settings.end() || !hooksIt->is_object()) return settings;
    Settings& hooks = *hooksIt;

    // One pass that rebuilds the event list: removing events one by one from
    // an ordered object would cost a scan of the whole list each.
    using Members = std::vector<std::pair<const std::string, Settings>>;
    auto& events = static_cast<Members&>(hooks.get_ref<Settings::object_t&>());
    Members keptEvents;
    keptEvents.reserve(events.size());
    bool emptiedAny = false;
    for (auto& [event, groups] : events) {
        if (isArrayOfObjects(groups)) {
            Settings left = Settings::array();
            bool removedGroup = false;
            for (auto& group : groups) {
                if (!holdsOwnHook(group)) {
                    left.push_back(std::move(group));
                    continue;
                }
                Settings remaining = Settings::array();
                for (auto& hook : group["hooks"])
                    if (!isOwnHook(hook)) remaining.push_back(std::move(hook));
                if (remaining.empty()) {
                    removedGroup = true;
                    continue;
                }
                group["hooks"] = std::move(remaining);
                left.push_back(std::move(group));
            }
            const bool keepEmpty = std::find(kept.events.begin(), kept.events.end(), event) != kept.events.end();
            if (removedGroup && left.empty() && !keepEmpty) {
                emptiedAny = true;
                continue;
            }
            groups = std::move(left);
        }
        keptEvents.emplace_back(event, std::move(groups));
    }
    events = std::move(keptEvents);
    if (emptiedAny && hooks.empty() && !kept.hooks) settings.erase("hooks");
    return settings;
}

namespace {

// Values under "hooks" that install would have to overwrite to add our groups:
// the user's own entries, which we leave for them to mend. Empty when there are none.
std::optional<std::string> unusableHooks(const Settings& settings, const fs::path& file) {
    const std::string where = AppPaths::shownPath(file) + ": ";
    const std::string tail = ", so no hooks were installed. Fix or remove ";
    const Settings* hooks = member(settings, "hooks");
    if (!hooks) return std::nullopt;
    if (!hooks->is_object())
        return where + "\"hooks\" is not an object of hook events" + tail + "that entry and try again.";
    std::vector<std::string> odd;
    for (std::string_view event : kEvents) {
        const Settings* groups = member(*hooks, event);
        if (groups && !isArrayOfObjects(*groups)) odd.push_back("\"hooks\" → \"" + std::string(event) + "\"");
    }
    if (odd.empty()) return std::nullopt;
    std::string keys = odd.front();
    for (std::size_t i = 1; i < odd.size(); ++i) keys += (i + 1 == odd.size() ? " and " : ", ") + odd[i];
    return where + keys + (odd.size() == 1 ? " is not a list of hook groups" : " are not lists of hook groups") + tail +
           (odd.size() == 1 ? "that entry" : "those entries") + " and try again.";
}

// The record of what install filled: {"<settings file>": {"hooks": true, "events": ["Stop"]}}.
// It is read only when it is a plain file of this user's; anything else in it is ignored.
nlohmann::json readKeptRecord() {
    const AppPaths::Folder folder = AppPaths::ownFolder(keptURL().parent_path(), false);
    if (!folder.usable()) return nlohmann::json::object();
    std::string text;
    if (!AtomicFile::readOwnFile(folder.path / keptURL().filename(), text, std::uint64_t{1} << 20).ok())
        return nlohmann::json::object();
    nlohmann::json record = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return record.is_object() ? record : nlohmann::json::object();
}

Kept keptFor(const fs::path& file) {
    const nlohmann::json record = readKeptRecord();
    const auto entry = record.find(file.string());
    Kept kept;
    if (entry == record.end() || !entry->is_object()) return kept;
    if (auto h = entry->find("hooks"); h != entry->end() && h->is_boolean()) kept.hooks = h->get<bool>();
    if (auto e = entry->find("events"); e != entry->end() && e->is_array())
        for (const auto& name : *e)
            if (name.is_string() && std::find(std::begin(kEvents), std::end(kEvents), name.get<std::string>()) != std::end(kEvents))
                kept.events.push_back(name.get<std::string>());
    return kept;
}

// Notes (or, empty, forgets) what install filled in `file`. A record that cannot
// be written costs only that: a later removal drops those entries with ours.
void noteKept(const fs::path& file, const Kept& kept) {
    nlohmann::json record = readKeptRecord();
    const std::string key = file.string();
    if (kept.empty()) {
        if (!record.contains(key)) return;
        record.erase(key);
    } else {
        record[key] = {{"hooks", kept.hooks}, {"events", kept.events}};
    }
    const AppPaths::Folder folder = AppPaths::ownFolder(keptURL().parent_path(), !record.empty());
    if (!folder.usable()) return;
    std::error_code ec;
    if (record.empty()) {
        fs::remove(folder.path / keptURL().filename(), ec);
        return;
    }
    (void)AtomicFile::write(folder.path / keptURL().filename(), record.dump(2) + "\n");
}

// The user's empty entries in `settings` (stripped of ours) that our groups are about to fill.
Kept emptyEntries(const Settings& settings) {
    Kept out;
    const Settings* hooks = member(settings, "hooks");
    if (!hooks || !hooks->is_object()) return out;
    out.hooks = hooks->empty();
    for (std::string_view event : kEvents)
        if (const Settings* groups = member(*hooks, event); groups && groups->is_array() && groups->empty())
            out.events.emplace_back(event);
    return out;
}

// A hook that Tollbeam itself wrote (not the former product).
bool isTollbeamsHook(const Settings& hook) {
    return isOwnHook(hook) && commandNames(member(hook, "command")->get_ref<const std::string&>(), namesTollbeam);
}

// Whether the settings text holds a hook that Tollbeam wrote, under any event:
// then the file is no longer the user's alone, and is not what a backup keeps.
bool holdsTollbeamsHooks(const std::string& text) {
    SettingsBuilder builder;
    const bool parsed = parseInto(text, builder);
    if (!parsed) return false;
    const Settings* hooks = member(builder.root, "hooks");
    if (!hooks || !hooks->is_object()) return false;
    for (const auto& [event, groups] : hooks->items()) {
        if (!isArrayOfObjects(groups)) continue;
        for (const auto& group : groups)
            if (const Settings* list = groupHooks(group))
                for (const auto& hook : *list)
                    if (isTollbeamsHook(hook)) return true;
    }
    return false;
}

}  // namespace

fs::path keptURL() { return AppPaths::support() / "claude-hooks.json"; }

Result install(const fs::path& helper) {
    Result result{settingsURL(), std::nullopt};
    std::string command = commandFor(helper);
    // Entries we could not recognise later could never be updated or removed.
    if (!helper.is_absolute() || !isOwnHook(hookObject(command, "Stop"))) {
        result.error = "The helper tool " + quoted(helper) +
                       " is not an absolute path to a tool named \"tollbeam\", so no hooks were installed.";
        return result;
    }
    Loaded loaded = load(result.settingsFile);
    if (loaded.error) {
        result.error = loaded.error;
        return result;
    }
    if (auto odd = unusableHooks(loaded.settings, result.settingsFile)) {
        result.error = std::move(odd);
        return result;
    }
    // What an earlier install filled stays the user's empty entry, to fill again.
    Settings settings = strip(std::move(loaded.settings), keptFor(result.settingsFile));
    const Kept filled = emptyEntries(settings);
    Settings hooks = Settings::object();
    if (auto it = settings.find("hooks"); it != settings.end()) hooks = std::move(*it);
    for (std::string_view event : kEvents) {
        Settings& groups = hooks[std::string(event)];
        if (groups.is_null()) groups = Settings::array();
        groups.push_back(groupFor(command, event));
    }
    settings["hooks"] = std::move(hooks);
    result = save(settings);
    if (result.ok()) noteKept(result.settingsFile, filled);
    return result;
}

Result uninstall() {
    Result result{settingsURL(), std::nullopt};
    Loaded loaded = load(result.settingsFile);
    if (loaded.error) {
        result.error = loaded.error;
        return result;
    }
    result = save(strip(std::move(loaded.settings), keptFor(result.settingsFile)));
    if (result.ok()) noteKept(result.settingsFile, Kept{});
    return result;
}

Result save(const Settings& settings) {
    Result result{settingsURL(), std::nullopt};
    const fs::path& file = result.settingsFile;
    fs::path folder = file.parent_path();
    std::error_code ec;

    if (!folder.empty()) {
        if (auto why = AtomicFile::makeFolders(folder)) {
            result.error = "The folder " + quoted(folder) + " for Claude Code's settings could not be created (" +
                           *why + ").";
            return result;
        }
    }

    // The one-time backup: a copy of the user's file as it was before we first changed it.
    fs::path backup = (folder.empty() ? fs::path(".") : folder) / std::string(kBackupName);
    fs::file_status fileStatus = fs::status(file, ec);
    bool fileExists = !ec && fs::exists(fileStatus);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        result.error = "Claude Code's settings file " + quoted(file) + " could not be examined (" + ec.message() + ").";
        return result;
    }
    ec.clear();
    fs::file_status backupStatus = fs::symlink_status(backup, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        result.error = "The backup " + quoted(backup) + " could not be examined (" + ec.message() + ").";
        return result;
    }
    if (fileExists && !fs::exists(backupStatus)) {
        std::string original;
        JSONL::ReadResult read = JSONL::readFile(file, original, maxSettingsBytes());
        int err = errno;
        if (read != JSONL::ReadResult::ok) {
            result.error = "Claude Code's settings file " + quoted(file) + " could not be backed up (" +
                           (read == JSONL::ReadResult::missing ? errnoText(ENOENT)
                            : fs::is_directory(fileStatus)     ? std::string("it is a folder")
                                                               : errnoText(err)) +
                           "), so Tollbeam left it unchanged.";
            return result;
        }
        // A file Tollbeam made, or wrote into before, is not the user's file as it was.
        const bool usersOwn = !holdsTollbeamsHooks(original);
        if (usersOwn) {
            if (auto why = AtomicFile::write(backup, original, {.mode = modeOf(file).value_or(0600)})) {
                result.error = "The backup " + quoted(backup) + " could not be written (" + *why +
                               "), so Tollbeam left Claude Code's settings unchanged.";
                return result;
            }
        }
    }

    std::string text;
    try {
        text = settings.dump(2, ' ', /*ensure_ascii=*/false, Settings::error_handler_t::strict);
    } catch (const Settings::exception& e) {
        result.error = std::string("Claude Code's settings could not be written as JSON (") + e.what() + ").";
        return result;
    }
    text.push_back('\n');

    std::optional<fs::path> target = AtomicFile::resolveLinks(file);
    if (!target) {
        result.error = "Claude Code's settings file " + quoted(file) + " could not be written (" + errnoText(ELOOP) + ").";
        return result;
    }
    if (auto why = AtomicFile::write(*target, text, {.mode = modeOf(*target).value_or(0600)})) {
        result.error = "Claude Code's settings file " + quoted(*target) + " could not be written (" + *why + ").";
        return result;
    }
    return result;
}

}  // namespace RozuVadi::ClaudeHookInstaller
