// The extension scanner's readers: a SKILL.md's front matter, the MCP server
// lists of Claude Code's JSON files, the folder rule for skills seen in logs,
// and the whole inventory with the input in every file it reads, plus the
// pricing of skill loads and tool results in one session log.
#include <algorithm>
#include <string>
#include <vector>

#include <simdjson.h>

#include "FuzzSupport.hpp"
#include "RozuVadi/Extensions.hpp"
#include "RozuVadi/Pricing.hpp"

namespace RozuVadiFuzz {

namespace fs = std::filesystem;
using namespace RozuVadi;

int extensions(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = bytesOf(data, size);

    (void)ExtensionScanner::frontmatter(bytes);

    simdjson::dom::parser parser;
    simdjson::dom::object object;
    std::optional<simdjson::dom::object> parsed;
    if (parser.parse(bytes.data(), bytes.size(), true).get(object) == simdjson::SUCCESS) parsed = object;
    const auto servers = ExtensionScanner::mcpServers(parsed);
    check(std::is_sorted(servers.begin(), servers.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; }),
          "servers come sorted by name");

    // A skill folder path and a home folder, cut from the input at its first line feed.
    const std::size_t nl = bytes.find('\n');
    const std::string_view path = bytes.substr(0, nl);
    const std::string_view home = nl == std::string_view::npos ? std::string_view("/home/dev") : bytes.substr(nl + 1);
    const auto skill = ExtensionScanner::classifySkill(path, home);
    check(!skill.source.empty(), "every skill gets a source label");

    // The inventory over a scratch home whose every file holds the input.
    static const fs::path root = scratch() / "extensions";
    static const fs::path homeDir = root / "home";
    static const fs::path project = root / "project";
    static const std::vector<fs::path> files = {
        homeDir / ".claude" / "skills" / "pdf" / "SKILL.md",
        project / ".claude" / "skills" / "deploy" / "SKILL.md",
        homeDir / ".claude" / "settings.json",
        homeDir / ".claude" / "plugins" / "installed_plugins.json",
        homeDir / ".claude.json",
        project / ".mcp.json",
    };
    for (const fs::path& f : files) writeFile(f, bytes);
    const auto inventory = ExtensionScanner::inventory({project.string(), "", project.string()}, homeDir);
    for (const auto& [id, info] : inventory.skills) check(id == info.id, "skills are keyed by id");

    // One session log priced for skill loads and tool results.
    static const std::shared_ptr<const PricingTable> pricing = PricingTable::load(scratch() / "no-pricing.json");
    static const fs::path log = root / "logs" / "session.jsonl";
    writeFile(log, bytes);
    const Time now = Time(std::chrono::seconds(1757000000));
    (void)ExtensionScanner::loads(log, pricing.get(), inventory.aliases, homeDir.string(), now);
    (void)ExtensionScanner::loads(log, nullptr, inventory.aliases, homeDir.string(), now);
    return 0;
}

}  // namespace RozuVadiFuzz
