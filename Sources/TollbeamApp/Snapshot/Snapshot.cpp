#include "Snapshot/Snapshot.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include "Model/ActionsFeed.hpp"
#include "Island/AgentsPanel.hpp"
#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Island/CompactPills.hpp"
#include "Model/ExtensionStore.hpp"
#include "Island/IslandFrame.hpp"
#include "Island/IslandPanels.hpp"
#include "Chat/ChatScreen.hpp"
#include "Controls/Controls.hpp"
#include "Controls/SettingsPanel.hpp"
#include "Window/ActionsScreen.hpp"
#include "Window/MainWindow.hpp"
#include "Window/SessionsScreen.hpp"
#include "Window/SettingsScreen.hpp"
#include "Window/SpendScreen.hpp"
#include "Island/NotchController.hpp"
#include "Island/NotchViews.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Window/Screens.hpp"
#include "Model/Settings.hpp"
#include "Snapshot/OutputFile.hpp"
#include "Snapshot/SiteDemo.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam::Snapshot {

using RozuVadi::Bridge::Request;
using RozuVadi::Time;

namespace {

Time now() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// Ends the process from inside a capture. Worker threads of the shared model
// may still be busy, so the program's static objects are not torn down under them.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool hasFlag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]) == flag) return true;
    return false;
}

void ensureApplication(int& argc, char** argv) {
    if (QCoreApplication::instance()) return;
    drawOffscreen();
    // Lives until the process ends; the process never returns from a render.
    auto* app = new QApplication(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tollbeam"));
    app->setQuitOnLastWindowClosed(false);
    Style::installAppLook();
    installScreens();
    installIslandPanels();
}

void runLoopFor(int ms) {
    QEventLoop slice;
    QTimer::singleShot(ms, &slice, &QEventLoop::quit);
    slice.exec();
}

// Waits, spinning the event loop in 0.1 s slices, while `busy` holds, at most `limitMs`.
void waitWhile(const std::function<bool()>& busy, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (busy() && clock.elapsed() < limitMs) runLoopFor(100);
}

// The shared model after its first refresh (or after 60 s of loading).
AppModel& settledModel(int& argc, char** argv) {
    ensureApplication(argc, argv);
    AppModel& model = AppModel::shared();
    waitWhile([&] { return model.loading(); }, 60000);
    return model;
}

NotchGeometry geometryNow() {
    if (auto g = NotchGeometry::current()) return *g;
    return {QRectF(0, 0, kBandWidth, kMinBandHeight), 0, false};
}

// The island's outline in its mode, filled black: the working variant draws its pill over it.
class ShotIsland final : public QWidget {
public:
    ShotIsland(NotchMode mode, const NotchGeometry& geometry, QWidget* parent)
        : QWidget(parent), size_(IslandSize::forMode(mode, geometry.notch.size(), false)) {
        setFixedSize(size_.outline().toSize());
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(size_.shape().path(QRectF(rect())), Qt::black);
    }

private:
    IslandSize size_;
};

// A flat background behind an island preview.
class Backdrop final : public QWidget {
public:
    Backdrop(QColor color) : color_(color) {
        if (color_.alpha() == 0) setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (color_.alpha()) QPainter(this).fillRect(rect(), color_);
    }

private:
    QColor color_;
};

// Marks a render's root: the island views under it start no timelines and open
// no menus. Set before the island is built, since its panels read it as they are made.
QWidget* snapshotRoot(QWidget* root) {
    Style::setSnapshot(root, true);
    return root;
}

// An empty render root of `size` points over `background`, marked.
QWidget* islandRoot(QSize size, QColor background) {
    auto* root = new Backdrop(background);
    root->setFixedSize(size);
    return snapshotRoot(root);
}

// The island as the app draws it, in the state of one shot, at the size of its
// outline, built inside `parent` (a marked root) at its top, centred: the compact
// band, or the expanded island with its header over its tab's panel.
QWidget* islandView(AppModel& model, const IslandFrame::State& state, QWidget* parent) {
    const QSizeF outline =
        IslandSize::forMode(state.mode, state.geometry.notch.size(), IslandFrame::isTall(state)).outline();
    auto* island = new IslandFrame(&model, state, {}, {}, nullptr, parent);
    island->setFixedSize(outline.toSize());
    island->finishAnimation();
    island->move((parent->width() - island->width()) / 2, 0);
    return island;
}

QWidget* islandView(AppModel& model, NotchMode mode, NotchTab tab, const NotchGeometry& geometry,
                    std::vector<Request> requests, QWidget* parent) {
    IslandFrame::State state;
    state.mode = mode;
    state.tab = tab;
    state.geometry = geometry;
    state.compact = requests.empty() ? CompactContent::prices : CompactContent::requests;
    state.requests = std::move(requests);
    return islandView(model, state, parent);
}

// The working variant of the compact island: its outline with the demo turn's pill.
QWidget* workingIsland(const NotchGeometry& geometry, QWidget* parent) {
    auto* island = new ShotIsland(NotchMode::compact, geometry, parent);
    auto* working = new CompactWorking(SiteDemo::shotTurn(now()), geometry.notch.height(), island);
    const int width = static_cast<int>(geometry.notch.width());
    working->setGeometry((island->width() - width) / 2, 0, width, island->height());
    island->move((parent->width() - island->width()) / 2, 0);
    return island;
}

// Draws `w` at `size` points into a PNG at `scale`; none when nothing could be drawn or encoded.
std::optional<QByteArray> renderPng(QWidget* w, QSize size, qreal scale) {
    w->resize(size);
    w->ensurePolished();
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        w->render(&p, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
    return png;
}

// A render that leaves no file says so, and its mode ends with status 1.
void couldNotWrite(const std::string& path, const std::string& reason) {
    std::fprintf(stderr, "Tollbeam: could not write %s: %s\n", path.c_str(), reason.c_str());
    std::fflush(stderr);
}

// Writes `data` to the path the user named (see OutputFile); false, having
// said why, when it could not.
bool writeFile(const std::string& path, const QByteArray& data) {
    if (auto why = OutputFile::write(path, std::string_view(data.constData(), static_cast<size_t>(data.size())))) {
        couldNotWrite(path, *why);
        return false;
    }
    return true;
}

struct Shot {
    std::string name;
    std::function<QWidget*(QWidget* parent)> make;
    QSize frame;
};

// The composite page's cell: the island over a pink-to-violet backdrop and a dark top-panel strip.
class Cell final : public QWidget {
public:
    Cell(int height, double stripHeight, QWidget* parent) : QWidget(parent), strip_(stripHeight) {
        setFixedSize(560, height);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        QLinearGradient g(QPointF(0, 0), QPointF(width(), height()));
        g.setColorAt(0, QColor(233, 183, 197));
        g.setColorAt(1, QColor(183, 163, 214));
        p.fillRect(rect(), g);
        p.fillRect(QRectF(0, 0, width(), strip_), QColor::fromRgbF(0.12, 0.12, 0.12));
    }

private:
    double strip_;
};

class Page final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), QColor::fromRgbF(0.92, 0.92, 0.92));
    }
};

int runShots(AppModel& model, const NotchGeometry& geometry, const SiteDemo::ShotRequests& demo, bool site,
             const std::string& dir) {
    const QRectF notch = geometry.notch;
    const QSize compact(static_cast<int>(notch.width() + 12), static_cast<int>(notch.height() + kCompactExtra));
    const auto island = [&](NotchMode mode, NotchTab tab, std::vector<Request> requests) {
        return [&model, &geometry, mode, tab, requests](QWidget* parent) {
            return islandView(model, mode, tab, geometry, requests, parent);
        };
    };
    const auto tallFor = [](const Request& first) { return needsRoom(first) ? 268 : 238; };
    const std::vector<Shot> shots = {
        {"compact-prices", island(NotchMode::compact, NotchTab::next, {}), compact},
        {"compact-working", [&](QWidget* parent) { return workingIsland(geometry, parent); }, compact},
        {"compact-budget", island(NotchMode::compact, NotchTab::next, {demo.budget}), compact},
        {"compact-done", island(NotchMode::compact, NotchTab::next, {demo.finished}), compact},
        {"now", island(NotchMode::expanded, NotchTab::next, {}), QSize(492, 238)},
        {"agents", island(NotchMode::expanded, NotchTab::agents, {}), QSize(492, 238)},
        {"usage", island(NotchMode::expanded, NotchTab::usage, {}), QSize(492, 238)},
        {"approve", island(NotchMode::expanded, NotchTab::inbox, {demo.permission, demo.question}),
         QSize(492, tallFor(demo.permission))},
        {"question", island(NotchMode::expanded, NotchTab::inbox, {demo.question}),
         QSize(492, tallFor(demo.question))},
        {"reply", island(NotchMode::expanded, NotchTab::inbox, {demo.finished}), QSize(492, tallFor(demo.finished))},
    };
    if (site) AgentsPanel::demoRows() = SiteDemo::agentRows(model, now());
    else if (!model.recentSessions().empty())
        AgentsPanel::demoRows() = SiteDemo::agentRows(*model.recentSessions().front(), now());

    std::error_code folderError;
    std::filesystem::create_directories(dir, folderError);
    if (folderError) {
        couldNotWrite(dir, folderError.message());
        return 1;
    }
    nlohmann::json json;
    json["notchWidth"] = notch.width();
    json["notchHeight"] = notch.height();
    json["scale"] = 3;
    nlohmann::json sizes = nlohmann::json::object();
    for (const Shot& shot : shots) {
        std::unique_ptr<QWidget> view(islandRoot(shot.frame, Qt::transparent));
        shot.make(view.get());
        auto png = renderPng(view.get(), shot.frame, 3);
        if (!png) {
            say("render failed: " + shot.name);
            return 1;
        }
        if (!writeFile((std::filesystem::path(dir) / (shot.name + ".png")).string(), *png)) return 1;
        sizes[shot.name] = {shot.frame.width(), shot.frame.height()};
    }
    json["sizes"] = sizes;
    if (!writeFile((std::filesystem::path(dir) / "shots.json").string(), QByteArray::fromStdString(json.dump(2) + "\n")))
        return 1;
    say("wrote " + std::to_string(shots.size()) + " shots to " + dir);
    return 0;
}

int runComposite(AppModel& model, const NotchGeometry& geometry, const SiteDemo::ShotRequests& demo,
                 const std::string& to) {
    struct Spec {
        NotchMode mode;
        NotchTab tab;
        std::vector<Request> requests;
        bool working;
        int height;
    };
    const std::vector<Spec> left = {
        {NotchMode::compact, NotchTab::next, {}, false, 100},
        {NotchMode::compact, NotchTab::next, {}, true, 100},
        {NotchMode::expanded, NotchTab::next, {}, false, 270},
        {NotchMode::expanded, NotchTab::agents, {}, false, 270},
        {NotchMode::expanded, NotchTab::usage, {}, false, 270},
    };
    const std::vector<Spec> right = {
        {NotchMode::compact, NotchTab::next, {demo.budget}, false, 100},
        {NotchMode::compact, NotchTab::next, {demo.finished}, false, 100},
        {NotchMode::expanded, NotchTab::inbox, {demo.permission, demo.question}, false, 300},
        {NotchMode::expanded, NotchTab::inbox, {demo.question}, false, 300},
    };
    constexpr int pad = 16, gap = 16, cellWidth = 560;
    auto page = std::make_unique<Page>();
    snapshotRoot(page.get());
    const auto column = [&](const std::vector<Spec>& cells, int x) {
        int y = pad;
        for (const Spec& c : cells) {
            auto* cell = new Cell(c.height, geometry.notch.height(), page.get());
            cell->move(x, y);
            if (c.working) workingIsland(geometry, cell);
            else islandView(model, c.mode, c.tab, geometry, c.requests, cell);
            y += c.height + gap;
        }
        return y - gap + pad;
    };
    const int height = std::max(column(left, pad), column(right, pad + cellWidth + gap));
    const QSize size(pad + cellWidth + gap + cellWidth + pad, height);
    auto png = renderPng(page.get(), size, 2);
    if (!png) {
        say("render failed");
        return 1;
    }
    if (!writeFile(to, *png)) return 1;
    say("wrote " + to);
    return 0;
}

// A borderless window showing `view` at `size` points, in front without taking focus.
QWidget* previewWindow(QWidget* view, QSize size) {
    view->setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    view->setAttribute(Qt::WA_ShowWithoutActivating);
    view->setFixedSize(size);
    view->move(0, 0);
    view->show();
    view->raise();
    return view;
}

// Draws the window's view hierarchy into `path`; false, having said why, when
// no picture reached the disk.
bool capture(QWidget* view, const std::string& path) {
    const QPixmap pixmap = view->grab();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (pixmap.isNull() || !pixmap.save(&buffer, "PNG") || png.isEmpty()) {
        couldNotWrite(path, "the view could not be drawn");
        return false;
    }
    return writeFile(path, png);
}

std::string currentDirectory() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace

void quietToolkit() {
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtFatalMsg && !text.startsWith(QLatin1String("Tollbeam:"))) return;
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        std::fflush(stderr);
    });
}

void drawOffscreen() {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Offscreen drawing needs no OpenGL, and the offscreen platform would
    // otherwise reach for an X display to offer it.
    ::setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
}

QAbstractScrollArea* findScroll(QWidget* view) {
    if (!view) return nullptr;
    if (auto* scroll = qobject_cast<QAbstractScrollArea*>(view)) return scroll;
    for (QObject* child : view->children())
        if (auto* w = qobject_cast<QWidget*>(child))
            if (auto* found = findScroll(w)) return found;
    return nullptr;
}

QWidget* islandRoot(AppModel& model, NotchMode mode, NotchTab tab, const NotchGeometry& geometry,
                    std::vector<Request> requests, QSize size, QColor background) {
    QWidget* root = islandRoot(size, background);
    islandView(model, mode, tab, geometry, std::move(requests), root);
    return root;
}

void applySiteDemo() { SiteDemo::apply(AppModel::shared(), AppSettings::shared(), now()); }

int run(int argc, char** argv, const std::string& to, const std::optional<std::string>& shotsDir) {
    AppModel& model = settledModel(argc, argv);
    model.setPopoverVisible(true);
    const NotchGeometry geometry = geometryNow();
    model.setDailyBudget(30);
    const bool site = hasFlag(argc, argv, "--site");
    // Lives for the run: the islands read its logos while they are drawn.
    std::unique_ptr<SiteDemo::Inputs> inputs;
    if (site) {
        holdSiteLook();
        inputs = std::make_unique<SiteDemo::Inputs>();
        SiteDemo::apply(model, inputs->settings(), now());
    }
    const SiteDemo::ShotRequests demo =
        SiteDemo::shotRequests(site ? SiteDemo::requestFolder() : currentDirectory());
    return shotsDir ? runShots(model, geometry, demo, site, *shotsDir) : runComposite(model, geometry, demo, to);
}

std::optional<std::string> unknownScreen(const std::string& screen) {
    std::string known;
    for (const char* name : windowPreviewScreens) {
        if (screen == name) return std::nullopt;
        known += known.empty() ? name : std::string(", ") + name;
    }
    return "Tollbeam: there is no window preview named \"" + screen + "\"; the screens are " + known + ".";
}

namespace {

// The screens of a site preview, built over the preview's parts, clock and
// pinned inputs: the Sessions screen counts no pending request of the user's
// bridge, the Settings screen shows keep-awake and the hooks of `inputs`.
void installSiteScreens(const PreviewParts& parts, SiteDemo::Inputs& inputs, const std::function<Time()>& clock) {
    AppModel& model = parts.model;
    ActionsFeed& feed = parts.feed;
    ChatStore& chats = parts.chats;
    MainWindow::setScreenFactory(MainSection::chat,
                                 [&chats, &model](MainWindow&) -> QWidget* { return new ChatScreen(chats, model); });
    MainWindow::setScreenFactory(MainSection::actions, [&feed, &model, &chats, clock](MainWindow& nav) -> QWidget* {
        ActionsScreen::Options options;
        options.continueSession = [&chats](const RozuVadi::SessionData& s) { chats.continueSession(s); };
        options.now = clock;
        return new ActionsScreen(feed, model, nav, options);
    });
    MainWindow::setScreenFactory(MainSection::sessions, [&model, clock](MainWindow& nav) -> QWidget* {
        SessionsScreen::Options options;
        options.pending = [] { return std::vector<Request>{}; };
        options.now = clock;
        return new SessionsScreen(model, nav, options);
    });
    MainWindow::setScreenFactory(MainSection::spend, [&model, clock](MainWindow&) -> QWidget* {
        SpendScreen::Options options;
        options.now = clock;
        return new SpendScreen(model, options);
    });
    MainWindow::setScreenFactory(MainSection::settings, [&model, &inputs](MainWindow&) -> QWidget* {
        SettingsContext context;
        context.settings = &inputs.settings();
        context.awake = &inputs.awake();
        SettingsScreen::Services services;
        services.model = &model;
        services.hooks = &inputs.hooks();
        return new SettingsScreen(context, services);
    });
}

}  // namespace

MainView* windowPreviewView(const PreviewParts& given, const std::string& screen, bool site) {
    // A site picture reads no setting of the user's and nothing of the machine:
    // its view owns what it reads in their place.
    auto* inputs = site ? new SiteDemo::Inputs : nullptr;
    const PreviewParts parts = inputs ? PreviewParts{given.nav, given.model, inputs->settings(), inputs->defaults(),
                                                     given.chats, given.feed, given.home, given.now}
                                      : given;
    MainWindow& nav = parts.nav;
    AppModel& model = parts.model;
    const std::function<Time()> clock = parts.now ? parts.now : std::function<Time()>(now);
    if (site) {
        SiteDemo::apply(model, parts.settings, clock());
        installSiteScreens(parts, *inputs, clock);
        // No request of the user's bridge and no hook record of theirs: the
        // Actions list is the demo's on every screen, its requests on "actions-demo".
        parts.feed.setPreview(screen == "actions-demo" ? SiteDemo::actionsRequests(parts.home, clock())
                                                       : std::vector<Request>{},
                              SiteDemo::actionsYourTurn(model.recentSessions(), true), true);
    }
    if (screen == "sessions") {
        nav.setSection(MainSection::sessions);
        const auto& recent = model.recentSessions();
        nav.setFocusSessionId(recent.empty() ? std::nullopt : std::optional<std::string>(recent.front()->id));
    } else if (screen == "spend") {
        nav.setSection(MainSection::spend);
    } else if (screen == "settings") {
        nav.setSection(MainSection::settings);
    } else if (screen == "settings-away") {
        nav.setSection(MainSection::settings);
        parts.settings.setAwayMode(true);
    } else if (screen == "actions") {
        nav.setSection(MainSection::actions);
    } else if (screen == "actions-demo") {
        nav.setSection(MainSection::actions);
        if (!site)
            parts.feed.setPreview(SiteDemo::actionsRequests(parts.home, clock()),
                                  SiteDemo::actionsYourTurn(model.recentSessions(), false));
    } else if (screen == "extensions") {
        nav.setSection(MainSection::extensions);
    } else if (screen == "chat") {
        nav.setSection(MainSection::chat);
        auto threads = SiteDemo::chats(parts.home, site);
        const QUuid first = threads.front()->id();
        parts.chats.setThreads(std::move(threads));
        parts.chats.setSelectedId(first);
    } else {
        nav.setSection(MainSection::chat);
        parts.chats.setSelectedId(std::nullopt);
    }
    MainView* view = MainView::bound(nav, model, parts.settings, parts.defaults, parts.chats, parts.feed);
    // A child made after the view's own, so it goes after them.
    if (inputs) inputs->setParent(view);
    return view;
}

void holdStill() {
    Style::setReduceMotion(true);
    QApplication::setCursorFlashTime(0);
}

void holdSiteLook() {
    holdStill();
    // Its dates read as on a US English desktop, whatever the user's language:
    // the window's date formatter takes LC_ALL before LC_TIME and LANG. Set
    // after the toolkit read the environment for the C library.
    qputenv("LC_ALL", "en_US.UTF-8");
}

namespace {

// The island's settings panel of a site picture reads the demo's own settings
// and keep-awake while they live (the shared ones after, as the app's does).
void bindSettingsPanel(SiteDemo::Inputs& inputs) {
    QPointer<SiteDemo::Inputs> site(&inputs);
    setIslandPanelFactory(IslandPanel::settings, [site](const IslandPanelInput& in, QWidget* parent) -> QWidget* {
        SettingsContext context;
        if (site) {
            context.settings = &site->settings();
            context.awake = &site->awake();
            context.play = [](const std::optional<std::string>&) {};
        }
        auto* panel = new SettingsPanel(context, parent);
        Style::setSnapshot(panel, in.snapshot);
        return panel;
    });
}

// A site picture's own inputs with the demo put into `model`; none without `site`.
SiteDemo::Inputs* siteInputs(AppModel& model, bool site, const std::function<Time()>& clock) {
    if (!site) return nullptr;
    auto* inputs = new SiteDemo::Inputs;
    SiteDemo::apply(model, inputs->settings(), clock ? clock() : now());
    return inputs;
}

// Gives `inputs` to `root`, after the views that read them, so they go after them.
QWidget* owning(QWidget* root, SiteDemo::Inputs* inputs) {
    if (inputs) inputs->setParent(root);
    return root;
}

}  // namespace

int windowPreview(int argc, char** argv, const std::string& screen, const std::string& png) {
    AppModel& model = settledModel(argc, argv);
    const bool site = hasFlag(argc, argv, "--site");
    if (screen == "extensions") {
        auto& store = ExtensionStore::shared();
        if (site) store.setPreview(RozuVadi::ExtensionReport::websiteDemo());
        else store.reload();
        waitWhile([&] { return !store.report().has_value(); }, 90000);
    }
    const PreviewParts parts{MainWindow::shared(), model, AppSettings::shared(), DefaultsStore::standard(),
                             ChatStore::shared(), ActionsFeed::shared(), QDir::homePath().toStdString()};
    if (site) holdSiteLook();
    QWidget* view = windowPreviewView(parts, screen, site);
    previewWindow(view, QSize(MainWindow::defaultWidth, MainWindow::defaultHeight));
    QTimer::singleShot(1500, view, [view, png] {
        if (!capture(view, png)) endProcess(1);
        say("wrote " + png);
        endProcess(0);
    });
    return QApplication::exec();
}

QWidget* settingsPreviewView(AppModel& model, const NotchGeometry& geometry, bool demo, bool site,
                             const std::function<Time()>& clock) {
    SiteDemo::Inputs* inputs = siteInputs(model, site, clock);
    if (inputs) bindSettingsPanel(*inputs);
    AppSettings& settings = inputs ? inputs->settings() : AppSettings::shared();
    if (demo) {
        settings.setKeepAwake(true);
        settings.setKeepAwakeLidClosed(true);
    }
    const QSize size(492, 238);
    return owning(islandRoot(model, NotchMode::expanded, NotchTab::settings, geometry, {}, size,
                             demo ? QColor(Qt::transparent) : QColor::fromRgbF(0.5, 0.5, 0.5)),
                  inputs);
}

int settingsPreview(int argc, char** argv, const std::string& png) {
    AppModel& model = settledModel(argc, argv);
    const NotchGeometry geometry = geometryNow();
    const bool demo = hasFlag(argc, argv, "--demo");
    const bool bottom = hasFlag(argc, argv, "--bottom");
    const bool site = hasFlag(argc, argv, "--site");
    if (site) holdSiteLook();
    // A site picture turns on switches of its own; the app's are put back.
    auto& settings = AppSettings::shared();
    const bool keepAwake = settings.keepAwake();
    const bool lidClosed = settings.keepAwakeLidClosed();
    const bool restore = demo && !site;
    QWidget* root = settingsPreviewView(model, geometry, demo, site);
    previewWindow(root, root->size());
    QTimer::singleShot(1000, root, [=, &settings] {
        if (bottom) {
            if (auto* scroll = findScroll(root)) {
                scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
                runLoopFor(300);
            }
        }
        const bool written = capture(root, png);
        if (written) say("wrote " + png);
        if (restore) {
            settings.setKeepAwake(keepAwake);
            settings.setKeepAwakeLidClosed(lidClosed);
        }
        endProcess(written ? 0 : 1);
    });
    return QApplication::exec();
}

IslandFrame::State questionPreviewState(const NotchGeometry& geometry, const std::filesystem::path& cwd) {
    IslandFrame::State state;
    state.mode = NotchMode::expanded;
    state.tab = NotchTab::inbox;
    state.geometry = geometry;
    state.requests = {SiteDemo::questionPreviewRequest(cwd.string())};
    state.compact = CompactContent::prices;
    return state;
}

QWidget* questionPreviewView(AppModel& model, const NotchGeometry& geometry, const std::string& cwd, bool site,
                             const std::function<Time()>& clock) {
    SiteDemo::Inputs* inputs = siteInputs(model, site, clock);
    QWidget* root = islandRoot(QSize(492, 268), QColor::fromRgbF(0.5, 0.5, 0.5));
    islandView(model, questionPreviewState(geometry, site ? SiteDemo::requestFolder() : cwd), root);
    return owning(root, inputs);
}

int questionPreview(int argc, char** argv, const std::string& png, double scrollTo) {
    AppModel& model = settledModel(argc, argv);
    const NotchGeometry geometry = geometryNow();
    const bool site = hasFlag(argc, argv, "--site");
    if (site) holdSiteLook();
    QWidget* root = questionPreviewView(model, geometry, currentDirectory(), site);
    previewWindow(root, root->size());
    QTimer::singleShot(800, root, [=] {
        if (scrollTo > 0) {
            if (auto* scroll = findScroll(root)) {
                QScrollBar* bar = scroll->verticalScrollBar();
                bar->setValue(static_cast<int>(std::min<double>(bar->maximum(), scrollTo)));
            }
        }
        QTimer::singleShot(400, root, [=] {
            if (!capture(root, png)) endProcess(1);
            say("wrote " + png + " (scroll view found: " + (findScroll(root) ? "true" : "false") + ")");
            endProcess(0);
        });
    });
    return QApplication::exec();
}

}  // namespace Tollbeam::Snapshot
