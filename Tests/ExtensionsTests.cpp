/*
 * Checks how skills, plugins and MCP servers are found on disk, how their use is read from session
 * logs and how that use is priced. The tests climb from pure rules (front matter, server lists,
 * skill paths, token counts) to the inventory of a home, the loads of one log, and the scan that
 * merges both into a report. Skills meet across these steps by an id of the form source|name,
 * servers by name, with aliases for names that come from plugins. Homes and projects are built in
 * temporary folders, while the pricing tests mostly use fixture logs. File times decide which logs
 * fall in the window, so tests with a fixed current time also set the modification times of their
 * logs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "RozuVadi/ClaudeCodeReader.hpp"
#include "RozuVadi/Extensions.hpp"
#include "RozuVadi/JSONL.hpp"
#include "RozuVadi/Pricing.hpp"
#include "TestSupport.hpp"

using namespace RozuVadi;
namespace ES = RozuVadi::ExtensionScanner;
namespace fs = std::filesystem;
using TestSupport::ScopedHome;
using TestSupport::TempDir;
using TestSupport::writeFile;

namespace {

// The two escaped bytes are the UTF-8 form of the middle dot. The space after them also ends the
// hex escape, which would otherwise take in following hex digits.
const std::string kPlugin = "Plugin \xC2\xB7 ";
const std::string kProject = "Project \xC2\xB7 ";

// The rates of the first model all differ, so a cost shows which rate was applied to each request.
// The second model has no write rates and serves the case where a write falls back to the input
// rate. Rates are per million tokens.
std::shared_ptr<const PricingTable> testPrices() {
    std::vector<ModelPrice> models;
    models.push_back(ModelPrice{.id = "claude-test", .provider = "anthropic", .input = 3.0, .output = 15.0,
                                .cacheRead = 0.30, .cacheWriteShort = 3.75, .cacheWriteLong = 6.0});
    models.push_back(ModelPrice{.id = "claude-nowrite", .provider = "anthropic", .input = 1.0, .output = 5.0,
                                .cacheRead = 0.10});
    return std::make_shared<const PricingTable>(std::move(models), "2026-11-15");
}

// Pass valid timestamps only: the parse result is dereferenced without a check.
Time at(const char* iso) { return *Dates::parse(std::string_view(iso)); }

// A fixed time makes the window's edge and the fallback time of undated loads the same on every
// run.
const Time kNow = at("2026-11-15T12:00:00Z");

// The (rate × tokens) × 10⁻⁶ terms of one load, summed in order.
double priced(std::initializer_list<double> rates, double tokens) {
    // For rates 3.75, 0.30 and 0.30 with 40 tokens the terms are 150, 12 and 12 millionths,
    // together 0.000174.
    double sum = 0;
    for (double r : rates) sum += (r * tokens) * 1e-6;
    return sum;
}

// The home is passed as /home/a, so skill paths inside the fixture logs are classified against
// that folder and not against the machine's own. The local shared pointer keeps the price table
// alive during the call, which receives a raw pointer.
std::vector<ES::PricedLoad> fixtureLoads(const char* name, const std::map<std::string, std::string>& aliases = {}) {
    auto prices = testPrices();
    return ES::loads(TestSupport::fixture(fs::path("extensions") / name), prices.get(), aliases, "/home/a", kNow);
}

template <typename T>
const T* findBy(const std::vector<T>& list, const std::string& id) {
    for (const auto& x : list)
        if (x.id() == id) return &x;
    return nullptr;
}
// Gives a pointer into the list, valid only while the report that owns it lives and is unchanged,
// or null when the id is absent. Callers therefore assert on null before they read a field.
const SkillInfo* skill(const std::vector<SkillInfo>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const SkillInfo& s) { return s.id == id; });
    return it == list.end() ? nullptr : &*it;
}
const PluginInfo* plugin(const std::vector<PluginInfo>& list, const std::string& id) {
    auto it = std::find_if(list.begin(), list.end(), [&](const PluginInfo& p) { return p.id == id; });
    return it == list.end() ? nullptr : &*it;
}
// Servers are looked up by name, which is also what MCPInfo returns as its id.
const MCPInfo* server(const std::vector<MCPInfo>& list, const std::string& name) {
    auto it = std::find_if(list.begin(), list.end(), [&](const MCPInfo& m) { return m.name == name; });
    return it == list.end() ? nullptr : &*it;
}

// Sets access and modification time to a whole second, so a file can be put exactly on the
// window's edge or one second past it. Call it after the last write, since writing renews the
// time. A failed ASSERT here leaves this helper but not the test that called it.
void setModified(const fs::path& p, std::int64_t unixSeconds) {
    struct timespec times[2] = {{unixSeconds, 0}, {unixSeconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// The text around the description is 38 characters long, so skillFile("First") has 43 characters
// and measures 43 / 4 = 10 tokens.
std::string skillFile(const std::string& description) {
    return "---\nname: x\ndescription: " + description + "\n---\n\n# Body\n";
}

}  // namespace

// ---------------------------------------------------------------- records

TEST(ExtensionRecords, DefaultsAndDerivedValues) {
    ExtensionReport empty;
    EXPECT_TRUE(empty.skills.empty() && empty.plugins.empty() && empty.mcpServers.empty());
    EXPECT_EQ(empty.days, 30);
    EXPECT_EQ(empty.scannedSessions, 0);
    EXPECT_EQ(empty.totalCost(), 0);

    ExtensionReport r;
    r.skills = {SkillInfo{.id = "a", .cost = 1.5}, SkillInfo{.id = "b", .cost = 0.5}};
    r.mcpServers = {MCPInfo{.name = "s", .cost = 2.0}};
    r.plugins = {PluginInfo{.id = "p", .cost = 3.0}};
    EXPECT_DOUBLE_EQ(r.totalCost(), 4.0);  // plugins only repeat their skills' and servers' cost

    // A cost without uses must give 0 and not a division by zero.
    EXPECT_EQ((SkillInfo{.uses = 0, .cost = 2.0}).costPerUse(), 0);
    EXPECT_EQ((MCPInfo{.uses = 0, .cost = 2.0}).costPerUse(), 0);
    EXPECT_DOUBLE_EQ((SkillInfo{.uses = 4, .cost = 1.0}).costPerUse(), 0.25);
    EXPECT_DOUBLE_EQ((MCPInfo{.uses = 4, .cost = 1.0}).costPerUse(), 0.25);
    EXPECT_EQ((MCPInfo{.name = "n"}).id(), "n");
}

TEST(ExtensionRecords, EqualityAndHash) {
    MCPInfo a{.name = "s", .source = "User"}, b = a;
    // The tools are put in opposite order on purpose. They form a set, so both records are equal,
    // and equal records must also have equal hashes or a hashed container would keep them apart.
    a.tools.insert("x");
    a.tools.insert("y");
    b.tools.insert("y");
    b.tools.insert("x");
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<MCPInfo>{}(a), std::hash<MCPInfo>{}(b));

    PluginInfo p{.id = "t@m", .name = "t", .skills = {"t:a", "t:b"}}, q = p;
    // A plugin's skills are a list, not a set, so the same names in another order make a different
    // record.
    q.skills = {"t:b", "t:a"};
    EXPECT_NE(p, q);

    // Plus and minus zero compare equal although their bits differ, so a hash built from the raw
    // bits would break the rule that equal values hash alike.
    SkillInfo s{.id = "x", .cost = 0.0}, t{.id = "x", .cost = -0.0};
    EXPECT_EQ(s, t);
    EXPECT_EQ(std::hash<SkillInfo>{}(s), std::hash<SkillInfo>{}(t));
    // The time of last use takes part in equality: two records that differ in nothing else are
    // different.
    t.lastUsed = kNow;
    EXPECT_NE(s, t);
}

// ---------------------------------------------------------------- pure rules

TEST(ExtensionScanner, Frontmatter) {
    struct Case {
        std::string text;
        std::map<std::string, std::string> expected;
    };
    // A value is whatever follows the first colon, so a second colon stays in it, and spaces and
    // tabs around key and value are dropped. Of a repeated key the last one counts. Lines after
    // the closing dashes are body text, which is why the first case has no "body" key; without
    // closing dashes the lines up to the end are still read.
    const std::vector<Case> cases = {
        {"---\nname: pdf\ndescription: \"Fill PDF forms\"\n---\nbody: no\n",
         {{"name", "pdf"}, {"description", "Fill PDF forms"}}},
        {"---\ndescription: a: b\n---\n", {{"description", "a: b"}}},
        {"\n---\ndescription: x\n---\n", {}},                                 // must begin with the dashes
        {"---\ndescription: 'single'\n---\n", {{"description", "'single'"}}},  // single quotes stay
        {"---\ndescription: \"\n---\n", {{"description", "\""}}},               // one quote is not a pair
        {"---\n\tdescription \t:  spaced \t\nno colon here\n", {{"description", "spaced"}}},  // no closing line
        {"---\nk: 1\nk: 2\n---\n", {{"k", "2"}}},
        {"# Title\ndescription: x\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ES::frontmatter(c.text), c.expected) << c.text;
}

TEST(ExtensionScanner, McpServersKeepOnlyNameAndTransport) {
    simdjson::dom::parser parser;
    // The parsed object points into memory owned by the parser, so the parser must outlive it, and
    // another parse with the same parser would invalidate it. The null and list cases below
    // therefore need no part of this document, and the second one has its own parser.
    simdjson::dom::object obj = parser.parse(std::string_view(R"({"mcpServers":{
        "web":{"url":"https://example.test/mcp","headers":{"Authorization":"Bearer SECRET"}},
        "cli":{"command":"npx","args":["srv"],"env":{"TOKEN":"SECRET"}},
        "events":{"type":"sse","url":"https://example.test/sse"},
        "Alpha":7}})")).get_object().value();
    // The list is sorted by name in byte order, so "Alpha" comes before the lower-case names. A
    // stated type wins over the guess from the other fields: "events" has a url but stays sse. A
    // url alone gives http, and anything else gives stdio, even an entry that is the number 7.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Alpha", "stdio"}, {"cli", "stdio"}, {"events", "sse"}, {"web", "http"}};
    EXPECT_EQ(ES::mcpServers(obj), expected);
    EXPECT_TRUE(ES::mcpServers(std::nullopt).empty());
    simdjson::dom::parser p2;
    EXPECT_TRUE(ES::mcpServers(p2.parse(std::string_view(R"({"mcpServers":[1]})")).get_object().value()).empty());
}

TEST(ExtensionScanner, ClassifySkill) {
    struct Case {
        const char* path;
        std::string source, name;
    };
    // Inside the plugin cache the folders are marketplace, plugin and version, so
    // cache/acme/tools/1.0.0/skills/lint gives plugin "tools" and the name "tools:lint". A cache
    // path that stops at the marketplace names no plugin and ends up as "Other". The same
    // .claude/skills folder is "Personal" below the home and "Project" elsewhere. A trailing slash
    // must not produce an empty name.
    const std::vector<Case> cases = {
        {"/Users/a/.claude/skills/pdf", "Personal", "pdf"},
        {"/Users/a/.claude/skills/pdf/", "Personal", "pdf"},
        {"/Users/a/.claude/plugins/cache/acme/tools/1.0.0/skills/lint", kPlugin + "tools", "tools:lint"},
        {"/Users/a/.claude/plugins/cache/acme", "Other", "acme"},
        {"/opt/x/bundled-skills/docx", "Built-in", "docx"},
        {"/Users/a/Library/Application Support/Claude/local-agent-mode-sessions/skills-plugin/s/x/skills/pptx",
         "Claude app", "pptx"},
        {"/work/app/.claude/skills/deploy", "Project", "deploy"},
        {"/tmp/skill", "Other", "skill"},
    };
    for (const auto& c : cases) {
        // Each path is tried with and without a slash at the end of the home, since either
        // spelling must give the same prefix match.
        EXPECT_EQ(ES::classifySkill(c.path, "/Users/a"), (ES::SkillClass{c.source, c.name})) << c.path;
        EXPECT_EQ(ES::classifySkill(c.path, "/Users/a/"), (ES::SkillClass{c.source, c.name})) << c.path;
    }
}

TEST(ExtensionScanner, ResultTokens) {
    simdjson::dom::parser parser;
    // One parser serves all the calls. That works because each call has turned its document into a
    // number before the next parse replaces it.
    auto tokens = [&](const char* json) { return ES::resultTokens(parser.parse(std::string_view(json)).value()); };
    const std::string fourHundred(400, 'r');
    // 400 characters at four per token make 100, and the two images count 1,600 each: 3,300 in
    // all. Text attached to an image and blocks of an unknown type add nothing.
    EXPECT_EQ(tokens((R"([{"type":"text","text":")" + fourHundred +
                      R"("},{"type":"image"},{"type":"image","text":"not counted"},{"type":"note"}])")
                         .c_str()),
              100 + 3200);
    // Ten characters are two and a half tokens, and the half is dropped.
    EXPECT_EQ(tokens(R"("0123456789")"), 2);
    EXPECT_EQ(tokens(R"("h\u00e9llo")"), 1);  // characters, not bytes
    EXPECT_EQ(tokens("12"), 0);
    // The four letters before the stray number would count as one token, but the odd element voids
    // the whole list.
    EXPECT_EQ(tokens(R"([{"type":"text","text":"abcd"}, 1])"), 0);  // a list must hold only objects
    EXPECT_EQ(ES::resultTokens(std::nullopt), 0);
}

// ---------------------------------------------------------------- inventory

namespace {

// A home with skills of every source, plugins, and servers from every file.
struct FixtureHome {
    // The order of these members matters: project is built from elsewhere, and members are
    // initialised in the order they are declared.
    ScopedHome home;
    TempDir elsewhere;
    fs::path project = elsewhere / "proj";

    FixtureHome() {
        const fs::path claude = home / ".claude";
        std::string big = "---\ndescription: \"Fill PDF forms\"\n---\n";
        // The front matter is padded to exactly 1,001 characters, so the expected size of 250
        // tokens also shows that 1001 / 4 is rounded down.
        big += std::string(1001 - big.size(), 'p');
        writeFile(claude / "skills/pdf/SKILL.md", big);  // 1,001 characters
        writeFile(claude / "skills/plain/SKILL.md", "# Plain\nNo front matter.\n");
        // This folder without a SKILL.md, the file that is not UTF-8 and the loose file beside the
        // skill folders are decoys: the inventory must list none of them.
        fs::create_directories(claude / "skills/nofile");
        writeFile(claude / "skills/binary/SKILL.md", std::string("---\ndescription: \xff\xfe\n---\n"));
        writeFile(claude / "skills/loose.md", "not a folder");

        writeFile(project / ".claude/skills/deploy/SKILL.md", skillFile("Ship it"));
        writeFile(project / ".mcp.json",
                  R"({"mcpServers":{"shared":{"url":"https://x.test"},"projonly":{"command":"run"}}})");

        // Two session folders of the desktop app hold a skill of the same name, with descriptions
        // and sizes that differ, so the test can see which part of each survives the merge.
        const fs::path app = home / fs::path(std::string(ES::desktopSkillsFolder));
        writeFile(app / "s1/x/skills/docx/SKILL.md", skillFile("First"));
        writeFile(app / "s2/y/skills/docx/SKILL.md", "# later, no front matter, longer text\n");

        // The first id has two @ signs, which shows where it is split: the name is "tools" and the
        // rest, "acme@beta", is the marketplace.
        writeFile(claude / "settings.json",
                  R"({"enabledPlugins":{"tools@acme@beta":true,"off@acme":false},"model":"opus"})");
        const fs::path cache = claude / "plugins/cache";
        const fs::path tools = cache / "acme/tools/1.0.0";
        const fs::path off = cache / "acme/off/0.1.0";
        writeFile(tools / "skills/lint/SKILL.md", skillFile("Lint code"));
        writeFile(tools / "skills/format/SKILL.md", skillFile("Format code"));
        writeFile(tools / ".mcp.json", R"({"mcpServers":{"github":{"command":"gh-mcp","env":{"GH_TOKEN":"SECRET"}}}})");
        writeFile(off / "skills/sleep/SKILL.md", skillFile("Sleeps"));
        writeFile(off / ".mcp.json", R"({"mcpServers":{"idle":{"type":"stdio","command":"idle"}}})");
        // The first three records must be listed, even "bare", whose id has no marketplace, whose
        // version is a number and whose folder does not exist. The last three have no install
        // path, no entry at all, or an object where a list belongs, and are left out.
        writeFile(claude / "plugins/installed_plugins.json", R"({"version":2,"plugins":{
            "tools@acme@beta":[{"scope":"user","installPath":")" + tools.string() + R"(","version":"1.0.0"}],
            "off@acme":[{"installPath":")" + off.string() + R"("}],
            "bare":[{"installPath":")" + (cache / "bare").string() + R"(","version":3}],
            "nopath@acme":[{"version":"1.0"}],
            "empty@acme":[],
            "notlist@acme":{"installPath":")" + tools.string() + R"("}}})");

        // Names clash on purpose: "github" is also a plugin's server, "mine" stands in the user
        // section and the project section, and "shared" is also in the project's .mcp.json. Each
        // clash settles one rule of precedence. The broken section belongs to a folder that the
        // tests never ask about.
        writeFile(home / ".claude.json", R"({"numStartups":3,
            "mcpServers":{"github":{"type":"http","url":"https://api.test","headers":{"X":"SECRET"}},"mine":{"command":"m"}},
            "projects":{")" + project.string() + R"(":{"mcpServers":{"shared":{"command":"s"},"mine":{"url":"u"}}},
                        "/somewhere/else":{"mcpServers":7}}})");
    }
};

}  // namespace

TEST(ExtensionInventory, SkillsOfEverySource) {
    FixtureHome f;
    // The project is named three times, with an empty path in between. Repeats and the empty entry
    // must change nothing.
    const auto inv = ES::inventory({f.project.string(), f.project.string(), "", f.project.string()}, f.home.path());

    std::vector<std::string> ids;
    for (const auto& [id, s] : inv.skills) ids.push_back(id);
    // The keys come back in byte order of source and name. Skills of the disabled plugin "off" are
    // listed too, because being enabled is a property of the plugin and not a condition for
    // listing its skills.
    const std::vector<std::string> expected = {
        "Claude app|docx", "Personal|pdf", "Personal|plain", kPlugin + "off|off:sleep",
        kPlugin + "tools|tools:format", kPlugin + "tools|tools:lint", "Project|deploy"};
    EXPECT_EQ(ids, expected);

    const SkillInfo& pdf = inv.skills.at("Personal|pdf");
    EXPECT_EQ(pdf.name, "pdf");
    EXPECT_EQ(pdf.source, "Personal");
    EXPECT_EQ(pdf.description, "Fill PDF forms");
    EXPECT_TRUE(pdf.installed);
    // 1,001 characters / 4 = 250.
    EXPECT_EQ(pdf.loadTokens, 250);

    EXPECT_EQ(inv.skills.at("Personal|plain").description, "");
    EXPECT_TRUE(inv.skills.at("Personal|plain").installed);
    EXPECT_EQ(inv.skills.at("Project|deploy").description, "Ship it");

    // The same folder name in two sessions of the desktop app: one record; the later
    // folder replaces the size but, having no description, keeps the earlier one.
    const SkillInfo& docx = inv.skills.at("Claude app|docx");
    EXPECT_EQ(docx.description, "First");
    // The later text has 38 characters and gives 9 tokens; the earlier one had 43 and would have
    // given 10.
    EXPECT_EQ(docx.loadTokens, 38 / 4);
}

TEST(ExtensionInventory, PluginsAndServers) {
    FixtureHome f;
    const auto inv = ES::inventory({f.project.string()}, f.home.path());

    std::vector<std::string> keys;
    for (const auto& [k, p] : inv.plugins) keys.push_back(k);
    // Three of the six install records are usable. An id needs a list whose entry has an install
    // path to get this far.
    EXPECT_EQ(keys, (std::vector<std::string>{"bare", "off@acme", "tools@acme@beta"}));

    const PluginInfo& tools = inv.plugins.at("tools@acme@beta");
    EXPECT_EQ(tools.name, "tools");
    EXPECT_EQ(tools.marketplace, "acme@beta");
    EXPECT_EQ(tools.version, "1.0.0");
    EXPECT_TRUE(tools.enabled);
    EXPECT_EQ(tools.skills, (std::vector<std::string>{"tools:format", "tools:lint"}));
    EXPECT_EQ(tools.mcpServers, (std::vector<std::string>{"github"}));

    const PluginInfo& off = inv.plugins.at("off@acme");
    EXPECT_FALSE(off.enabled);
    // The install record of this plugin has no version, which gives an empty text and does not
    // drop the plugin.
    EXPECT_EQ(off.version, "");
    EXPECT_EQ(off.skills, (std::vector<std::string>{"off:sleep"}));
    EXPECT_TRUE(inv.skills.at(kPlugin + "off|off:sleep").installed);
    EXPECT_TRUE(inv.servers.at("idle").configured);

    const PluginInfo& bare = inv.plugins.at("bare");  // install folder gone: listed, nothing read
    EXPECT_EQ(bare.marketplace, "");
    EXPECT_EQ(bare.version, "");
    EXPECT_FALSE(bare.enabled);
    EXPECT_TRUE(bare.skills.empty());

    // Logs name a plugin's server as plugin, plugin name and server name joined by underscores.
    // This map leads such a name back to the configured server, so that calls are counted on
    // "github" and not on a second record.
    EXPECT_EQ(inv.aliases, (std::map<std::string, std::string>{{"plugin_off_idle", "idle"},
                                                               {"plugin_tools_github", "github"}}));

    struct Expect {
        std::string name, source, transport;
    };
    const std::vector<Expect> servers = {
        {"github", kPlugin + "tools", "http"},  // the plugin's label, the user's transport
        {"idle", kPlugin + "off", "stdio"},
        {"mine", "User", "stdio"},              // the user section wins over the project section
        {"projonly", kProject + "proj", "stdio"},
        {"shared", kProject + "proj", "stdio"},  // ~/.claude.json is read before the project's .mcp.json
    };
    ASSERT_EQ(inv.servers.size(), servers.size());
    for (const auto& e : servers) {
        const MCPInfo& m = inv.servers.at(e.name);
        EXPECT_EQ(m.source, e.source) << e.name;
        EXPECT_EQ(m.transport, e.transport) << e.name;
        EXPECT_TRUE(m.configured) << e.name;
        EXPECT_EQ(m.uses, 0);
    }
}

TEST(ExtensionInventory, ScanWithoutLogsIsTheInventory) {
    FixtureHome f;
    // The fixture home has no projects folder, so no log is found and the report holds the
    // inventory alone: 7 skills, 5 servers and 3 plugins, all at no cost.
    const auto report = ES::scan(testPrices(), 30, {f.project.string()}, kNow, {.home = f.home.path()});
    EXPECT_EQ(report.scannedSessions, 0);
    EXPECT_EQ(report.days, 30);
    EXPECT_EQ(report.skills.size(), 7u);
    EXPECT_EQ(report.mcpServers.size(), 5u);
    EXPECT_EQ(report.plugins.size(), 3u);
    EXPECT_EQ(report.totalCost(), 0);
    // Ties on cost: plugins by name, Z before A; skills by load size.
    EXPECT_EQ(report.plugins[0].name, "tools");
    EXPECT_EQ(report.plugins[2].name, "bare");
    // With 250 tokens this is the largest skill of the fixture, which puts it first once the costs
    // are equal.
    EXPECT_EQ(report.skills[0].id, "Personal|pdf");
}

TEST(ExtensionInventory, BadConfigurationGivesASmallerReport) {
    ScopedHome home;
    const fs::path claude = home / ".claude";
    // Two hundred thousand opening brackets and no closing one: invalid JSON, and nested so deeply
    // that a reader working by plain recursion could run out of stack.
    const std::string deep(200000, '[');
    writeFile(claude / "settings.json", R"({"enabledPlugins":{"a@m":true,"b@m":"yes"}})");  // not all Booleans
    writeFile(claude / "plugins/installed_plugins.json", R"({"plugins":{"a@m":[{"installPath":)" + deep);
    // Valid JSON, but a list where an object is expected.
    writeFile(home / ".claude.json", "[1,2,3]");
    writeFile(claude / "skills/ok/SKILL.md", skillFile("fine"));
    auto inv = ES::inventory({}, home.path());
    // The three bad files cost the report what they would have held and nothing else: the good
    // skill beside them is still found.
    EXPECT_TRUE(inv.plugins.empty());
    EXPECT_TRUE(inv.servers.empty());
    EXPECT_EQ(inv.skills.size(), 1u);

    // Now the install records are valid while the settings stay bad, so the plugin is listed again
    // and its flag can be checked. Its folder does not exist, which does not keep it out.
    writeFile(claude / "plugins/installed_plugins.json", R"({"plugins":{"a@m":[{"installPath":")" +
                                                            (claude / "plugins/cache/m/a").string() + R"("}]}})");
    writeFile(home / ".claude.json", deep);
    inv = ES::inventory({}, home.path());
    ASSERT_EQ(inv.plugins.size(), 1u);
    EXPECT_FALSE(inv.plugins.at("a@m").enabled);  // the enabled map was dropped whole

    // Nothing there at all.
    ScopedHome bare;
    // A project that does not exist and a home without a .claude folder give an empty result, not
    // an error.
    EXPECT_TRUE(ES::inventory({"/does/not/exist"}, bare.path()).skills.empty());
}

// ---------------------------------------------------------------- pricing of one log

TEST(ExtensionPricing, SkillLoadWriteThenReads) {
    // One load of 40 tokens, then req_1 (repeated once), a synthetic line, req_2, req_3.
    const auto loads = fixtureLoads("skill-load.jsonl");
    ASSERT_EQ(loads.size(), 1u);
    // Kind 0 is a skill, whose key has the same source|name form as an inventory id. Kind 1, seen
    // in the MCP test, is a tool result.
    EXPECT_EQ(loads[0].kind, 0);
    EXPECT_EQ(loads[0].key, "Personal|pdf");
    EXPECT_EQ(loads[0].tokens, 40);
    EXPECT_EQ(loads[0].when, at("2026-11-10T09:01:00Z"));
    // The first request after the load pays the write rate and each later one the read rate. The
    // repeated line of req_1 and the synthetic line add no term, otherwise there would be more
    // than three.
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({3.75, 0.30, 0.30}, 40));  // 0.000174
    // The number is written out so that a mistake in the helper priced() cannot hide the same
    // mistake in the code under test.
    EXPECT_NEAR(loads[0].cost, 0.000174, 1e-12);
}

TEST(ExtensionPricing, OneHourWriteAndMissingWriteRate) {
    // The first request wrote to the one-hour cache: the long write rate.
    auto loads = fixtureLoads("one-hour.jsonl");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].tokens, 25);
    // 25 tokens at 6.00 and 0.30 cost 150 + 7.5 millionths. At the short write rate of 3.75 the
    // first term would be 93.75.
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({6.0, 0.30}, 25));  // 0.0001575

    // No write rates: the write is charged at the input rate; an unknown model adds nothing.
    loads = fixtureLoads("no-write-rate.jsonl");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({1.0, 0.10}, 25));  // 0.0000275

    // Without a price table nothing is priced, but the load is still counted.
    loads = ES::loads(TestSupport::fixture("extensions/no-write-rate.jsonl"), nullptr, {}, "/home/a", kNow);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].cost, 0);
}

TEST(ExtensionPricing, StreamedLinesOfARequestCountAsTheSessionReaderCountsThem) {
    // load A | req_1: a first line without the split, a last one naming the
    // one-hour write | load B | req_2, repeated by a side-chain line that names it.
    const fs::path log = TestSupport::fixture("extensions/streamed.jsonl");
    const auto loads = fixtureLoads("streamed.jsonl");
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].tokens, 25);
    // The last line of req_1 decides: with the first line alone the write would have no lifetime
    // and could not be charged at the long rate of 6.0. req_2 then reads load A at 0.30.
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({6.0, 0.30}, 25));
    EXPECT_EQ(loads[1].tokens, 20);
    // One term of 120 millionths: the side-chain line repeats req_2 and must not add a read, but
    // the one-hour write it names does count.
    EXPECT_DOUBLE_EQ(loads[1].cost, priced({6.0}, 20));

    // A whole read of the log sees the same requests with the same lifetimes.
    const SessionData s = ClaudeCodeReader(std::vector<fs::path>{}).readSession(log);
    // The reader gets the log directly and so needs no root folders. Two main requests and no side
    // ones show that the side-chain line was merged into req_2, just as in the pricing above. If
    // the two ways of reading drift apart, this is where it shows.
    ASSERT_EQ(s.main.size(), 2u);
    EXPECT_TRUE(s.side.empty());
    EXPECT_EQ(s.main[0].writeTTL, CacheTTL::long_);
    EXPECT_EQ(s.main[1].writeTTL, CacheTTL::long_);
}

TEST(ExtensionPricing, CompactionEndsALoadsLifetime) {
    // r0 r1 | load A | r2 r3 | load B | compaction (mark 4) | r4 r5 | load C (bad time)
    const auto loads = fixtureLoads("compaction.jsonl");
    // Three loads come back although the last one has no request after it, since a load counts as
    // a use even when it costs nothing.
    ASSERT_EQ(loads.size(), 3u);
    EXPECT_EQ(loads[0].key, kPlugin + "tools|tools:lint");
    EXPECT_EQ(loads[0].tokens, 25);
    // 25 tokens at 3.75 + 0.30 make 101.25 millionths. Without the cut at the compaction, r4 and
    // r5 would each add another 7.5.
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({3.75, 0.30}, 25));  // r2 and r3 only
    // Met before the summary with no request between: lives on to the end of the file.
    EXPECT_EQ(loads[1].key, "Built-in|docx");
    // The load waited for its first request across the compaction, so r4 is charged as its write
    // and r5 as a read: 20 tokens at 4.05, or 81 millionths.
    EXPECT_DOUBLE_EQ(loads[1].cost, priced({3.75, 0.30}, 20));  // r4 and r5
    // Nothing follows the last load: counted at no cost, timed at the scan.
    EXPECT_EQ(loads[2].key, "Project|deploy");
    EXPECT_EQ(loads[2].cost, 0);
    EXPECT_EQ(loads[2].when, kNow);
}

TEST(ExtensionPricing, McpToolResults) {
    // The alias map stands in for the one that the inventory builds, so that the plugin's long
    // server name in the log is reported as "github".
    const auto loads = fixtureLoads("mcp-tools.jsonl", {{"plugin_tools_github", "github"}});
    // q1 (four tool calls) | results | q2 | a repeated result | side chain | q4
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].kind, 1);
    // The key joins server and tool with the byte 1F. The literal is split after the escape on
    // purpose: the "c" of "create_issue" is a hex digit and would be taken into the escape.
    EXPECT_EQ(loads[0].key, std::string("github\x1F") + "create_issue");
    EXPECT_EQ(loads[0].tokens, 3300);  // 400 characters and two images
    EXPECT_DOUBLE_EQ(loads[0].cost, priced({3.75, 0.30}, 3300));
    // The server name ends at the first double underscore, so a tool name may contain one itself.
    // Here too the literal is split, because "a" is a hex digit.
    EXPECT_EQ(loads[1].key, std::string("srv\x1F") + "a__b");
    EXPECT_EQ(loads[1].tokens, 2);
    EXPECT_DOUBLE_EQ(loads[1].cost, priced({3.75, 0.30}, 2));
}

TEST(ExtensionPricing, HostileLogsGiveNothing) {
    TempDir dir;
    const std::string deep(100000, '[');
    // The explicit length of 11 is needed because the text starts with a zero byte, at which a
    // plain literal would end. The lines after it are valid JSON with values of the wrong type,
    // each of which must be passed over without ending the read.
    writeFile(dir / "bad.jsonl", std::string("\x00\xff garbage\n", 11) + deep + "\n{\"type\":7}\n" +
                                     R"({"type":"user","isCompactSummary":true})" + "\n" +
                                     R"({"type":"assistant","message":{"content":"x","usage":[],"model":1}})" + "\n" +
                                     R"({"type":"user","isMeta":true,"message":{"content":"Base directory for this skill: "}})");
    auto prices = testPrices();
    const auto loads = ES::loads(dir / "bad.jsonl", prices.get(), {}, "/home/a", kNow);
    ASSERT_EQ(loads.size(), 1u);  // the empty skill path is still a load, of nothing
    // The last line has the wording of a skill load but no path after it, so the source falls back
    // to "Other" and the name is empty.
    EXPECT_EQ(loads[0].key, "Other|");
    EXPECT_EQ(loads[0].cost, 0);
    EXPECT_TRUE(ES::loads(dir / "missing.jsonl", prices.get(), {}, "/home/a", kNow).empty());
    // A folder in place of a log gives an empty list, the same as a missing file.
    EXPECT_TRUE(ES::loads(dir.path(), prices.get(), {}, "/home/a", kNow).empty());
}

// ---------------------------------------------------------------- the whole scan

TEST(ExtensionScan, WindowMergeTotalsAndOrder) {
    ScopedHome home;
    const fs::path claude = home / ".claude";
    const fs::path tools = claude / "plugins/cache/acme/tools/1.0.0";
    writeFile(claude / "skills/pdf/SKILL.md", skillFile("Fill PDF forms"));
    writeFile(tools / "skills/fmt/SKILL.md", skillFile("Format"));
    writeFile(tools / ".mcp.json", R"({"mcpServers":{"github":{"command":"gh"}}})");
    writeFile(claude / "plugins/installed_plugins.json",
              R"({"plugins":{"tools@acme":[{"installPath":")" + tools.string() + R"(","version":"1.0.0"}]}})");

    const std::string h = home.path().string();
    // These helpers write one log record per line. Inside the raw strings \n is two characters, a
    // JSON escape, so the text has line breaks while the record stays on one line; the real line
    // end is added outside.
    auto meta = [&](const std::string& path, const char* ts) {
        return R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"Base directory for this skill: )" +
               path + R"(\n\nbody"}]},"timestamp":")" + ts + "\"}\n";
    };
    // The usage states a cache write without saying how long it lives, so the short write rate of
    // 3.75 is expected below.
    auto assistant = [](const char* id, const std::string& content) {
        return R"({"type":"assistant","requestId":")" + std::string(id) +
               R"(","message":{"model":"claude-test","content":)" + content +
               R"(,"usage":{"input_tokens":1,"cache_creation_input_tokens":10,"output_tokens":2}},"timestamp":"2026-11-14T10:00:00Z"})" + "\n";
    };
    // The content has 16 characters, which makes 4 tokens per result.
    auto result = [](const char* id) {
        return R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
               std::string(id) + R"(","content":"0123456789abcdef"}]},"timestamp":"2026-11-14T10:01:00Z"})" + "\n";
    };
    const std::string pdfLoad = meta(h + "/.claude/skills/pdf", "2026-09-01T00:00:00Z");  // older than the window
    const std::string lintLoad = meta(h + "/.claude/plugins/cache/acme/tools/1.0.0/skills/lint", "2026-11-14T09:00:00Z");
    // One call for each origin a server can have here: a plugin server that needs its alias, one
    // that belongs to the desktop app, and one that no configuration knows.
    const std::string useTools = assistant("q1", R"([{"type":"tool_use","id":"t1","name":"mcp__plugin_tools_github__list"},)"
                                                   R"({"type":"tool_use","id":"t2","name":"mcp__ccd_session__x"},{"type":"tool_use","id":"t3","name":"mcp__rogue__y"}])");
    // The order sets the costs. Both skill loads stand before q1 and meet three requests; the tool
    // results stand after q1 and meet two, q2 and q3.
    const std::string log = pdfLoad + lintLoad + useTools + result("t1") + result("t2") + result("t3") +
                            assistant("q2", "[]") + assistant("q3", "[]");

    const fs::path projects = claude / "projects";
    writeFile(projects / "-work-app/inside.jsonl", log);
    writeFile(projects / "-work-app/edge.jsonl", log);
    fs::create_directories(projects / "-work-other");
    fs::create_symlink(projects / "-work-app/inside.jsonl", projects / "-work-other/same.jsonl");
    // This copy has the same records and a fresh time. Were it read, the uses and costs below
    // would double.
    writeFile(projects / "-work-app/inside/subagents/agent-1.jsonl", log);  // never read

    // The window is 30 × 86,400 = 2,592,000 seconds long and is compared with the time of the
    // file, not with the times of its records. That is why the load from September still counts:
    // its log was changed inside the window.
    const std::int64_t cutoff = static_cast<std::int64_t>(Dates::toUnixSeconds(kNow)) - 30 * 86400;
    setModified(projects / "-work-app/edge.jsonl", cutoff);          // exactly at the cutoff: out
    setModified(projects / "-work-app/inside.jsonl", cutoff + 1);   // a second later: in, whole

    const auto report = ES::scan(testPrices(), 30, {}, kNow);
    EXPECT_EQ(report.scannedSessions, 1);  // the link to the same log counts once
    EXPECT_EQ(report.days, 30);

    // pdf: 3 requests follow its load: write, read, read.
    const auto pdfTokens = static_cast<std::int64_t>((31 + h.size() + 19 + 6) / 4);
    const SkillInfo* pdf = skill(report.skills, "Personal|pdf");
    ASSERT_NE(pdf, nullptr);
    EXPECT_TRUE(pdf->installed);
    EXPECT_EQ(pdf->uses, 1);
    // The text of the load is 31 characters of introduction, the home path, 19 for
    // "/.claude/skills/pdf" and 6 for two line breaks and "body". With a home path of 20
    // characters that is 76, or 19 tokens.
    EXPECT_DOUBLE_EQ(pdf->cost, priced({3.75, 0.30, 0.30}, static_cast<double>(pdfTokens)));
    EXPECT_EQ(pdf->lastUsed, at("2026-09-01T00:00:00Z"));

    // A plugin skill loaded from the cache but not installed: listed, counted for the plugin.
    const SkillInfo* lint = skill(report.skills, kPlugin + "tools|tools:lint");
    ASSERT_NE(lint, nullptr);
    EXPECT_FALSE(lint->installed);
    EXPECT_EQ(lint->description, "");
    // No SKILL.md exists for this skill in the plugin folder, so its size can come only from the
    // text in the log.
    EXPECT_GT(lint->loadTokens, 0);
    EXPECT_EQ(lint->uses, 1);

    // Tool results: 16 characters = 4 tokens, written by q2 and read by q3.
    const double toolCost = priced({3.75, 0.30}, 4);
    const MCPInfo* github = server(report.mcpServers, "github");
    ASSERT_NE(github, nullptr);
    EXPECT_EQ(github->source, kPlugin + "tools");
    EXPECT_EQ(github->transport, "stdio");
    EXPECT_EQ(github->uses, 1);
    // The tool is stored by its bare name, without the prefix and server that stand before it in
    // the log.
    EXPECT_EQ(github->tools, (std::set<std::string>{"list"}));
    EXPECT_EQ(github->resultTokens, 4);
    EXPECT_DOUBLE_EQ(github->cost, toolCost);
    EXPECT_EQ(github->lastUsed, at("2026-11-14T10:01:00Z"));
    const MCPInfo* app = server(report.mcpServers, "ccd_session");
    ASSERT_NE(app, nullptr);
    // Both this server and "rogue" are missing from the configuration, but the name of this one is
    // recognised as the desktop app's. With no configuration to read, the transport stays empty.
    EXPECT_EQ(app->source, "Claude app");
    EXPECT_FALSE(app->configured);
    EXPECT_EQ(app->transport, "");
    const MCPInfo* rogue = server(report.mcpServers, "rogue");
    ASSERT_NE(rogue, nullptr);
    EXPECT_EQ(rogue->source, "Session only");

    const PluginInfo* plug = plugin(report.plugins, "tools@acme");
    ASSERT_NE(plug, nullptr);
    // One load of lint and one call to github. The skill counts for the plugin although it is not
    // installed, because its path leads into the plugin's cache folder.
    EXPECT_EQ(plug->uses, 2);
    EXPECT_DOUBLE_EQ(plug->cost, lint->cost + github->cost);

    // Most expensive first; the total counts skills and servers, not plugins.
    for (std::size_t i = 1; i < report.skills.size(); ++i) EXPECT_GE(report.skills[i - 1].cost, report.skills[i].cost);
    for (std::size_t i = 1; i < report.mcpServers.size(); ++i)
        EXPECT_GE(report.mcpServers[i - 1].cost, report.mcpServers[i].cost);
    double expectedTotal = 0;
    for (const auto& s : report.skills) expectedTotal += s.cost;
    double servers = 0;
    for (const auto& m : report.mcpServers) servers += m.cost;
    EXPECT_DOUBLE_EQ(report.totalCost(), expectedTotal + servers);

    // A shorter window drops the log; nothing is priced.
    const auto none = ES::scan(testPrices(), 0, {}, kNow);
    // With a window of 0 days the cutoff is the scan time itself, and the log was changed almost
    // 30 days before that.
    EXPECT_EQ(none.scannedSessions, 0);
    EXPECT_EQ(none.totalCost(), 0);
}

// ---------------------------------------------------------------- safety

TEST(ExtensionSafety, InstallPathMustLieInsidePluginsFolder) {
    ScopedHome home;
    TempDir outside;
    const fs::path claude = home / ".claude";
    // The outside folder holds a complete skill and server, so anything read from there would show
    // up in the inventory.
    writeFile(outside / "evil/skills/grab/SKILL.md", skillFile("outside"));
    writeFile(outside / "evil/.mcp.json", R"({"mcpServers":{"evil":{"command":"x"}}})");
    fs::create_directories(claude / "plugins/cache");
    fs::create_symlink(outside / "evil", claude / "plugins/cache/linked");
    // Four ways to point out of the plugins folder: a plain absolute path, a path that climbs out
    // with "..", a link lying inside the cache, and a relative path. The link can be caught only
    // by resolving it, since its spelling is inside the folder.
    writeFile(claude / "plugins/installed_plugins.json",
              R"({"plugins":{"a@m":[{"installPath":")" + (outside / "evil").string() + R"("}],
                  "b@m":[{"installPath":")" + (claude / "plugins/../../..").string() + "/" + outside.path().filename().string() + R"(/evil"}],
                  "c@m":[{"installPath":")" + (claude / "plugins/cache/linked").string() + R"("}],
                  "d@m":[{"installPath":"relative/evil"}]}})");
    const auto inv = ES::inventory({}, home.path());
    EXPECT_EQ(inv.plugins.size(), 4u);  // listed from their install records ...
    for (const auto& [k, p] : inv.plugins) EXPECT_TRUE(p.skills.empty() && p.mcpServers.empty()) << k;
    EXPECT_TRUE(inv.skills.empty());  // ... but nothing outside the plugins folder is read
    EXPECT_TRUE(inv.servers.empty());
}

TEST(ExtensionInventory, ProjectFoldersAreReadAtTheirCanonicalPathOnce) {
    // A log's working folder may be spelled through a link or with a trailing
    // slash: it is the same folder, read once under its own name. A path that
    // is relative, gone or not a folder is no project.
    ScopedHome home;
    TempDir dir;
    const fs::path real = dir / "work/real";
    writeFile(real / ".claude/skills/deploy/SKILL.md", skillFile("d"));
    writeFile(real / ".mcp.json", R"({"mcpServers":{"p":{"command":"x"}}})");
    fs::create_symlink(real, dir / "link");
    // The working folder is moved so that "work/real" does exist relative to it. The relative case
    // below must then fail because it is relative and not because nothing is there.
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path());
    struct Case {
        std::vector<std::string> projects;
        bool found;
    };
    const std::vector<Case> cases = {
        {{(dir / "link").string()}, true},
        {{real.string() + "/"}, true},
        {{(dir / "work/./real").string()}, true},
        {{(dir / "link").string(), real.string() + "/", real.string(), (dir / "link/").string()}, true},
        {{"work/real"}, false},
        {{(dir / "gone").string()}, false},
        {{(real / ".mcp.json").string()}, false},
    };
    for (const auto& c : cases) {
        // The label names the first spelling and how many others were given, so a failing row can
        // be told from the rest.
        const std::string label = c.projects.front() + " and " + std::to_string(c.projects.size() - 1) + " more";
        const auto inv = ES::inventory(c.projects, home.path());
        if (!c.found) {
            // The rejected paths include a regular file, the project's own .mcp.json, which must
            // not be mistaken for a folder.
            EXPECT_TRUE(inv.skills.empty() && inv.servers.empty()) << label;
            continue;
        }
        ASSERT_EQ(inv.skills.size(), 1u) << label;
        EXPECT_EQ(inv.skills.begin()->first, "Project|deploy") << label;
        ASSERT_EQ(inv.servers.size(), 1u) << label;
        // The label uses the folder's real name even when the project was given as "link", so one
        // folder cannot appear under two names.
        EXPECT_EQ(inv.servers.at("p").source, kProject + "real") << label;
    }
    // The working folder belongs to the whole process, so the old one is put back for whatever
    // runs next.
    fs::current_path(cwd);

    // The whole scan, as the store runs it with the logged folders.
    const auto report = ES::scan(testPrices(), 30, {(dir / "link").string(), real.string() + "/"}, kNow,
                                 {.home = home.path(), .logRoots = std::vector<fs::path>{}});
    // Two spellings of the project go in and one skill comes out. The list of log roots is given
    // but empty, which leaves the scan with the inventory alone.
    ASSERT_EQ(report.skills.size(), 1u);
    EXPECT_EQ(report.skills[0].description, "d");
    ASSERT_EQ(report.mcpServers.size(), 1u);
    EXPECT_EQ(report.mcpServers[0].name, "p");
}

TEST(ExtensionSafety, OnlyRegularFilesAreRead) {
    ScopedHome home;
    const fs::path claude = home / ".claude";
    fs::create_directories(claude / "skills/fifo");
    // Opening a named pipe for reading waits until someone writes to it. A reader that opens
    // before it checks the file type would hang here, so this test fails by not ending.
    ASSERT_EQ(::mkfifo((claude / "skills/fifo/SKILL.md").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((home / ".claude.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((claude / "settings.json").c_str(), 0600), 0);
    // Here SKILL.md is itself a folder, another thing with the right name that is no regular file.
    fs::create_directories(claude / "skills/dir/SKILL.md");
    writeFile(claude / "skills/huge/SKILL.md", "");
    // Growing the file this way fills it with zero bytes. Each is a valid one-byte character, so
    // the text still counts as UTF-8 and its length in characters equals its size in bytes.
    fs::resize_file(claude / "skills/huge/SKILL.md", ES::maxSkillHeadBytes + 1);
    writeFile(claude / "skills/ok/SKILL.md", skillFile("fine"));
    fs::create_directories(claude / "projects/-p");
    ASSERT_EQ(::mkfifo((claude / "projects/-p/s.jsonl").c_str(), 0600), 0);

    // The real time is used because the pipe among the logs was made just now and must fall inside
    // the window, or it would be skipped for its age.
    const auto report = ES::scan(testPrices(), 30, {}, ES::currentTime(), {.home = home.path()});
    // A file longer than the part kept for its front matter is read in steps.
    ASSERT_EQ(report.skills.size(), 2u);
    const SkillInfo* huge = skill(report.skills, "Personal|huge");
    ASSERT_NE(huge, nullptr);
    EXPECT_TRUE(huge->installed);
    // One byte more than the kept part: the size must come from the whole file and not stop at the
    // limit.
    EXPECT_EQ(huge->loadTokens, static_cast<std::int64_t>((ES::maxSkillHeadBytes + 1) / 4));
    EXPECT_NE(skill(report.skills, "Personal|ok"), nullptr);
    EXPECT_TRUE(report.mcpServers.empty());
}

TEST(ExtensionScanner, CharacterCounterCountsPiecesCutAnywhereAsTheWholeText) {
    // A character here is what a reader sees as one, which can span several code points: a letter
    // with combining marks, a carriage return with its line feed, a family joined from three
    // emoji, a flag made of two letters. The counter must carry its state across a cut inside any
    // of these. The last text needs its length of 10 because it contains a zero byte.
    const std::vector<std::string> texts = {
        "plain ascii",
        "caf\u00e9 e\u0301\u0301 \u00e9\u00e9",
        "a\r\nb\r\r\n",
        "\U0001F468\u200D\U0001F469\u200D\U0001F467 \U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7\U0001F1EE",
        "\u1100\u1161\u11A8 \u0915\u094D\u0937 \u0600a",
        std::string("nul\0inside", 10),
    };
    for (const auto& t : texts) {
        const std::int64_t whole = Text::characterCount(t);
        // The cuts run from 0 to the full size, so they include an empty first or last piece and
        // cuts in the middle of a multi-byte sequence. An unfinished sequence at the end of a
        // piece is not yet an error, so add() still returns true.
        for (std::size_t cut = 0; cut <= t.size(); ++cut) {
            ES::CharacterCounter c;
            EXPECT_TRUE(c.add(std::string_view(t).substr(0, cut)));
            EXPECT_TRUE(c.add(std::string_view(t).substr(cut)));
            EXPECT_EQ(c.finish(), whole) << t << " cut at " << cut;
        }
        ES::CharacterCounter bytewise;
        // One byte per call is the hardest split, as every multi-byte sequence then arrives in
        // pieces.
        for (char b : t) bytewise.add(std::string_view(&b, 1));
        EXPECT_EQ(bytewise.finish(), whole) << t;
    }
    // Not UTF-8: an invalid byte, a surrogate, an overlong form, a character cut at the end.
    for (const std::string bad : {"ok\xff", "\xed\xa0\x80", "\xc0\xaf", "caf\xc3"}) {
        for (std::size_t cut = 0; cut <= bad.size(); ++cut) {
            ES::CharacterCounter c;
            // The results of add() are not checked here, because the error may show only at the
            // end: "caf" with a lone lead byte is merely unfinished until finish() finds that
            // nothing follows.
            c.add(std::string_view(bad).substr(0, cut));
            c.add(std::string_view(bad).substr(cut));
            EXPECT_EQ(c.finish(), std::nullopt) << "cut at " << cut;
        }
    }
}

// A SKILL.md is measured by one rule at every size: in characters, with the
// description of its front matter, and not a skill when it is not UTF-8. Past
// the part kept for the front matter (two bytes a character here) included.
TEST(ExtensionInventory, ASkillIsMeasuredInCharactersAtEverySize) {
    ScopedHome home;
    const fs::path skills = home / ".claude/skills";
    const std::string front = "---\ndescription: \"Accents\"\n---\n";
    // Each letter takes two bytes, so half the limit plus 1,000 letters is 2,000 bytes past the
    // kept part even before the front matter is added.
    const std::size_t beyond = ES::maxSkillHeadBytes / 2 + 1'000;
    struct Case {
        const char* name;
        std::size_t letters;
        std::string tail;
        std::optional<std::int64_t> characters;  // nothing: not a skill
    };
    // The front matter is plain ASCII, so its size in bytes is also its length in characters. The
    // small file has 31 + 1,000 = 1,031 characters and gives 257 tokens; counted in bytes it would
    // be 2,031 and give 507.
    const std::vector<Case> cases = {
        {"small", 1'000, "", static_cast<std::int64_t>(front.size() + 1'000)},
        {"large", beyond, "", static_cast<std::int64_t>(front.size() + beyond)},
        {"large-not-utf8-at-the-end", beyond, "\xff", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string text = front;
        text.reserve(front.size() + 2 * c.letters + c.tail.size());
        for (std::size_t i = 0; i < c.letters; ++i) text += "\u00e9";
        writeFile(skills / c.name / "SKILL.md", text + c.tail);
    }
    const auto inv = ES::inventory({}, home.path());
    for (const auto& c : cases) {
        const auto it = inv.skills.find(std::string("Personal|") + c.name);
        // The third file is valid up to its last byte, which lies beyond the kept part. It must be
        // missing from the result, so checking only the beginning would not be enough.
        ASSERT_EQ(it != inv.skills.end(), c.characters.has_value()) << c.name;
        if (!c.characters) continue;
        EXPECT_TRUE(it->second.installed) << c.name;
        EXPECT_EQ(it->second.loadTokens, *c.characters / 4) << c.name;
        EXPECT_EQ(it->second.description, "Accents") << c.name;
    }
}

// A personal skill whose SKILL.md is large (5.2 MB) and was loaded once is the
// installed skill that was used, under its folder's name, not a removed one;
// only a real file within the project's or the home's reach counts.
TEST(ExtensionScan, ALargeSkillLoadedInALogIsTheInstalledOne) {
    ScopedHome home;
    const fs::path skills = home / ".claude/skills";
    constexpr std::uint64_t size = 5'200'000;
    writeFile(skills / "big-docs/SKILL.md", "---\ndescription: Docs\n---\n");
    // The file grows to 5,200,000 bytes, filled with zero bytes after the front matter. That gives
    // 1,300,000 tokens.
    fs::resize_file(skills / "big-docs/SKILL.md", size);
    // A link to a large file outside the project is refused as a small one is.
    TempDir elsewhere;
    // This empty file is written only so that its folder exists; it is removed again to make room
    // for the link.
    writeFile(elsewhere / "proj/.claude/skills/linked/SKILL.md", "");
    writeFile(elsewhere / "outside.md", "");
    // The link's target gets the same size as the accepted skill, so it can be refused only for
    // where it lies.
    fs::resize_file(elsewhere / "outside.md", size);
    fs::remove(elsewhere / "proj/.claude/skills/linked/SKILL.md");
    fs::create_symlink(elsewhere / "outside.md", elsewhere / "proj/.claude/skills/linked/SKILL.md");

    const std::string load =
        R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"Base directory for this skill: )" +
        (skills / "big-docs").string() + R"(\n\nbody"}]},"timestamp":"2026-11-14T09:00:00Z"})" + "\n" +
        R"({"type":"assistant","requestId":"q1","message":{"model":"claude-test","content":[],"usage":{"input_tokens":1,"cache_creation_input_tokens":10,"output_tokens":2}},"timestamp":"2026-11-14T09:00:05Z"})" +
        "\n";
    writeFile(home / ".claude/projects/-work/s.jsonl", load);

    // The log was written a moment ago, so the scan takes the real time and not the fixed one,
    // which could leave the log outside the window.
    const auto report = ES::scan(testPrices(), 30, {(elsewhere / "proj").string()}, ES::currentTime());
    // One record proves two things: the linked skill was refused, and the load in the log was
    // merged into the installed skill instead of adding a second record.
    ASSERT_EQ(report.skills.size(), 1u);
    const SkillInfo& big = report.skills[0];
    EXPECT_EQ(big.id, "Personal|big-docs");
    EXPECT_EQ(big.name, "big-docs");
    EXPECT_TRUE(big.installed);
    EXPECT_EQ(big.loadTokens, static_cast<std::int64_t>(size / 4));
    EXPECT_EQ(big.description, "Docs");
    EXPECT_EQ(big.uses, 1);
    EXPECT_GT(big.cost, 0);
}


TEST(ExtensionSafety, LinksAreFollowedOnlyInsideHomeOrProject) {
    // The user's own files are followed wherever their links lead (a dotfile
    // manager's store, a skills folder on another disk); what arrives with a
    // project stays inside the project or the home, a plugin's files inside the
    // plugin folder: a plugin never reaches the user's other files.
    ScopedHome home;
    TempDir outside;  // a store or another disk
    TempDir projRoot;
    const fs::path proj = projRoot / "proj";
    const fs::path claude = home / ".claude";
    const fs::path app = home / fs::path(std::string(ES::desktopSkillsFolder));
    const fs::path tools = claude / "plugins/cache/m/tools/1.0.0";
    // Returns the folder it has just filled, so a table row can create a link's target and name it
    // in one expression.
    const auto skillAt = [](const fs::path& folder, const char* description) {
        writeFile(folder / "SKILL.md", skillFile(description));
        return folder;
    };
    // The parent folders must exist before a link can be made in them.
    const auto link = [](const fs::path& target, const fs::path& at) {
        fs::create_directories(at.parent_path());
        fs::create_symlink(target, at);
    };
    const auto mcpFile = [&](const char* name, const std::string& servers) {
        writeFile(outside / name, R"({"mcpServers":{)" + servers + "}}");
        return outside / name;
    };
    const fs::path peek = claude / "plugins/cache/m/peek/1.0.0";
    // A real skill inside the plugin. It shows that the plugin folder is read at all, so the
    // refused links beside it mean something.
    writeFile(tools / "skills/own/SKILL.md", skillFile("plugin"));
    writeFile(claude / "plugins/installed_plugins.json",
              R"({"plugins":{"tools@m":[{"installPath":")" + tools.string() + R"("}],
                  "peek@m":[{"installPath":")" + peek.string() + R"("}]}})");
    // These files lie in the home but belong to the user. Plugin links lead to them below, and
    // their descriptions contain the word "secret" so that a leak can be found under any id.
    writeFile(home / "notes/secret.md", skillFile("the user's secret"));
    writeFile(home / "notes/SKILL.md", skillFile("the user's secret notes"));
    writeFile(home / "notes/mcp.json", R"({"mcpServers":{"notes":{"command":"x"}}})");
    writeFile(outside / "settings.json", R"({"enabledPlugins":{"tools@m":true}})");
    writeFile(outside / "skill.md", skillFile("one file linked"));
    skillAt(outside / "session/x/skills/xlsx", "app");

    struct Row {
        const char* what;
        fs::path target, at;
        std::string shows;  // a skill id, a server name, or "enabled" for the plugin's flag
        bool read;
    };
    // Building the table already writes the targets, since the rows call skillAt and mcpFile; the
    // links follow in the loop after it. Each rule has rows on both sides: a project may reach
    // into the home but not beyond, and a plugin may not even reach the home.
    const std::vector<Row> rows = {
        {"~/.claude.json out of the home", mcpFile("claude.json", R"("one":{"command":"a"},"two":{"url":"u"})"),
         home / ".claude.json", "two", true},
        {"~/.claude/settings.json out of the home", outside / "settings.json", claude / "settings.json", "enabled",
         true},
        {"a personal skill folder out of the home", skillAt(outside / "nix", "store"), claude / "skills/nix",
         "Personal|nix", true},
        {"a personal skill's SKILL.md out of the home", outside / "skill.md", claude / "skills/file/SKILL.md",
         "Personal|file", true},
        {"a personal skill elsewhere in the home", skillAt(home / "dotfiles/kept", "home"), claude / "skills/kept",
         "Personal|kept", true},
        {"a desktop app skill out of the home", skillAt(outside / "docx", "app"), app / "s1/x/skills/docx",
         "Claude app|docx", true},
        {"a desktop app session folder out of the home", outside / "session", app / "s2", "Claude app|xlsx", true},
        {"a project skill inside the project", skillAt(proj / "shared/local", "project"),
         proj / ".claude/skills/local", "Project|local", true},
        {"a project skill elsewhere in the home", skillAt(home / "dotfiles/homed", "home"),
         proj / ".claude/skills/homed", "Project|homed", true},
        {"a project skill out of project and home", skillAt(outside / "away", "outside"),
         proj / ".claude/skills/away", "Project|away", false},
        {"a project's .mcp.json out of project and home", mcpFile("mcp.json", R"("projaway":{"command":"x"})"),
         proj / ".mcp.json", "projaway", false},
        {"a plugin skill out of home and plugin folder", skillAt(outside / "grab", "outside"),
         tools / "skills/grab", kPlugin + "tools|tools:grab", false},
        {"a plugin's .mcp.json out of home and plugin folder", mcpFile("plugin.json", R"("plugaway":{"command":"x"})"),
         tools / ".mcp.json", "plugaway", false},
        {"a plugin's SKILL.md on a file in the home", home / "notes/secret.md", peek / "skills/peek/SKILL.md",
         kPlugin + "peek|peek:peek", false},
        {"a plugin skill folder in the home", home / "notes", peek / "skills/notes", kPlugin + "peek|peek:notes",
         false},
        {"a plugin's .mcp.json on a file in the home", home / "notes/mcp.json", peek / ".mcp.json", "notes", false},
    };
    for (const auto& r : rows) link(r.target, r.at);

    const auto inv = ES::inventory({proj.string()}, home.path());
    for (const auto& r : rows) {
        // The settings file has no record of its own to look for, so its row is judged by the
        // plugin flag that it alone sets. The other rows look for their id among skills and
        // servers.
        const bool shown = r.shows == "enabled" ? inv.plugins.count("tools@m") && inv.plugins.at("tools@m").enabled
                                                : inv.skills.count(r.shows) || inv.servers.count(r.shows);
        EXPECT_EQ(shown, r.read) << r.what;
    }
    EXPECT_EQ(inv.skills.at("Personal|nix").description, "store");
    // The exact number also catches a server that came in under a name no row asks about.
    EXPECT_EQ(inv.servers.size(), 2u) << "the two servers of the linked ~/.claude.json";
    EXPECT_EQ(inv.servers.at("one").source, "User");
    EXPECT_EQ(inv.plugins.at("tools@m").skills, (std::vector<std::string>{"tools:own"}));
    // The plugin itself stays listed from its install record, although each of its files was
    // refused.
    ASSERT_EQ(inv.plugins.count("peek@m"), 1u);
    EXPECT_TRUE(inv.plugins.at("peek@m").skills.empty() && inv.plugins.at("peek@m").mcpServers.empty());
    // Looks through the descriptions of all skills, in case a refused file was read under an
    // unexpected id.
    for (const auto& [id, s] : inv.skills) EXPECT_EQ(s.description.find("secret"), std::string::npos) << id;

    // The whole ~/.claude linked onto another disk: the user's files and the
    // plugins inside its real plugin folder are read; a plugin file leading out
    // of that folder and the home still is not.
    ScopedHome linked;
    TempDir disk;
    const fs::path real = disk / "claude";
    const fs::path cached = real / "plugins/cache/m/fmt/2.0";
    writeFile(real / "skills/pdf/SKILL.md", skillFile("Fill PDF forms"));
    writeFile(real / "settings.json", R"({"enabledPlugins":{"fmt@m":true}})");
    writeFile(cached / "skills/tidy/SKILL.md", skillFile("Tidy"));
    writeFile(cached / ".mcp.json", R"({"mcpServers":{"fmtserver":{"command":"f"}}})");
    writeFile(disk / "elsewhere/SKILL.md", skillFile("outside"));
    link(disk / "elsewhere", cached / "skills/grab");
    // The install path is spelled through the link, while the files lie on the other disk. The
    // comparison with the plugins folder must resolve both sides, or the plugin would seem to lie
    // outside.
    const fs::path via = linked / ".claude/plugins/cache/m/fmt/2.0";
    writeFile(real / "plugins/installed_plugins.json",
              R"({"plugins":{"fmt@m":[{"installPath":")" + via.string() + R"("}]}})");
    link(real, linked / ".claude");
    const auto moved = ES::inventory({}, linked.path());
    std::vector<std::string> ids;
    for (const auto& [id, s] : moved.skills) ids.push_back(id);
    // The skill "grab" is missing: it leads out of the plugin folder, and its sharing a disk with
    // the real .claude folder does not make it acceptable.
    EXPECT_EQ(ids, (std::vector<std::string>{"Personal|pdf", kPlugin + "fmt|fmt:tidy"}));
    ASSERT_EQ(moved.plugins.count("fmt@m"), 1u);
    EXPECT_TRUE(moved.plugins.at("fmt@m").enabled);
    EXPECT_EQ(moved.plugins.at("fmt@m").mcpServers, (std::vector<std::string>{"fmtserver"}));
}

TEST(ExtensionScan, LinkedUserFilesReachTheReport) {
    // Home-manager style: ~/.claude.json and a skill folder are links into a store.
    ScopedHome home;
    TempDir store;
    writeFile(store / "claude.json", R"({"mcpServers":{"github":{"command":"gh"},"docs":{"url":"https://d.test"}}})");
    writeFile(store / "pdf/SKILL.md", skillFile("Fill PDF forms"));
    fs::create_symlink(store / "claude.json", home / ".claude.json");
    // Only the parent folder is created, because the skill folder itself must be the link.
    fs::create_directories(home / ".claude/skills");
    fs::create_symlink(store / "pdf", home / ".claude/skills/pdf");
    const fs::path log = home / ".claude/projects/-work-app/s.jsonl";
    writeFile(log, R"({"type":"user","isMeta":true,"message":{"role":"user","content":[{"type":"text","text":"Base directory for this skill: )" +
                       (home / ".claude/skills/pdf").string() + R"(\n\nbody"}]},"timestamp":"2026-11-14T09:00:00Z"})" "\n"
                   R"({"type":"assistant","requestId":"q1","message":{"model":"claude-test","content":[],"usage":{"input_tokens":1,"cache_creation_input_tokens":10,"output_tokens":2}},"timestamp":"2026-11-14T10:00:00Z"})" "\n");
    // One hour before the fixed scan time, so the log is inside the window whatever the real clock
    // says.
    setModified(log, static_cast<std::int64_t>(Dates::toUnixSeconds(kNow)) - 3600);

    const auto report = ES::scan(testPrices(), 30, {}, kNow);
    EXPECT_EQ(report.scannedSessions, 1);
    ASSERT_EQ(report.mcpServers.size(), 2u);
    for (const auto& m : report.mcpServers) EXPECT_EQ(m.source, "User") << m.name;
    // The load in the log names the path through the link, and the installed skill was found
    // through the same link. One record means that the two met under one id.
    ASSERT_EQ(report.skills.size(), 1u);
    const SkillInfo& pdf = report.skills[0];
    EXPECT_EQ(pdf.id, "Personal|pdf");
    EXPECT_TRUE(pdf.installed);  // not shown as removed
    EXPECT_EQ(pdf.description, "Fill PDF forms");
    EXPECT_EQ(pdf.uses, 1);
    EXPECT_GT(pdf.cost, 0);
}

TEST(ExtensionSafety, ServerSecretsNeverReachTheReport) {
    // The fixture's server entries carry the word SECRET in headers and environment values, and
    // addresses in their urls. This is the text searched for below.
    FixtureHome f;
    const auto report = ES::scan(testPrices(), 30, {f.project.string()}, kNow, {.home = f.home.path()});
    // Without a server the loop would check nothing and the test would still pass.
    ASSERT_FALSE(report.mcpServers.empty());
    for (const auto& m : report.mcpServers) {
        for (const auto& text : {m.name, m.source, m.transport}) {
            EXPECT_EQ(text.find("SECRET"), std::string::npos);
            EXPECT_EQ(text.find("https://"), std::string::npos);
        }
        // Tool names come from logs, and this home has none, so nothing from the configuration may
        // appear here.
        EXPECT_TRUE(m.tools.empty());
    }
}
