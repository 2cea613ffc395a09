#pragma once
// Fixed demo data for the renders: the demo sessions that stand in for the
// user's own, the demo requests of the island shots and the Actions screen,
// the demo chats and the island's demo agent rows. Built from plain values so
// they can be checked without rendering anything.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "Island/AgentsPanel.hpp"
#include "Model/Brands.hpp"
#include "Model/HooksStatus.hpp"
#include "Model/KeepAwake.hpp"
#include "Model/Settings.hpp"
#include "Platform/DefaultsStore.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Estimator.hpp"
#include "RozuVadi/LiveTurn.hpp"
#include "RozuVadi/Models.hpp"

namespace Tollbeam {

class AppModel;
class ChatThread;

namespace SiteDemo {

// What a site picture reads besides the model, the same on every machine:
// every setting at its default, in memory only (the user's settings file is
// neither read nor written); keep-awake on a computer that holds nothing and
// has no lid-closed permission; Claude Code's hooks not installed, in the file
// the texts name "~/.claude/settings.json"; each product's built-in mark for
// its logo, while this lives.
class Inputs final : public QObject {
public:
    explicit Inputs(QObject* parent = nullptr);
    DefaultsStore& defaults() { return defaults_; }
    AppSettings& settings() { return settings_; }
    KeepAwake& awake() { return awake_; }
    HooksStatus& hooks() { return hooks_; }

private:
    Brand::BuiltInLogosOnly logos_;
    MemoryDefaultsStore defaults_;
    AppSettings settings_;
    KeepAwake awake_;
    HooksStatus hooks_;
};

// The home of the demo's user: the demo sessions' projects and the site's
// requests lie under it, whatever the home of the user drawing the pictures.
inline constexpr const char* demoHome = "/Users/me";
// The folder the site's island requests were made in.
std::string requestFolder();

// The session the site demo copies: a short Claude Code session carried in the
// program, so the pictures hold nothing of the user's own and are the same on
// every machine.
const RozuVadi::SessionData& sampleSession();

// The seven demo sessions, each a copy of `templateSession` renamed and moved
// in time so that its last request lies the row's age before `now`; at most
// the template's last 40 main requests are kept, each now the row's agent's.
RozuVadi::SessionList sessions(const RozuVadi::SessionData& templateSession, RozuVadi::Time now);

// Away mode off, a daily budget of 30 and no weekly one; the demo sessions made
// from the sample session, one running turn and four running sessions; today's,
// the week's and each session's spend and the usage report of the model's
// range, all summed from the demo sessions' requests at the built-in prices,
// with no price error and no folder refused. The model's timers are stopped,
// so nothing replaces them.
void apply(AppModel& model, AppSettings& settings, RozuVadi::Time now);

// The island shots' requests, in the order permission, question, finished, budget.
struct ShotRequests {
    RozuVadi::Bridge::Request permission, question, finished, budget;
};
ShotRequests shotRequests(const std::string& cwd);

// The working shot's turn, started 95 s before `now`.
RozuVadi::TurnSnapshot shotTurn(RozuVadi::Time now);

// The four rows of the island's agents tab, copies of `templateSession`.
std::vector<AgentsPanel::Row> agentRows(const RozuVadi::SessionData& templateSession, RozuVadi::Time now);
// The same rows over a model that holds the site demo: its own sessions "d1"
// to "d4" with what each spent today. None without them.
std::vector<AgentsPanel::Row> agentRows(const AppModel& demo, RozuVadi::Time now);

// The Actions screen's two pending requests, made at `now`.
std::vector<RozuVadi::Bridge::Request> actionsRequests(const std::string& home, RozuVadi::Time now);
// The your-turn list: "d1", "d3" and "d4" of `recent` with the site demo, else its first three.
RozuVadi::SessionList actionsYourTurn(const RozuVadi::SessionList& recent, bool site);

// The finished demo chat, followed with the site demo by three empty ones.
std::vector<std::shared_ptr<ChatThread>> chats(const std::string& home, bool site);

// The four demo questions of the question preview and its request.
RozuVadi::Bridge::Request questionPreviewRequest(const std::string& cwd);

}  // namespace SiteDemo
}  // namespace Tollbeam
