/*
 * Builds the extension report: which skills, MCP servers and plugins are set up, and what each
 * added to the cost of recent Claude Code sessions. scan first takes an inventory from
 * configuration files, then prices the recent logs in parallel, one LogReader per file, and merges
 * the priced loads into the inventory by key. The keys made while reading logs must therefore
 * match those the inventory uses, with plugin aliases translating server names. Plugin totals are
 * summed after the merge, and sorting comes last. CharacterCounter and quarterOf supply the token
 * estimates.
 */
#include "RozuVadi/Extensions.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <utf8proc.h>

#include "RozuVadi/AppPaths.hpp"
#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Pricing.hpp"

namespace fs = std::filesystem;

namespace RozuVadi {

// ---------------------------------------------------------------- records

double SkillInfo::costPerUse() const { return uses > 0 ? cost / static_cast<double>(uses) : 0; }
// A server that is configured but was never called has no uses, and gives 0 instead of dividing by
// zero.
double MCPInfo::costPerUse() const { return uses > 0 ? cost / static_cast<double>(uses) : 0; }

// Plugins are left out on purpose of the sum: their cost is made of skills and servers already
// counted here, so adding it would count the same money twice.
double ExtensionReport::totalCost() const {
    double skillSum = 0;
    for (const auto& s : skills) skillSum += s.cost;
    double serverSum = 0;
    for (const auto& m : mcpServers) serverSum += m.cost;
    return skillSum + serverSum;
}

namespace {

// Folds one hash into the running seed. The result depends on the order of the calls, so the same
// fields must be mixed in the same order for equal values to hash alike.
void mix(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2); }
template <typename T>
void mixValue(std::size_t& seed, const T& v) {
    mix(seed, std::hash<T>{}(v));
}
// +0 and -0 are equal, so they must hash alike.
void mixCost(std::size_t& seed, double v) { mixValue(seed, v == 0 ? 0.0 : v); }
// Whether a time is present is mixed in first, so that no time and a time of exactly the epoch
// take different paths.
void mixTime(std::size_t& seed, const std::optional<Time>& t) {
    mixValue(seed, t.has_value());
    if (t) mixValue(seed, t->time_since_epoch().count());
}

}  // namespace

}  // namespace RozuVadi

// Equal values must give equal hashes, so a field that equality ignores must not be mixed in here.
// Cost goes through mixCost because of its two zeros.
std::size_t std::hash<RozuVadi::SkillInfo>::operator()(const RozuVadi::SkillInfo& s) const noexcept {
    using namespace RozuVadi;
    std::size_t h = 0;
    mixValue(h, s.id);
    mixValue(h, s.name);
    mixValue(h, s.source);
    mixValue(h, s.description);
    mixValue(h, s.installed);
    mixValue(h, s.loadTokens);
    mixValue(h, s.uses);
    mixCost(h, s.cost);
    mixTime(h, s.lastUsed);
    return h;
}

std::size_t std::hash<RozuVadi::MCPInfo>::operator()(const RozuVadi::MCPInfo& m) const noexcept {
    using namespace RozuVadi;
    std::size_t h = 0;
    mixValue(h, m.name);
    mixValue(h, m.source);
    mixValue(h, m.transport);
    mixValue(h, m.configured);
    mixValue(h, m.uses);
    mixValue(h, m.tools.size());
    for (const auto& t : m.tools) mixValue(h, t);  // a std::set iterates in one order for equal sets
    mixValue(h, m.resultTokens);
    mixCost(h, m.cost);
    mixTime(h, m.lastUsed);
    return h;
}

std::size_t std::hash<RozuVadi::PluginInfo>::operator()(const RozuVadi::PluginInfo& p) const noexcept {
    using namespace RozuVadi;
    std::size_t h = 0;
    mixValue(h, p.id);
    mixValue(h, p.name);
    mixValue(h, p.marketplace);
    mixValue(h, p.version);
    mixValue(h, p.enabled);
    // The length goes in before the elements, so that a name cannot slide from one list into the
    // next: skills {a} with no servers and no skills with servers {a} feed different sequences.
    mixValue(h, p.skills.size());
    for (const auto& s : p.skills) mixValue(h, s);
    mixValue(h, p.mcpServers.size());
    for (const auto& s : p.mcpServers) mixValue(h, s);
    mixValue(h, p.uses);
    mixCost(h, p.cost);
    return h;
}

namespace RozuVadi::ExtensionScanner {

namespace {

// ---------------------------------------------------------------- file access

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Is `p` the folder `root` or inside it? Both canonical.
bool within(const fs::path& p, const fs::path& root) {
    const std::string& ps = p.native();
    std::string rs = root.native();
    if (ps == rs) return true;
    // The closing slash keeps the match on whole components: /a/bc is not inside /a/b, though its
    // text begins the same. A root of / already ends in one and is not given a second.
    if (rs.empty() || rs.back() != '/') rs += '/';
    return startsWith(ps, rs);
}

// Links are resolved when the path exists. Otherwise only the text is tidied, so the caller still
// gets a usable value for comparing, but one in which links may remain.
fs::path canonicalOr(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p.lexically_normal() : c;
}

// Where the real file behind a path may lie. The user's own files go anywhere:
// dotfile managers link them into a store or onto another disk. Files that
// arrive with a project or a plugin stay inside the given canonical folders, so
// a cloned repository cannot point the scan at the rest of the machine.
using Roots = std::optional<std::vector<fs::path>>;
// No list means no limit. An empty list is the opposite: confined would find no root that matches
// and refuse every path.
const Roots anywhere = std::nullopt;

// The real path of `path` when it lies within `roots`; nothing when it does
// not or does not resolve.
std::optional<fs::path> confined(const fs::path& path, const Roots& roots) {
    // Canonicalising fails for a missing file, so absence and a place outside the roots look the
    // same to the caller. Callers should open the returned path and not the one they passed, since
    // only the returned one was checked.
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    if (roots && std::none_of(roots->begin(), roots->end(), [&](const fs::path& r) { return within(real, r); }))
        return std::nullopt;
    return real;
}

// Reads a whole file that a user or another program controls: only a regular
// file of at most `cap` bytes, never opened in a way that could block (a FIFO
// named like a config file must not hang the scan), and only when its real path
// lies within `roots`.
std::optional<std::string> readConfined(const fs::path& path, std::uint64_t cap, const Roots& roots) {
    const auto real = confined(path, roots);
    if (!real) return std::nullopt;
    // The real path holds no links; one swapped in meanwhile is refused.
    std::string text;
    if (JSONL::readFile(*real, text, {.maxBytes = cap, .followLinks = false}) != JSONL::ReadResult::ok)
        return std::nullopt;
    return text;
}

// What a SKILL.md gives: its front matter and its length in characters.
struct SkillText {
    std::map<std::string, std::string> frontmatter;
    // Counted over the whole file, in the grapheme clusters of CharacterCounter, while the front
    // matter comes from the kept head only.
    std::int64_t characters = 0;
};

// Reads a SKILL.md whose real path lies within `roots`, opened as readConfined
// opens a file, in steps of any size: the characters are counted as they pass
// and only the first maxSkillHeadBytes are kept, for the front matter. Nothing
// when it cannot be read or is not UTF-8.
std::optional<SkillText> readSkill(const fs::path& path, const Roots& roots) {
    const auto real = confined(path, roots);
    if (!real) return std::nullopt;
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer.
    // O_NOFOLLOW refuses the file if its last component has become a link since the path was
    // resolved.
    const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return below, the failing ones included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The check is made on the open descriptor, so it is about the very file that will be read and
    // not whatever the path names by now.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // The size when opened bounds the read: a file that grows meanwhile is not followed.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::string head;
    // The buffer is as large as the file, up to 1 MiB. For an empty file it has no bytes, and the
    // loop below is not entered.
    std::string step(static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)), '\0');
    CharacterCounter counter;
    std::uint64_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, step.data(), static_cast<std::size_t>(std::min<std::uint64_t>(step.size(), size - got)));
        if (n < 0) {
            // A signal that interrupts the read is no failure; the same step is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;  // truncated while we read: what is there counts
        const std::string_view bytes(step.data(), static_cast<std::size_t>(n));
        // A step may end in the middle of a character. The counter carries the cut bytes over to
        // the next call, so the step size has no effect on the count.
        if (!counter.add(bytes)) return std::nullopt;
        if (head.size() < maxSkillHeadBytes) head.append(bytes.substr(0, maxSkillHeadBytes - head.size()));
        got += static_cast<std::uint64_t>(n);
    }
    const auto characters = counter.finish();
    if (!characters) return std::nullopt;
    std::string_view text = head;
    // Cut short, the head ends with its last whole line: no value is taken half read.
    if (got > head.size()) {
        // A head ending in "name: a", a line feed and "descr" is cut back to "name: a". If the
        // head holds no line feed at all, no text is left and the front matter is empty.
        const auto lastFeed = text.rfind('\n');
        text = lastFeed == std::string_view::npos ? std::string_view{} : text.substr(0, lastFeed);
    }
    return SkillText{frontmatter(text), *characters};
}

// The entries of a folder, sorted by name so that every run lists alike.
// A folder that cannot be listed has none.
std::vector<fs::path> listFolder(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // An error on the way ends the walk but keeps the entries gathered so far.
    for (; !ec && it != end; it.increment(ec)) out.push_back(it->path());
    std::sort(out.begin(), out.end());
    return out;
}

// A parsed JSON document whose top level is an object; nothing otherwise.
class JsonFile {
public:
    // Leaves object_ empty on any failure: unreadable, too large, not JSON, or a top level that is
    // not an object. Callers test object() and need no other error path.
    JsonFile(const fs::path& path, const Roots& roots) {
        auto text = readConfined(path, maxConfigFileBytes, roots);
        if (!text) return;
        simdjson::dom::element root;
        if (parser_.parse(*text).get(root) != simdjson::SUCCESS) return;
        simdjson::dom::object obj;
        if (root.get_object().get(obj) != simdjson::SUCCESS) return;
        object_ = obj;
    }
    JsonFile(const JsonFile&) = delete;
    JsonFile& operator=(const JsonFile&) = delete;
    const std::optional<simdjson::dom::object>& object() const { return object_; }

private:
    // Owns the parsed document that object_ and every view taken from it point into. They are
    // valid only as long as this JsonFile lives, which is why callers keep it in scope while they
    // walk the object, and why it cannot be copied.
    simdjson::dom::parser parser_;
    std::optional<simdjson::dom::object> object_;
};

std::optional<simdjson::dom::object> asObject(simdjson::dom::element e) {
    simdjson::dom::object o;
    if (e.get_object().get(o) != simdjson::SUCCESS) return std::nullopt;
    return o;
}

std::optional<simdjson::dom::array> asArray(simdjson::dom::element e) {
    simdjson::dom::array a;
    if (e.get_array().get(a) != simdjson::SUCCESS) return std::nullopt;
    return a;
}

// The elements of a list when every one of them is an object.
std::optional<std::vector<simdjson::dom::object>> objectList(std::optional<simdjson::dom::element> e) {
    // One element of another kind voids the whole list: an object followed by a number gives
    // nothing. An empty array gives an empty list, which differs from nothing.
    if (!e) return std::nullopt;
    auto arr = asArray(*e);
    if (!arr) return std::nullopt;
    std::vector<simdjson::dom::object> out;
    for (auto item : *arr) {
        auto o = asObject(item);
        if (!o) return std::nullopt;
        out.push_back(*o);
    }
    return out;
}

// Takes any JSON number, with integers beyond 2^53 rounded to the nearest double. Strings and
// booleans give nothing. value_unsafe is allowed because the type was just switched on.
std::optional<double> asNumber(simdjson::dom::element e) {
    switch (e.type()) {
    case simdjson::dom::element_type::INT64: return static_cast<double>(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64: return static_cast<double>(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE: return e.get_double().value_unsafe();
    default: return std::nullopt;
    }
}

std::string lastComponent(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Both /work/api and /work/api/ give "api", and a text without a slash is returned whole. The
    // path / keeps its one slash above and gives an empty name.
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Characters × 0.25, cut toward zero.
std::int64_t quarterOf(std::int64_t characters) { return characters / 4; }

// ---------------------------------------------------------------- inventory

class InventoryBuilder {
public:
    // home_ is used to build paths as the user spells them. realHome_ is the resolved form, needed
    // because confined compares real paths and a home reached through a link would otherwise match
    // nothing.
    InventoryBuilder(Inventory& inv, const fs::path& home) : inv_(inv), home_(home), realHome_(canonicalOr(home)) {}

    // The order of the steps decides who wins a name. Plugin servers come first, the user's own
    // servers may then replace their transport but not their source, and project servers are added
    // only under names still free.
    void run(const std::vector<std::string>& projectPaths) {
        const fs::path claude = home_ / ".claude";

        // 1. Personal skills.
        addSkills(claude / "skills", std::string(personal), std::nullopt, anywhere);

        // 2. Project skills.
        const auto projects = usableProjects(projectPaths);
        // A project's skill file may resolve into the home or into the project itself; the second
        // covers projects kept outside the home. All projects share one source, so equally named
        // skills of two projects fall on one entry, and the later project's file sets its size.
        for (const auto& p : projects)
            addSkills(p / ".claude" / "skills", std::string(project), std::nullopt, Roots({realHome_, p}));

        // 3. Skills of the desktop application, two levels below its folder.
        for (const auto& a : listFolder(home_ / fs::path(desktopSkillsFolder)))
            for (const auto& b : listFolder(a)) addSkills(b / "skills", std::string(claudeApp), std::nullopt, anywhere);

        // 4. Enabled plugins.
        std::map<std::string, bool> enabled;
        {
            JsonFile settings(claude / "settings.json", anywhere);
            if (settings.object()) {
                if (auto ep = jsonDict(*settings.object(), "enabledPlugins")) {
                    // The map is taken whole or not at all. If one value is not a boolean, enabled
                    // stays empty and each plugin keeps the default of PluginInfo.
                    bool allBool = true;
                    std::map<std::string, bool> m;
                    for (auto [key, value] : *ep) {
                        bool b = false;
                        if (value.get_bool().get(b) != simdjson::SUCCESS) {
                            allBool = false;
                            break;
                        }
                        m[std::string(key)] = b;
                    }
                    if (allBool) enabled = std::move(m);
                }
            }
        }

        // 5. Installed plugins.
        {
            // Plugin files come from marketplaces: they count only where they
            // really lie inside the plugin folder (wherever the user's own link
            // puts that folder), never where a link inside it leads elsewhere,
            // into the home's other files included. The list of installed
            // plugins is Claude Code's own and may lie anywhere in the home.
            const fs::path pluginsRoot = canonicalOr(claude / "plugins");
            const Roots pluginRoots({pluginsRoot});
            JsonFile installed(claude / "plugins" / "installed_plugins.json", Roots({realHome_, pluginsRoot}));
            std::optional<simdjson::dom::object> plugins;
            if (installed.object()) plugins = jsonDict(*installed.object(), "plugins");
            if (plugins) {
                for (auto [keyView, value] : *plugins)
                    addPlugin(std::string(keyView), value, enabled, pluginsRoot, pluginRoots);
            }
        }

        // 6. The user's and per-project servers of ~/.claude.json.
        {
            JsonFile userConfig(home_ / ".claude.json", anywhere);
            if (const auto& root = userConfig.object()) {
                for (const auto& [name, transport] : mcpServers(root)) {
                    // A name that a plugin already brought keeps that plugin as its source, and
                    // only its transport is replaced below.
                    auto [it, inserted] = inv_.servers.try_emplace(name);
                    if (inserted) {
                        it->second.name = name;
                        it->second.source = std::string(user);
                    }
                    it->second.configured = true;
                    it->second.transport = transport;
                }
                if (auto projectMap = jsonDict(*root, "projects")) {
                    for (auto [path, value] : *projectMap) {
                        const std::string label = std::string(projectPrefix) + lastComponent(path);
                        for (const auto& [name, transport] : mcpServers(asObject(value))) addIfNew(name, label, transport);
                    }
                }
            }
        }

        // 7. Each project's own .mcp.json.
        for (const auto& p : projects) {
            JsonFile mcp(p / ".mcp.json", Roots({realHome_, p}));
            // The label shows just the folder's last name, so a project at /work/api becomes the
            // project prefix followed by api. A server named in several projects stays with the
            // first one that listed it.
            const std::string label = std::string(projectPrefix) + lastComponent(p.native());
            for (const auto& [name, transport] : mcpServers(mcp.object())) addIfNew(name, label, transport);
        }
    }

private:
    // Project folders are taken only when absolute and existing, and are read
    // at their canonical path: a folder logged through a link or with a
    // trailing slash is the same folder, read once, and its files stay inside
    // it wherever the spelling pointed.
    static std::vector<fs::path> usableProjects(const std::vector<std::string>& paths) {
        std::vector<fs::path> out;
        std::set<std::string> spellings;
        std::set<fs::path> folders;
        for (const auto& s : paths) {
            // Repeated spellings are dropped before any file system call. Session logs name the
            // same folder many times, and this keeps the cost to one lookup per spelling.
            if (s.empty() || !spellings.insert(s).second) continue;
            const fs::path p(s);
            if (!p.is_absolute()) continue;
            std::error_code ec;
            const fs::path real = fs::canonical(p, ec);
            // The set of real paths catches what the spellings missed, such as a folder reached
            // both directly and through a link. The order of first appearance is kept.
            if (ec || !fs::is_directory(real, ec) || !folders.insert(real).second) continue;
            out.push_back(real);
        }
        return out;
    }

    // Adds every subfolder that has a readable SKILL.md, and returns the names for the plugin that
    // owns them. With the prefix testing, the folder webapp-testing gets the name
    // testing:webapp-testing, the same form classifySkill gives it in the logs, so that uses find
    // this entry.
    std::vector<std::string> addSkills(const fs::path& folder, const std::string& source,
                                       const std::optional<std::string>& prefix, const Roots& roots) {
        std::vector<std::string> names;
        for (const auto& entry : listFolder(folder)) {
            const auto text = readSkill(entry / "SKILL.md", roots);
            if (!text) continue;
            const std::string component = entry.filename().string();
            const std::string name = prefix ? *prefix + ":" + component : component;
            const std::string id = source + "|" + name;
            auto [it, inserted] = inv_.skills.try_emplace(id);
            SkillInfo& s = it->second;
            if (inserted) {
                s.id = id;
                s.name = name;
                s.source = source;
            }
            s.installed = true;
            // A file without a description leaves an earlier one in place, whereas the size is
            // always taken from the latest file.
            if (auto d = text->frontmatter.find("description"); d != text->frontmatter.end()) s.description = d->second;
            s.loadTokens = quarterOf(text->characters);
            names.push_back(name);
        }
        return names;
    }

    // Only the first install record of a plugin counts. Without an installPath the plugin is
    // dropped; with one that cannot be used it is still listed, but without skills or servers.
    void addPlugin(const std::string& key, simdjson::dom::element value, const std::map<std::string, bool>& enabled,
                   const fs::path& pluginsRoot, const Roots& pluginRoots) {
        auto records = objectList(value);
        if (!records || records->empty()) return;
        const simdjson::dom::object first = records->front();
        const auto installPath = jsonStr(first, "installPath");
        if (!installPath) return;

        PluginInfo plugin;
        plugin.id = key;
        // Split at the first @: linear@official gives the name linear and the marketplace
        // official. Without an @ the whole key is the name and the marketplace stays empty.
        const auto at = key.find('@');
        plugin.name = key.substr(0, at);
        plugin.marketplace = at == std::string::npos ? std::string() : key.substr(at + 1);
        plugin.version = std::string(jsonStr(first, "version").value_or(""));
        if (auto e = enabled.find(key); e != enabled.end()) plugin.enabled = e->second;

        // The install folder comes from a file that anything could have written:
        // it is read only when it really lies inside Claude Code's plugin folder.
        if (auto folder = usableInstallPath(*installPath, pluginsRoot)) {
            const std::string source = std::string(pluginPrefix) + plugin.name;
            plugin.skills = addSkills(*folder / "skills", source, plugin.name, pluginRoots);
            JsonFile mcp(*folder / ".mcp.json", pluginRoots);
            for (const auto& [name, transport] : mcpServers(mcp.object())) {
                // If another plugin already brought a server of this name, the entry keeps that
                // plugin's source but takes the transport given here. Both plugins list the name,
                // so both are later credited with its uses.
                auto [it, inserted] = inv_.servers.try_emplace(name);
                if (inserted) {
                    it->second.name = name;
                    it->second.source = source;
                }
                it->second.configured = true;
                it->second.transport = transport;
                plugin.mcpServers.push_back(name);
                // Logs name a plugin's server by this longer form. A call to
                // mcp__plugin_linear_linear__list_issues has the server part plugin_linear_linear,
                // which LogReader turns back into linear through this entry.
                inv_.aliases["plugin_" + plugin.name + "_" + name] = name;
            }
        }
        inv_.plugins[key] = std::move(plugin);
    }

    // The plugin folder itself is refused as well as anything outside it, since a plugin must have
    // a folder of its own. A relative path is refused because it would depend on the working
    // directory.
    static std::optional<fs::path> usableInstallPath(std::string_view text, const fs::path& pluginsRoot) {
        const fs::path p{std::string(text)};
        if (!p.is_absolute()) return std::nullopt;
        std::error_code ec;
        const fs::path real = fs::canonical(p, ec);
        if (ec || real == pluginsRoot || !within(real, pluginsRoot)) return std::nullopt;
        return real;
    }

    // Unlike the plugin and user steps, this leaves an existing entry wholly untouched, its
    // transport and configured flag included.
    void addIfNew(const std::string& name, const std::string& source, const std::string& transport) {
        auto [it, inserted] = inv_.servers.try_emplace(name);
        if (!inserted) return;
        it->second.name = name;
        it->second.source = source;
        it->second.transport = transport;
        it->second.configured = true;
    }

    Inventory& inv_;
    fs::path home_;
    fs::path realHome_;
};

// ---------------------------------------------------------------- log pricing

constexpr std::string_view skillMarker = "Base directory for this skill: ";

// One model response, however many log lines it took. Its place in requests_ is its number in the
// conversation, to which loads and marks refer.
struct RequestSeen {
    std::string model;
    bool longTTL = false;
};

// Something that entered the conversation and has no price yet. Pricing has to wait until the
// whole log is read, because the cost depends on the requests that follow.
struct PendingLoad {
    // 0 is a skill text, 1 the result of an MCP tool; scan branches on the same values.
    int kind = 0;
    // For a skill its source, a bar and its name, as in the inventory's ids. For a tool result the
    // server and the tool, separated by the control character 0x1F.
    std::string key;
    std::int64_t tokens = 0;
    // The index of the first request after the load, the one that sends it for the first time. It
    // equals the number of requests seen so far, and may point past the end if no request follows.
    std::size_t at = 0;
    Time when{};
};

// One content block of a user line. Its views point into the parsed line, so a Block must not
// outlive the call that made it.
struct Block {
    std::string_view type;
    std::optional<std::string_view> text;
    std::optional<simdjson::dom::object> object;
};

// Always gives at least one part: mcp__github__list_issues becomes mcp, github and list_issues,
// and a text without the separator comes back whole. Neighbouring separators give empty parts.
std::vector<std::string> splitAll(std::string_view s, std::string_view sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.emplace_back(s.substr(start));
            return parts;
        }
        parts.emplace_back(s.substr(start, pos - start));
        start = pos + sep.size();
    }
}

// Gathers requests, loads and compaction marks from the lines of one log in file order, then
// prices them. line must have seen the whole log before price is called, and one reader serves one
// log, since all positions count from its first request.
class LogReader {
public:
    // The alias map is held by reference and the home as a view, so both must outlive the reader.
    LogReader(const std::map<std::string, std::string>& aliases, std::string_view home, Time now)
        : aliases_(aliases), home_(home), now_(now) {}

    void line(simdjson::dom::object obj) {
        const auto type = jsonStr(obj, "type");
        if (!type) return;
        if (jsonBool(obj, "isSidechain")) {
            // A side-chain line takes no part, but one that repeats a request of
            // the main conversation may raise it as it would elsewhere.
            if (*type == "assistant") raise(obj);
            return;
        }
        if (*type == "assistant") assistant(obj);
        else if (*type == "user") user(obj);
    }

    // A load is charged once at the cache-write rate, in the request that first sends it, and at
    // the cache-read rate in every later request until the next compaction or the end of the log.
    // With 2000 tokens, a write rate of 3.75, a read rate of 0.30 and four requests, that is
    // 0.0075 plus three times 0.0006, or 0.0093.
    std::vector<PricedLoad> price(const PricingTable* pricing) const {
        // One lookup per distinct model; the table's matching is not free.
        std::unordered_map<std::string, std::optional<Rates>> byModel;
        // Points into byModel, one entry per request. Growing an unordered_map does not move its
        // elements, so the pointers stay valid while models are still being added.
        std::vector<const std::optional<Rates>*> rates;
        rates.reserve(requests_.size());
        for (const auto& r : requests_) {
            auto [it, inserted] = byModel.try_emplace(r.model);
            // Without a price table, or for a model it does not know, the entry stays empty and
            // its requests add nothing to the cost.
            if (inserted && pricing) {
                if (auto p = pricing->price(r.model)) it->second = p->rates(0, false, false);
            }
            rates.push_back(&it->second);
        }

        std::vector<PricedLoad> out;
        out.reserve(loads_.size());
        for (const auto& l : loads_) {
            std::size_t end = requests_.size();
            // Marks are stored in rising order, so the first one beyond the load is the nearest. A
            // load at 3 with marks at 2 and 6 is charged in requests 3, 4 and 5.
            for (std::size_t m : marks_) {
                if (m > l.at) {
                    end = m;
                    break;
                }
            }
            double cost = 0;
            const double tokens = static_cast<double>(l.tokens);
            // False when no request came after the load, which then keeps its tokens and counts as
            // a use at a cost of 0.
            if (l.at < end) {
                if (const auto& r = *rates[l.at]) {
                    // The first request's own cache lifetime picks the write rate. Where the model
                    // has no such rate, the plain input rate stands in.
                    const auto& write = requests_[l.at].longTTL ? r->cacheWriteLong : r->cacheWriteShort;
                    cost += (write.value_or(r->input) * tokens) * 1e-6;
                }
                for (std::size_t i = l.at + 1; i < end; ++i) {
                    if (const auto& r2 = *rates[i]) cost += (r2->cacheRead * tokens) * 1e-6;
                }
            }
            out.push_back(PricedLoad{l.kind, l.key, l.tokens, l.when, cost});
        }
        return out;
    }

private:
    // Tool calls are noted before usage is looked at, so a line without usage or model still
    // registers its calls, and the results that follow can be matched.
    void assistant(simdjson::dom::object obj) {
        const auto message = jsonDict(obj, "message");
        if (!message) return;
        if (auto blocks = objectList(jsonMember(*message, "content"))) {
            for (auto b : *blocks) {
                if (jsonStr(b, "type") != std::optional<std::string_view>("tool_use")) continue;
                const auto name = jsonStr(b, "name");
                const auto id = jsonStr(b, "id");
                if (!name || !id || !startsWith(*name, "mcp__")) continue;
                auto parts = splitAll(*name, "__");
                // A name such as mcp__github has no tool part and is skipped.
                if (parts.size() < 3) continue;
                std::string server = parts[1];
                if (auto a = aliases_.find(server); a != aliases_.end()) server = a->second;
                std::string tool = parts[2];
                // The separator may also occur in a tool's own name. The parts after the server
                // are joined again, so mcp__s__a__b is the tool a__b on the server s.
                for (std::size_t i = 3; i < parts.size(); ++i) tool += "__" + parts[i];
                pending_[std::string(*id)] = {std::move(server), std::move(tool)};
            }
        }
        const auto usage = jsonDict(*message, "usage");
        const auto model = jsonStr(*message, "model");
        if (!usage || !model || *model == "<synthetic>") return;
        // The request id is preferred and the message id comes next. A line with neither gets a
        // fresh id, and so counts as a request of its own.
        std::string id;
        if (auto r = jsonStr(obj, "requestId")) id = *r;
        else if (auto m = jsonStr(*message, "id")) id = *m;
        else id = newUUID();
        // The stored value is the index the request gets in the push_back below. The two must stay
        // together, with no return between a new entry here and that push.
        auto [it, added] = seen_.try_emplace(std::move(id), requests_.size());
        if (!added) {
            // A response streams as several lines; any of them may name the
            // one-hour write, and the request keeps its first line's model.
            requests_[it->second].longTTL = requests_[it->second].longTTL || wroteLong(*usage);
            return;
        }
        requests_.push_back({std::string(*model), wroteLong(*usage)});
    }

    // Never adds a request, it can only set the one-hour flag of one already seen. A line without
    // an id cannot be matched and is ignored.
    void raise(simdjson::dom::object obj) {
        const auto message = jsonDict(obj, "message");
        if (!message) return;
        const auto usage = jsonDict(*message, "usage");
        const auto model = jsonStr(*message, "model");
        if (!usage || !model || *model == "<synthetic>") return;
        auto id = jsonStr(obj, "requestId");
        if (!id) id = jsonStr(*message, "id");
        if (!id) return;
        auto it = seen_.find(std::string(*id));
        if (it != seen_.end()) requests_[it->second].longTTL = requests_[it->second].longTTL || wroteLong(*usage);
    }

    static bool wroteLong(simdjson::dom::object usage) {
        if (auto cc = jsonDict(usage, "cache_creation")) {
            // The field counts only when it is a number above 0. If it is missing or 0, the
            // short-lived write rate applies.
            if (auto h = jsonMember(*cc, "ephemeral_1h_input_tokens")) {
                auto n = asNumber(*h);
                return n && *n > 0;
            }
        }
        return false;
    }

    // Turns a user line into loads: skill texts from meta lines, and tool results matched with the
    // calls that assistant noted earlier.
    void user(simdjson::dom::object obj) {
        if (jsonBool(obj, "isCompactSummary")) {
            // The mark is the index of the next request, the first that no longer carries what
            // came before. Nothing else is taken from the summary line.
            marks_.push_back(requests_.size());
            return;
        }
        const auto message = jsonDict(obj, "message");
        if (!message) return;
        std::vector<Block> blocks;
        const auto content = jsonMember(*message, "content");
        if (auto text = content ? jsonStr(*content) : std::nullopt) {
            // Plain text becomes a single text block without an object, so the skill check below
            // sees it and the tool result loop passes over it.
            blocks.push_back({"text", text, std::nullopt});
        } else if (auto list = objectList(content)) {
            for (auto b : *list) blocks.push_back({jsonStr(b, "type").value_or(std::string_view{}), jsonStr(b, "text"), b});
        }
        if (blocks.empty()) return;

        // A line whose time is missing or unreadable is dated to the moment of the scan.
        Time when = now_;
        if (auto ts = jsonMember(obj, "timestamp")) {
            if (auto t = Dates::parse(*ts)) when = *t;
        }

        if (jsonBool(obj, "isMeta")) {
            for (const auto& b : blocks) {
                if (b.type != "text" || !b.text || !startsWith(*b.text, skillMarker)) continue;
                std::string_view path = b.text->substr(skillMarker.size());
                // The folder path ends at the first line break and the skill's text follows it. A
                // path of .claude/skills/pdf in the home is classified as the personal skill pdf.
                // The size is taken from the whole block, marker line included.
                path = path.substr(0, path.find('\n'));
                const auto cls = classifySkill(path, home_);
                loads_.push_back({0, cls.source + "|" + cls.name, quarterOf(Text::characterCount(*b.text)),
                                  requests_.size(), when});
            }
        }
        for (const auto& b : blocks) {
            if (b.type != "tool_result" || !b.object) continue;
            const auto useId = jsonStr(*b.object, "tool_use_id");
            if (!useId) continue;
            auto it = pending_.find(std::string(*useId));
            if (it == pending_.end()) continue;
            std::string key = it->second.first + '\x1F' + it->second.second;
            // The call is forgotten once answered, so a result that the log repeats is charged
            // once. A result whose call was not an MCP call has no entry and was skipped above.
            pending_.erase(it);
            loads_.push_back({1, std::move(key), resultTokens(jsonMember(*b.object, "content")), requests_.size(), when});
        }
    }

    const std::map<std::string, std::string>& aliases_;
    std::string_view home_;
    Time now_;
    std::vector<RequestSeen> requests_;
    std::unordered_map<std::string, std::size_t> seen_;  // request id -> its place in requests_
    // Request counts at each compaction, never falling, because requests_ only grows.
    std::vector<std::size_t> marks_;
    // Open MCP calls by tool use id, each with its server, aliases already resolved, and its tool.
    std::unordered_map<std::string, std::pair<std::string, std::string>> pending_;
    std::vector<PendingLoad> loads_;
};

// Content modification time in nanoseconds since the epoch; nothing when unreadable.
std::optional<std::int64_t> modifiedNanos(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    // Saturating arithmetic clamps an extreme file time to the ends of the range, where a plain
    // product could overflow.
    return satAdd(satMul(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000'000),
                  static_cast<std::int64_t>(st.st_mtim.tv_nsec));
}

void later(std::optional<Time>& last, Time t) {
    if (!last || t > *last) last = t;
}

}  // namespace

// ---------------------------------------------------------------- public operations

const std::set<std::string, std::less<>>& appProvidedServers() {
    // Consulted only for servers that appear in the logs and in no configuration: a name in this
    // set is credited to the desktop application, any other to the session alone.
    static const std::set<std::string, std::less<>> names{
        "Claude_Browser", "ccd_turn",      "ccd_session",    "ccd_session_mgmt",          "ccd_view",
        "ccd_pr",         "ccd_settings",  "ccd_window",     "ccd_sidebar",               "ccd_host",
        "ccd_directory",  "ccd_connectors", "terminal",      "visualize",                 "Claude_Code_iOS_Simulator",
        "claude-in-chrome", "scheduled-tasks", "mcp-registry"};
    return names;
}

// A plain reader of "key: value" lines, not a YAML parser: nesting, lists and multi-line values
// are not understood. Text that does not begin with three dashes has no front matter. If the
// closing dashes are missing, lines are read to the end of the text.
std::map<std::string, std::string> frontmatter(std::string_view text) {
    std::map<std::string, std::string> out;
    if (!startsWith(text, "---")) return out;
    const auto trim = [](std::string_view s) {
        const auto first = s.find_first_not_of(" \t");
        if (first == std::string_view::npos) return std::string_view{};
        const auto last = s.find_last_not_of(" \t");
        return s.substr(first, last - first + 1);
    };
    std::size_t pos = text.find('\n');
    while (pos != std::string_view::npos) {
        const std::size_t start = pos + 1;
        pos = text.find('\n', start);
        const std::string_view lineText =
            text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
        if (startsWith(lineText, "---")) break;
        // Only the first colon divides, so "description: Use when: testing" keeps "Use when:
        // testing" as its value. Lines without a colon are passed over.
        const auto colon = lineText.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = trim(lineText.substr(0, colon));
        std::string_view value = trim(lineText.substr(colon + 1));
        // At least two characters are required, so that a value made of one lone quote is not
        // taken for both its opening and its closing one.
        if (Text::characterCount(value) >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        out[std::string(key)] = std::string(value);
    }
    return out;
}

// Gives name and transport pairs sorted by name. A server whose value is not an object is still
// listed, with the default transport stdio.
std::vector<std::pair<std::string, std::string>> mcpServers(std::optional<simdjson::dom::object> object) {
    if (!object) return {};
    const auto servers = jsonDict(*object, "mcpServers");
    if (!servers) return {};
    // A name written twice keeps its last configuration, as a JSON object would.
    std::map<std::string, std::string> byName;
    for (auto [name, value] : *servers) {
        std::string transport = "stdio";
        if (auto config = asObject(value)) {
            // A stated type wins over a url; the url alone only suggests http. With neither, the
            // transport stays stdio.
            if (auto type = jsonStr(*config, "type")) transport = std::string(*type);
            else if (jsonMember(*config, "url")) transport = "http";
        }
        byName[std::string(name)] = std::move(transport);
    }
    return {byName.begin(), byName.end()};
}

// Tells from a skill's folder alone where it came from. The results must agree with the ids made
// by addSkills, or a skill would show up twice, once as installed and once as used.
SkillClass classifySkill(std::string_view path, std::string_view home) {
    SkillClass out{std::string(other), lastComponent(path)};

    constexpr std::string_view cache = "/.claude/plugins/cache/";
    if (const auto at = path.find(cache); at != std::string_view::npos) {
        std::vector<std::string_view> pieces;
        std::string_view rest = path.substr(at + cache.size());
        while (!rest.empty()) {
            const auto slash = rest.find('/');
            const auto piece = rest.substr(0, slash);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        // The second folder below the cache is the plugin's name. For
        // cache/official/linear/2.0.1/skills/triage the pieces begin with official and linear, and
        // the skill is named linear:triage. With fewer than two pieces the tests below decide.
        if (pieces.size() >= 2) {
            out.source = std::string(pluginPrefix) + std::string(pieces[1]);
            out.name = std::string(pieces[1]) + ":" + out.name;
            return out;
        }
    }
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    // The home is tested first because a personal skill's path also contains /.claude/skills/, the
    // last test, and would otherwise be taken for a project's.
    if (startsWith(path, std::string(home) + "/.claude/skills/")) out.source = std::string(personal);
    else if (path.find("/bundled-skills/") != std::string_view::npos) out.source = std::string(builtIn);
    else if (path.find("local-agent-mode-sessions/skills-plugin") != std::string_view::npos)
        out.source = std::string(claudeApp);
    else if (path.find("/.claude/skills/") != std::string_view::npos) out.source = std::string(project);
    return out;
}

Inventory inventory(const std::vector<std::string>& projects, const fs::path& home) {
    Inventory inv;
    InventoryBuilder(inv, home).run(projects);
    return inv;
}

// Estimates the tokens of a tool result, which is either plain text or a list of blocks. Missing
// content, or a list that holds something other than objects, gives 0.
std::int64_t resultTokens(std::optional<simdjson::dom::element> content) {
    if (!content) return 0;
    if (auto text = jsonStr(*content)) return quarterOf(Text::characterCount(*text));
    auto blocks = objectList(content);
    if (!blocks) return 0;
    std::int64_t characters = 0;
    std::int64_t images = 0;
    for (auto b : *blocks) {
        if (jsonStr(b, "type") == std::optional<std::string_view>("image")) {
            ++images;
        } else if (auto t = jsonStr(b, "text")) {
            characters = satAdd(characters, Text::characterCount(*t));
        }
    }
    // Characters are summed before the division, so short texts are not each cut to 0: two texts
    // of 3 characters give 6 / 4 = 1. Texts of 10 and 5 characters with one image give 3 + 1600 =
    // 1603.
    return satAdd(quarterOf(characters), satMul(images, 1600));
}

namespace {
// The length of the UTF-8 sequence a byte begins; 0 for a byte that begins none.
std::size_t sequenceLength(unsigned char lead) {
    // The gaps are deliberate: 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 would begin
    // overlong forms, and bytes above 0xF4 would lie beyond the last code point of Unicode.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}
}  // namespace

void CharacterCounter::take(std::int32_t codePoint) {
    // A new cluster begins with the first character and at every break after it.
    if (previous_ < 0 || utf8proc_grapheme_break_stateful(previous_, codePoint, &state_)) count_ = satAdd(count_, 1);
    // The previous character and state_ carry over from call to call, so a cluster split between
    // two pieces, such as a letter and its combining accent, is still counted once.
    previous_ = codePoint;
}

// Decodes the one character at the start of `bytes` (whole); false when it is not UTF-8.
bool CharacterCounter::decode(std::string_view bytes, std::size_t& used) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                                                static_cast<utf8proc_ssize_t>(bytes.size()), &cp);
    // utf8proc gives a negative length for bytes that are not valid, such as a lead byte followed
    // by a wrong one, which sequenceLength alone cannot notice.
    if (n <= 0) return false;
    take(cp);
    used = static_cast<std::size_t>(n);
    return true;
}

// Takes the next piece of the text, cut anywhere. Once a piece has proved invalid, every later
// call fails too.
bool CharacterCounter::add(std::string_view bytes) {
    if (!valid_) return false;
    if (!carry_.empty()) {
        // Complete the character cut at the end of the last piece.
        const std::size_t want = sequenceLength(static_cast<unsigned char>(carry_[0]));
        const std::size_t more = std::min(want - carry_.size(), bytes.size());
        carry_.append(bytes.substr(0, more));
        bytes.remove_prefix(more);
        // The piece was too short even to finish this one character; it has been used up, and the
        // next call goes on from here.
        if (carry_.size() < want) return true;
        std::size_t used = 0;
        if (!decode(carry_, used)) {
            valid_ = false;
            return false;
        }
        carry_.clear();
    }
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t used = 0;
        const std::size_t want = sequenceLength(static_cast<unsigned char>(bytes[i]));
        // Fails for a byte that begins no sequence, and for a sequence that is whole but does not
        // decode. The decoding happens inside this condition, and it sets used for the step at the
        // end of the loop.
        if (want == 0 || (bytes.size() - i >= want && !decode(bytes.substr(i, want), used))) {
            valid_ = false;
            return false;
        }
        // The last character is incomplete, so its bytes wait in carry_ for the next piece.
        // Nothing was decoded in this case, because the condition above stops at the length test.
        if (bytes.size() - i < want) {
            carry_.assign(bytes.substr(i));
            return true;
        }
        i += used;
    }
    return true;
}

std::optional<std::int64_t> CharacterCounter::finish() const {
    // Bytes still waiting mean that the text ended in the middle of a character, so it is not
    // UTF-8 and has no count.
    if (!valid_ || !carry_.empty()) return std::nullopt;
    return count_;
}

std::vector<PricedLoad> loads(const fs::path& file, const PricingTable* pricing,
                              const std::map<std::string, std::string>& aliases, std::string_view home, Time now) {
    // Read in steps like the session readers: a worker holds a step and the
    // line at hand, never a whole log.
    LogReader reader(aliases, home, now);
    // A log that fails to read part of the way gives no loads at all, since costs worked out from
    // half a conversation would be too low.
    if (JSONL::forEachObject(file, JSONL::isClaudeNoise, [&](simdjson::dom::object obj) { reader.line(obj); }) !=
        JSONL::ReadResult::ok)
        return {};
    return reader.price(pricing);
}

// The inventory has to come first, as the log readers need its aliases and the merge fills its
// entries. Next come the choice of files, the pricing, the merge, the plugin totals and the sorted
// report.
ExtensionReport scan(const std::shared_ptr<const PricingTable>& pricing, std::int64_t days,
                     const std::vector<std::string>& projects, Time now, const Places& places) {
    const fs::path home = places.home ? *places.home : AppPaths::home();
    Inventory inv = inventory(projects, home);

    // The window: log files modified strictly after the cutoff.
    const std::int64_t cutoffMicros =
        satSub(now.time_since_epoch().count(), clampToInt64(static_cast<double>(days) * 86400.0 * 1e6));
    // File times are compared in nanoseconds, while now counts microseconds. Thirty days are
    // 2'592'000'000'000 microseconds. All steps saturate, so a huge number of days moves the
    // cutoff to the far past and does not wrap around.
    const std::int64_t cutoffNanos = satMul(cutoffMicros, 1000);
    const ClaudeCodeReader reader = places.logRoots ? ClaudeCodeReader(*places.logRoots) : ClaudeCodeReader();
    std::vector<fs::path> files;
    std::set<fs::path> seen;
    for (const auto& f : reader.sessionFiles()) {
        // The same log reached through two roots is priced once.
        if (!seen.insert(canonicalOr(f)).second) continue;
        // A file that has vanished since it was listed has no time and is left out.
        const auto modified = modifiedNanos(f);
        if (modified && *modified > cutoffNanos) files.push_back(f);
    }

    // Price each file on the worker pool; the lock guards only the hand-over.
    const std::string homeText = home.native();
    // Each result keeps the index of its file, because the workers finish in no fixed order.
    std::vector<std::pair<std::size_t, std::vector<PricedLoad>>> gathered;
    std::mutex lock;
    // A grain of one file allows long and short logs to spread over the workers. The inventory is
    // only read while this runs; it is changed after the loop, on one thread.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, files.size(), 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            auto found = loads(files[i], pricing.get(), inv.aliases, homeText, now);
            std::lock_guard guard(lock);
            gathered.emplace_back(i, std::move(found));
        }
    });
    // Merge in file order, so a skill first seen in the logs takes the same size every run.
    std::sort(gathered.begin(), gathered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    for (const auto& [index, list] : gathered) {
        for (const auto& l : list) {
            if (l.kind == 0) {
                const auto bar = l.key.find('|');
                auto [it, inserted] = inv.skills.try_emplace(l.key);
                SkillInfo& s = it->second;
                if (inserted) {
                    s.id = l.key;
                    s.source = l.key.substr(0, bar);
                    s.name = bar == std::string::npos ? std::string() : l.key.substr(bar + 1);
                    // A skill found in the logs but not installed takes its size from its first
                    // load. An installed one keeps the size of its file, unless that is 0.
                    s.loadTokens = l.tokens;
                } else if (s.loadTokens == 0) {
                    s.loadTokens = l.tokens;
                }
                // Every load counts as one use, even when its price came to 0.
                s.uses = satAdd(s.uses, 1);
                s.cost += l.cost;
                later(s.lastUsed, l.when);
            } else {
                const auto sep = l.key.find('\x1F');
                const std::string server = l.key.substr(0, sep);
                auto [it, inserted] = inv.servers.try_emplace(server);
                MCPInfo& m = it->second;
                if (inserted) {
                    m.name = server;
                    m.source = std::string(appProvidedServers().count(server) ? claudeApp : sessionOnly);
                }
                m.uses = satAdd(m.uses, 1);
                m.cost += l.cost;
                m.resultTokens = satAdd(m.resultTokens, l.tokens);
                // A set, so a tool called many times is listed once.
                m.tools.insert(sep == std::string::npos ? std::string() : l.key.substr(sep + 1));
                later(m.lastUsed, l.when);
            }
        }
    }

    // Sums what a plugin's skills and servers came to. It must run after the merge, when their
    // totals are complete, and before the entries are moved into the report below.
    for (auto& [key, plugin] : inv.plugins) {
        const std::string source = std::string(pluginPrefix) + plugin.name;
        for (const auto& [id, s] : inv.skills) {
            if (s.source != source) continue;
            plugin.uses = satAdd(plugin.uses, s.uses);
            plugin.cost += s.cost;
        }
        for (const auto& name : plugin.mcpServers) {
            if (auto it = inv.servers.find(name); it != inv.servers.end()) {
                plugin.uses = satAdd(plugin.uses, it->second.uses);
                plugin.cost += it->second.cost;
            }
        }
    }

    ExtensionReport report;
    report.days = days;
    report.scannedSessions = static_cast<std::int64_t>(files.size());
    for (auto& [k, v] : inv.skills) report.skills.push_back(std::move(v));
    for (auto& [k, v] : inv.servers) report.mcpServers.push_back(std::move(v));
    for (auto& [k, v] : inv.plugins) report.plugins.push_back(std::move(v));
    // A cost that is not a number sorts as the cheapest, so the order stays a strict weak one.
    const auto key = [](double c) { return std::isnan(c) ? -HUGE_VAL : c; };
    // Dearest first, and at equal cost the skill with the larger text first. The sorts are stable,
    // so entries equal in both keep the order in which they left the inventory.
    std::stable_sort(report.skills.begin(), report.skills.end(), [&](const SkillInfo& a, const SkillInfo& b) {
        if (key(a.cost) != key(b.cost)) return key(a.cost) > key(b.cost);
        return a.loadTokens > b.loadTokens;
    });
    std::stable_sort(report.mcpServers.begin(), report.mcpServers.end(), [&](const MCPInfo& a, const MCPInfo& b) {
        if (key(a.cost) != key(b.cost)) return key(a.cost) > key(b.cost);
        return a.uses > b.uses;
    });
    std::stable_sort(report.plugins.begin(), report.plugins.end(), [&](const PluginInfo& a, const PluginInfo& b) {
        if (key(a.cost) != key(b.cost)) return key(a.cost) > key(b.cost);
        // At equal cost the names run backwards, from z to a.
        return a.name > b.name;
    });
    return report;
}

}  // namespace RozuVadi::ExtensionScanner
