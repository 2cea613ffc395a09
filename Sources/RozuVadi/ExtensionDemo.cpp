// The sample extension report: already in the scanner's report order.
#include <chrono>

#include "RozuVadi/Extensions.hpp"

namespace RozuVadi {

namespace {

// Builds the same source text that the scanner gives a plugin's skills and servers, the prefix
// followed by the plugin's name.
std::string plugin(std::string_view name) { return std::string(ExtensionScanner::pluginPrefix) + std::string(name); }
}  // namespace

// The clock is read once here, so all ages in the report are measured from the same moment.
ExtensionReport ExtensionReport::websiteDemo() { return websiteDemo(ExtensionScanner::currentTime()); }

ExtensionReport ExtensionReport::websiteDemo(Time now) {
    // Turns an age into a time before now: 86'400 seconds is one day ago, 43'200 half a day. An
    // entry that was never used passes std::nullopt instead.
    const auto ago = [now](std::int64_t seconds) -> std::optional<Time> { return now - std::chrono::seconds(seconds); };
    const auto skill = [](std::string name, std::string source, std::string description, std::int64_t loadTokens,
                          std::int64_t uses, double cost, std::optional<Time> lastUsed) {
        SkillInfo s;
        // The id has to be joined before the next two lines move name and source away. It has the
        // scanner's form, source, a bar, then name.
        s.id = source + "|" + name;
        s.name = std::move(name);
        s.source = std::move(source);
        s.description = std::move(description);
        s.installed = true;
        s.loadTokens = loadTokens;
        s.uses = uses;
        s.cost = cost;
        s.lastUsed = lastUsed;
        return s;
    };
    const auto server = [](std::string name, std::string source, std::string transport, std::int64_t uses,
                           std::set<std::string> tools, std::int64_t resultTokens, double cost,
                           std::optional<Time> lastUsed) {
        MCPInfo m;
        m.name = std::move(name);
        m.source = std::move(source);
        m.transport = std::move(transport);
        // Fixed to true, so the sample shows no server that is known from the logs alone.
        m.configured = true;
        m.uses = uses;
        m.tools = std::move(tools);
        m.resultTokens = resultTokens;
        m.cost = cost;
        m.lastUsed = lastUsed;
        return m;
    };
    const auto installed = [](std::string name, std::string marketplace, std::string version,
                              std::vector<std::string> skills, std::vector<std::string> servers, std::int64_t uses,
                              double cost) {
        PluginInfo p;
        // Joined before the moves below, in the name@marketplace form of an installed plugin's
        // key, such as testing@acme.
        p.id = name + "@" + marketplace;
        p.name = std::move(name);
        p.marketplace = std::move(marketplace);
        p.version = std::move(version);
        p.enabled = true;
        p.skills = std::move(skills);
        p.mcpServers = std::move(servers);
        p.uses = uses;
        p.cost = cost;
        return p;
    };
    const std::string app(ExtensionScanner::claudeApp), personal(ExtensionScanner::personal),
        project(ExtensionScanner::project), user(ExtensionScanner::user);

    ExtensionReport r;
    r.days = 30;
    r.scannedSessions = 142;
    // Costs fall from 2.84 to 0 because nothing sorts this list afterwards. The two skills at cost
    // 0 follow the scanner's tie rule, more load tokens first: 7'400 before 1'200. A new entry has
    // to be put in its place by hand.
    r.skills = {
        skill("pdf", app, "Read, fill, merge and split PDF files.", 9'800, 6, 2.84, ago(86'400)),
        skill("webapp-testing", plugin("testing"), "Drive the app in a browser and check what changed.", 6'200, 9,
              1.96, ago(43'200)),
        skill("frontend-design", personal, "Guidance for distinctive, intentional UI design.", 2'100, 14, 1.12,
              ago(17'280)),
        skill("shadcn", personal, "Add, search and fix shadcn/ui components.", 4'100, 5, 0.86, ago(259'200)),
        skill("release-notes", project, "Write release notes from the merged pull requests.", 1'800, 9, 0.41,
              ago(172'800)),
        skill("db-migrations", project, "Plan and test schema migrations safely.", 3'300, 2, 0.22, ago(518'400)),
        skill("docx", app, "Create and edit Word documents.", 7'400, 0, 0, std::nullopt),
        skill("brand-voice", personal, "Rewrite copy in the house style.", 1'200, 0, 0, std::nullopt),
    };
    // Also ordered by falling cost, 21.4 down to 0. The skills add up to 7.41 and the servers to
    // 25.6, so totalCost() of this sample is 33.01.
    r.mcpServers = {
        server("playwright", user, "stdio", 412, {"browser_snapshot", "browser_click", "browser_navigate"},
               1'900'000, 21.4, ago(3'600)),
        server("github", user, "http", 96, {"get_pull_request", "list_issues", "create_issue"}, 210'000, 3.1,
               ago(3'600)),
        server("linear", plugin("linear"), "http", 31, {"list_issues", "update_issue"}, 44'000, 0.62, ago(3'600)),
        server("context7", plugin("context7"), "http", 18, {"query-docs", "resolve-library-id"}, 25'000, 0.48,
               ago(3'600)),
        server("sentry", std::string(ExtensionScanner::projectPrefix) + "api", "http", 0, {}, 0, 0, std::nullopt),
    };
    // Uses and cost repeat those of the skill or server the plugin brings, as a scan would sum
    // them: testing has the 9 uses and 1.96 of webapp-testing. Nothing here computes them, so both
    // places must change together.
    r.plugins = {
        installed("testing", "acme", "1.4.0", {"webapp-testing"}, {}, 9, 1.96),
        installed("linear", "official", "2.0.1", {}, {"linear"}, 31, 0.62),
        installed("context7", "official", "1.1.0", {}, {"context7"}, 18, 0.48),
    };
    return r;
}

}  // namespace RozuVadi
