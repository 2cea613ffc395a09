#pragma once
// What Claude Code's skills, plugins and MCP servers exist on this machine, and
// what their use added to the bill over the last days of session logs.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "RozuVadi/Models.hpp"

namespace RozuVadi {

class PricingTable;

// One skill: installed (a SKILL.md was found) or only seen being loaded.
struct SkillInfo {
    std::string id;      // source + "|" + name
    std::string name;    // folder name; "<plugin>:<folder>" for a plugin's skill
    std::string source;  // one of the source labels below
    std::string description;
    bool installed = false;
    std::int64_t loadTokens = 0;
    std::int64_t uses = 0;
    double cost = 0;
    std::optional<Time> lastUsed;

    double costPerUse() const;
    bool operator==(const SkillInfo&) const = default;
};

// One MCP server: configured somewhere or only seen in use. Identified by name.
struct MCPInfo {
    std::string name;
    std::string source;
    std::string transport;  // "stdio", "http" or the configured type; empty when only seen in use
    bool configured = false;
    std::int64_t uses = 0;
    std::set<std::string> tools;
    std::int64_t resultTokens = 0;
    double cost = 0;
    std::optional<Time> lastUsed;

    const std::string& id() const { return name; }
    double costPerUse() const;
    bool operator==(const MCPInfo&) const = default;
};

// One installed plugin; its uses and cost repeat those of its skills and servers.
struct PluginInfo {
    std::string id;  // the key in Claude Code's plugin list: name@marketplace
    std::string name;
    std::string marketplace;
    std::string version;
    bool enabled = false;
    std::vector<std::string> skills;      // SkillInfo::name of its installed skills, in the order found
    std::vector<std::string> mcpServers;  // its server names, in the order found
    std::int64_t uses = 0;
    double cost = 0;

    bool operator==(const PluginInfo&) const = default;
};

// The result of one scan. No equality: reports are compared by their records.
struct ExtensionReport {
    std::vector<SkillInfo> skills;
    std::vector<PluginInfo> plugins;
    std::vector<MCPInfo> mcpServers;
    std::int64_t days = 30;
    std::int64_t scannedSessions = 0;

    // Skills plus servers; plugins only repeat what those cost.
    double totalCost() const;

    // A fixed sample report (eight skills, five servers, three plugins) for
    // showing the screen without scanning the machine; its last-use times are
    // counted back from `now`.
    static ExtensionReport websiteDemo();
    static ExtensionReport websiteDemo(Time now);
};

namespace ExtensionScanner {

// Source labels (the middle dot is U+00B7).
inline constexpr std::string_view personal = "Personal";
inline constexpr std::string_view project = "Project";
inline constexpr std::string_view claudeApp = "Claude app";
inline constexpr std::string_view user = "User";
inline constexpr std::string_view builtIn = "Built-in";
inline constexpr std::string_view other = "Other";
inline constexpr std::string_view sessionOnly = "Session only";
inline constexpr std::string_view pluginPrefix = "Plugin \xC2\xB7 ";
inline constexpr std::string_view projectPrefix = "Project \xC2\xB7 ";

// Where the desktop application keeps its skills, relative to the home folder.
#ifdef __APPLE__
inline constexpr std::string_view desktopSkillsFolder =
    "Library/Application Support/Claude/local-agent-mode-sessions/skills-plugin";
#else
inline constexpr std::string_view desktopSkillsFolder = ".config/Claude/local-agent-mode-sessions/skills-plugin";
#endif

// A configuration file larger than this is not read at all. A SKILL.md is read
// in steps whatever its size, and only its first bytes, up to this cap, are
// kept for its front matter; session logs are read in steps too.
inline constexpr std::uint64_t maxSkillHeadBytes = 4ull << 20;
inline constexpr std::uint64_t maxConfigFileBytes = 64ull << 20;

// Servers that the desktop application provides to its sessions itself.
const std::set<std::string, std::less<>>& appProvidedServers();

// Front matter of a SKILL.md: "key: value" lines between the leading "---" lines.
std::map<std::string, std::string> frontmatter(std::string_view text);

// (name, transport) of every member of the object's "mcpServers", sorted by name.
// Only name and transport leave here: configurations may carry secrets.
std::vector<std::pair<std::string, std::string>> mcpServers(std::optional<simdjson::dom::object> object);

// Source label and name of a skill folder seen in a session log.
struct SkillClass {
    std::string source;
    std::string name;
    bool operator==(const SkillClass&) const = default;
};
SkillClass classifySkill(std::string_view path, std::string_view home);

// The places a scan reads; empty ones take their defaults.
struct Places {
    // Inventory root and the home that skill paths in logs are judged against.
    // Default: AppPaths::home().
    std::optional<std::filesystem::path> home;
    // Claude Code "projects" folders whose logs are priced. Default: the Claude
    // Code reader's own roots (CLAUDE_CONFIG_DIR, ~/.claude, ~/.config/claude).
    std::optional<std::vector<std::filesystem::path>> logRoots;
};

inline Time currentTime() {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

// The whole scan: inventory, then the pricing of every skill load and MCP tool
// result in the Claude Code session logs modified within the last `days` days
// before `now`. Never fails; unreadable input gives a smaller report.
ExtensionReport scan(const std::shared_ptr<const PricingTable>& pricing, std::int64_t days,
                     const std::vector<std::string>& projects, Time now = currentTime(),
                     const Places& places = {});

// ---- The scan's two phases, open for tests ----

// The working tables of the inventory.
struct Inventory {
    std::map<std::string, SkillInfo> skills;     // by SkillInfo::id
    std::map<std::string, MCPInfo> servers;      // by name
    std::map<std::string, PluginInfo> plugins;   // by PluginInfo::id
    std::map<std::string, std::string> aliases;  // "plugin_<plugin>_<server>" -> server
};

Inventory inventory(const std::vector<std::string>& projects, const std::filesystem::path& home);

// One skill load (kind 0) or MCP tool result (kind 1) with what it cost.
struct PricedLoad {
    int kind = 0;
    std::string key;  // skill: SkillInfo::id; tool result: server + U+001F + tool
    std::int64_t tokens = 0;
    Time when{};
    double cost = 0;
    bool operator==(const PricedLoad&) const = default;
};

std::vector<PricedLoad> loads(const std::filesystem::path& file, const PricingTable* pricing,
                              const std::map<std::string, std::string>& aliases, std::string_view home,
                              Time now);

// Token estimate of a tool result's "content" (absent element: 0).
std::int64_t resultTokens(std::optional<simdjson::dom::element> content);

// Counts the characters (grapheme clusters) of UTF-8 text handed over in
// pieces cut anywhere, as Text::characterCount counts the whole text, so a
// file of any size is measured in one small buffer.
class CharacterCounter {
public:
    // False from the first bytes that are not UTF-8 on.
    bool add(std::string_view bytes);
    // The count of the whole text; nothing when it was not UTF-8 or ends inside a character.
    std::optional<std::int64_t> finish() const;

private:
    void take(std::int32_t codePoint);
    bool decode(std::string_view bytes, std::size_t& used);

    std::string carry_;  // a character cut at the end of a piece
    std::int32_t previous_ = -1;
    std::int32_t state_ = 0;
    std::int64_t count_ = 0;
    bool valid_ = true;
};

}  // namespace ExtensionScanner

}  // namespace RozuVadi

// Hashes that agree with the records' equality (a zero cost hashes alike whatever its sign).
template <>
struct std::hash<RozuVadi::SkillInfo> {
    std::size_t operator()(const RozuVadi::SkillInfo& s) const noexcept;
};
template <>
struct std::hash<RozuVadi::MCPInfo> {
    std::size_t operator()(const RozuVadi::MCPInfo& m) const noexcept;
};
template <>
struct std::hash<RozuVadi::PluginInfo> {
    std::size_t operator()(const RozuVadi::PluginInfo& p) const noexcept;
};
