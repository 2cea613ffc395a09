#pragma once
// The rendering modes: island shots, the composite page and the window,
// settings and question previews. Each takes over the process: the shots and
// the page return their exit status, the previews end the process from their
// capture.
#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QSize>

#include "Model/NotchGeometry.hpp"
#include "RozuVadi/Bridge.hpp"

#include "Island/IslandFrame.hpp"

class QAbstractScrollArea;
class QWidget;

namespace Tollbeam {
class ActionsFeed;
class AppModel;
class AppSettings;
class ChatStore;
class DefaultsStore;
class MainView;
class MainWindow;
}

namespace Tollbeam::Snapshot {
// For the rendering modes and the probe, which print only their own lines:
// the toolkit's messages are dropped (a fatal one, which ends the process,
// still says why), lines that Tollbeam itself sends through it still print.
void quietToolkit();
// The rendering modes draw offscreen, whatever display the environment names:
// they never need one. Takes effect for the application made after it.
void drawOffscreen();
// The screens a window preview can draw, in the order the README lists them.
inline constexpr std::array<const char*, 8> windowPreviewScreens{
    "sessions", "spend", "settings", "settings-away", "actions", "actions-demo", "extensions", "chat"};
// The one line that refuses a window preview of a screen not in that list; none for a known one.
std::optional<std::string> unknownScreen(const std::string& screen);
int windowPreview(int argc, char** argv, const std::string& screen, const std::string& png);
// What a window preview draws on: the shared objects in the app, others in tests.
struct PreviewParts {
    MainWindow& nav;
    AppModel& model;
    AppSettings& settings;
    DefaultsStore& defaults;
    ChatStore& chats;
    ActionsFeed& feed;
    std::string home;  // the demo requests' and chats' folders lie under it
    // The clock the site demo and its screens go by; the system's when empty.
    std::function<RozuVadi::Time()> now = {};
};
// The window preview of `screen`: with `site` the site demo first, then the
// screen's section and demo data set on `parts`, and the window's own root over
// them (not shown). With `site` every screen but Skills & MCP is drawn over
// `parts` and the demo alone, whatever the home holds: the Actions list and the
// Sessions screen's pending requests are the demo's, not the bridge's, and the
// settings, keep-awake, Claude Code's hooks and the logos are the demo's
// (SiteDemo::Inputs, owned by the view) in place of `parts.settings` and
// `parts.defaults`. The Skills & MCP report is the caller's to load.
MainView* windowPreviewView(const PreviewParts& parts, const std::string& screen, bool site);

// A site picture is the same at every capture: its dots are drawn at rest,
// never caught mid-pulse, and a text cursor is drawn steady, never caught
// mid-blink.
void holdStill();
// All that holdStill does, and dates written as a US English desktop writes
// them, whatever the user's language: the look of every site picture.
void holdSiteLook();
int settingsPreview(int argc, char** argv, const std::string& png);
// The settings preview's root: the expanded island on its settings tab over
// `model`, with `demo` its keep-awake switches on. With `site` the site demo
// first (its time from `clock`, the system's when empty), and the switches
// are the demo's own, in memory, owned by the root; without it, the app's
// (the caller puts them back).
QWidget* settingsPreviewView(AppModel& model, const NotchGeometry& geometry, bool demo, bool site,
                             const std::function<RozuVadi::Time()>& clock = {});
int questionPreview(int argc, char** argv, const std::string& png, double scrollTo);
// The question preview's root: the demo question asked in `cwd`, or with
// `site` in the demo's folder over the site demo.
QWidget* questionPreviewView(AppModel& model, const NotchGeometry& geometry, const std::string& cwd, bool site,
                             const std::function<RozuVadi::Time()>& clock = {});
// The island of the question preview: expanded on the inbox with the demo
// question asked in `cwd`, its compact content the prices.
IslandFrame::State questionPreviewState(const NotchGeometry& geometry, const std::filesystem::path& cwd);
// `to` is empty when a shots folder is given.
int run(int argc, char** argv, const std::string& to, const std::optional<std::string>& shotsDir);
// Puts the demo sessions into the shared model (see SiteDemo::apply).
void applySiteDemo();
// One island render: the island's own frame in `mode` and `tab` (the expanded
// one with its header), at the top of a root of `size` points over `background`.
// The root is marked as a snapshot render, so the island runs no timelines and
// opens no menus. The caller owns the root.
QWidget* islandRoot(AppModel& model, NotchMode mode, NotchTab tab, const NotchGeometry& geometry,
                    std::vector<RozuVadi::Bridge::Request> requests, QSize size, QColor background);
// The first scroll area of `view`'s tree, the view itself first, depth first; none without one.
QAbstractScrollArea* findScroll(QWidget* view);
}  // namespace Tollbeam::Snapshot
