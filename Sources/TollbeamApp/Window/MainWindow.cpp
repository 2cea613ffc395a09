#include "Window/MainWindow.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include <QCloseEvent>
#include <QDateTime>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QApplication>
#include <QTimer>
#include <QWindow>

#include "Model/ActionsFeed.hpp"
#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Platform/Activation.hpp"
#include "Platform/DefaultsStore.hpp"
#include "Platform/ScreenInfo.hpp"
#include "Model/Settings.hpp"
#include "Window/Sidebar.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

QString rawValue(MainSection section) {
    switch (section) {
    case MainSection::chat: return QStringLiteral("Chat");
    case MainSection::actions: return QStringLiteral("Actions");
    case MainSection::sessions: return QStringLiteral("Sessions");
    case MainSection::spend: return QStringLiteral("Spend");
    case MainSection::extensions: return QStringLiteral("Skills & MCP");
    case MainSection::settings: return QStringLiteral("Settings");
    }
    return {};
}

std::optional<MainSection> mainSectionFrom(const QString& title) {
    for (MainSection s : allMainSections)
        if (rawValue(s) == title) return s;
    return std::nullopt;
}

QString symbolName(MainSection section) {
    switch (section) {
    case MainSection::chat: return QStringLiteral("bubble.left.and.text.bubble.right");
    case MainSection::actions: return QStringLiteral("bell.badge");
    case MainSection::sessions: return QStringLiteral("square.stack.3d.up");
    case MainSection::spend: return QStringLiteral("chart.bar.xaxis");
    case MainSection::extensions: return QStringLiteral("puzzle.extension");
    case MainSection::settings: return QStringLiteral("gearshape");
    }
    return {};
}

namespace {

std::map<MainSection, MainWindow::ScreenFactory>& factories() {
    static std::map<MainSection, MainWindow::ScreenFactory> table;
    return table;
}

// The stand-in for a section whose screen is not there: the bare canvas.
class EmptyScreen : public QWidget {
public:
    explicit EmptyScreen(MainSection section) {
        setObjectName(QStringLiteral("emptyScreen.") + rawValue(section));
        setAttribute(Qt::WA_StyledBackground, false);
    }
};

// Keeps the sidebar's chat rows in step with the chat store, and its clicks in the store.
void bindChats(Sidebar& sidebar, ChatStore& store, MainWindow& nav) {
    auto* watched = new QObject(&sidebar);  // per-thread connections, renewed with the list
    const auto sync = [&sidebar, &store, watched] {
        std::vector<SidebarChat> chats;
        for (const auto& t : store.threads()) {
            if (!t) continue;
            chats.push_back({t->id().toString(QUuid::WithoutBraces).toStdString(), QString::fromStdString(t->title()),
                             QString::fromStdString(t->folder().string()), t->running(), t->cost()});
        }
        sidebar.setChats(std::move(chats));
        const auto& sel = store.selectedId();
        sidebar.setSelectedChatId(sel ? std::optional<std::string>(sel->toString(QUuid::WithoutBraces).toStdString())
                                      : std::nullopt);
    };
    const auto rewatch = [&store, watched, sync] {
        for (QObject* c : watched->children()) delete c;
        auto* holder = new QObject(watched);
        for (const auto& t : store.threads()) {
            if (!t) continue;
            QObject::connect(t.get(), &ChatThread::titleChanged, holder, sync);
            QObject::connect(t.get(), &ChatThread::runningChanged, holder, sync);
            QObject::connect(t.get(), &ChatThread::costChanged, holder, sync);
        }
        sync();
    };
    QObject::connect(&store, &ChatStore::threadsChanged, watched, rewatch);
    QObject::connect(&store, &ChatStore::selectedIdChanged, watched, sync);
    QObject::connect(&sidebar, &Sidebar::chatChosen, watched, [&store](const std::string& id) {
        store.setSelectedId(QUuid::fromString(QString::fromStdString(id)));
    });
    QObject::connect(&nav, &MainWindow::newChatRequested, watched, [&store] { store.setSelectedId(std::nullopt); });
    rewatch();
}

// The Actions badge follows the feed.
void bindActions(Sidebar& sidebar, ActionsFeed& feed) {
    const auto sync = [&sidebar, &feed] {
        sidebar.setActionCounts(feed.blockingCount(), (long long)feed.yourTurn().size());
    };
    QObject::connect(&feed, &ActionsFeed::requestsChanged, &sidebar, sync);
    QObject::connect(&feed, &ActionsFeed::yourTurnChanged, &sidebar, sync);
    sync();
}

}  // namespace

// The top-level window: hides on close and keeps its frame. A drag moves it many
// times a second, so the frame is written once the moves settle, and at once on hiding.
class MainWindowFrame : public QWidget {
public:
    explicit MainWindowFrame(MainWindow& owner) : owner_(owner) {
        saveTimer_.setSingleShot(true);
        saveTimer_.setInterval(400);
        QObject::connect(&saveTimer_, &QTimer::timeout, this, [this] { owner_.saveFrame(); });
    }
    bool restoring = true;

protected:
    void closeEvent(QCloseEvent* e) override {
        // Closing only hides: the window, its section and focus survive for the next show.
        e->ignore();
        hide();
    }
    void hideEvent(QHideEvent* e) override {
        QWidget::hideEvent(e);
        if (!restoring) {
            saveTimer_.stop();
            owner_.saveFrame();
        }
    }
    void moveEvent(QMoveEvent* e) override {
        QWidget::moveEvent(e);
        if (!restoring && isVisible()) saveTimer_.start();
    }
    void resizeEvent(QResizeEvent* e) override {
        QWidget::resizeEvent(e);
        if (!restoring && isVisible()) saveTimer_.start();
    }

private:
    MainWindow& owner_;
    QTimer saveTimer_;
};

MainWindow& MainWindow::shared() {
    static MainWindow* instance = new MainWindow(DefaultsStore::standard());
    return *instance;
}

MainWindow::MainWindow(DefaultsStore& store, ContentFactory content) : defaults_(store), content_(std::move(content)) {
    if (!content_) {
        content_ = [this](MainWindow& nav) -> QWidget* {
            return MainView::bound(nav, AppModel::shared(), AppSettings::shared(), defaults_, ChatStore::shared(),
                                   ActionsFeed::shared());
        };
    }
}

MainWindow::~MainWindow() { delete window_.data(); }

void MainWindow::setSection(MainSection section) {
    if (section == section_) return;
    section_ = section;
    Q_EMIT sectionChanged(section);
}

void MainWindow::setFocusSessionId(std::optional<std::string> id) {
    if (id == focusSessionId_) return;
    focusSessionId_ = std::move(id);
    Q_EMIT focusSessionIdChanged();
}

void MainWindow::show(std::optional<MainSection> section, std::optional<std::string> sessionId, bool newChat) {
    if (section) setSection(*section);
    if (sessionId) setFocusSessionId(std::move(sessionId));
    if (!window_) buildWindow();
    // After the first build, so the new window's chat pane hears it too.
    if (newChat) Q_EMIT newChatRequested();
    reveal(std::nullopt);
}

void MainWindow::raiseWindow() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MainWindow::bringBack() {
    if (QWindow* handle = window_->windowHandle()) {
        if (window_->isVisible() && !window_->isMinimized() && !handle->isExposed()) {
            // Up by Qt's account, yet not on the screen: the window manager took it
            // down with a desktop switch, or another program unmapped or destroyed
            // it. show() would change nothing; withdrawn first (or, when its native
            // window is gone, with a new one) it comes up as a new window does, on
            // the desktop in view.
            const bool gone = !Activation::nativeWindowExists(*handle);
            window_->hide();
            if (gone) handle->destroy();
        } else {
            // Minimised, or up, on another desktop: brought to the one in view.
            Activation::bringToCurrentDesktop(*handle);
        }
    }
    // A minimised window comes back as it was (maximised or not); show() alone leaves it minimised.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    // Wherever it was left, it comes back inside a screen that is there now.
    ScreenKeeper::fit(*window_);
}

void MainWindow::present(const std::optional<std::string>& activationToken) {
    if (!window_) buildWindow();
    reveal(activationToken);
}

void MainWindow::reveal(const std::optional<std::string>& activationToken) {
    // Where the user left it, on the screen that held most of it, whatever the
    // window manager does with a window that comes back.
    const QRect place = ScreenKeeper::fitted(*window_, window_->geometry());
    // First, so that the token goes to the native window that will be shown.
    bringBack();
    window_->winId();  // the native window, to carry the token before it is mapped
    QWindow* handle = window_->windowHandle();
    const auto up = [this, place, activationToken, handle = QPointer<QWindow>(handle)] {
        if (!window_ || handle != window_->windowHandle()) return;
        if (handle) Activation::prepare(*handle, activationToken);
        if (window_->geometry() != place) window_->setGeometry(place);
        raiseWindow();
        holdPlace(place);
        if (handle) Activation::activate(*handle, activationToken);
    };
    // The event that closed the window may have carried any time (a synthetic key
    // press carries none), and the app may have heard of nothing since: the window
    // comes up as for an action of the user's now, not behind the window in front.
    if (handle) Activation::whenUserTimeFresh(*handle, up);
    else up();
}

namespace {

// Puts a window that comes back where it is to be once the window manager has
// mapped it: a manager may place a returning window as a new one (at the top
// left, or on the screen under the pointer).
class PlaceHolder final : public QObject {
public:
    PlaceHolder(QWidget& window, QRect place) : QObject(&window), window_(&window), place_(place) {
        if (QWindow* handle = window.windowHandle()) handle->installEventFilter(this);
        QTimer::singleShot(400, this, [this] { put(); });
        // Afterwards the user may move it where they like.
        QTimer::singleShot(1500, this, [this] { deleteLater(); });
    }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed())
            QTimer::singleShot(0, this, [this] { put(); });
        return false;
    }

private:
    void put() {
        if (!window_ || !window_->isVisible() || !moves_) return;
        // Fitted again, now that the window manager's frame is known.
        const QRect target = ScreenKeeper::fitted(*window_, place_);
        if (window_->geometry() != target) {
            --moves_;
            window_->setGeometry(target);
        }
    }
    QPointer<QWidget> window_;
    QRect place_;
    int moves_ = 3;  // a manager that insists wins; the window stays usable either way
};

}  // namespace

void MainWindow::holdPlace(const QRect& place) {
    for (QObject* child : window_->children())
        if (dynamic_cast<PlaceHolder*>(child)) delete child;
    new PlaceHolder(*window_, place);
}

void MainWindow::setScreenFactory(MainSection section, ScreenFactory factory) {
    factories()[section] = std::move(factory);
}

MainWindow::ScreenFactory MainWindow::screenFactory(MainSection section) {
    auto it = factories().find(section);
    return it == factories().end() ? ScreenFactory{} : it->second;
}

std::optional<QRect> MainWindow::parseFrame(const std::string& text) {
    std::istringstream in(text);
    long long x = 0, y = 0, w = 0, h = 0;
    if (!(in >> x >> y >> w >> h)) return std::nullopt;
    std::string rest;
    if (in >> rest) return std::nullopt;
    constexpr long long limit = 1 << 20;
    if (w <= 0 || h <= 0 || w > limit || h > limit || x < -limit || x > limit || y < -limit || y > limit)
        return std::nullopt;
    return QRect(int(x), int(y), int(w), int(h));
}

std::string MainWindow::frameString(const QRect& frame) {
    std::ostringstream out;
    out << frame.x() << ' ' << frame.y() << ' ' << frame.width() << ' ' << frame.height();
    return out.str();
}

bool MainWindow::frameIsOnScreen(const QRect& frame, const std::vector<QRect>& screens) {
    constexpr int minWidth = 100, minHeight = 60;
    for (const QRect& screen : screens) {
        const QRect on = frame.intersected(screen);
        if (on.width() >= minWidth && on.height() >= minHeight) return true;
    }
    return false;
}

void MainWindow::saveFrame() {
    if (!window_) return;
    defaults_.set(DefaultsKeys::mainWindowFrame, frameString(window_->geometry()));
}

void MainWindow::buildWindow() {
    auto* frame = new MainWindowFrame(*this);
    frame->setObjectName(QStringLiteral("TollbeamMain"));
    frame->setWindowTitle(QStringLiteral("Tollbeam"));
    frame->setAttribute(Qt::WA_DeleteOnClose, false);
    frame->setMinimumSize(minimumWidth, minimumHeight);
    QPalette pal = frame->palette();
    pal.setColor(QPalette::Window, Win::canvas());
    pal.setColor(QPalette::WindowText, Ink::primary());
    frame->setPalette(pal);
    frame->setAutoFillBackground(true);

    auto* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // Where the screen is smaller than the window's minimum, the window gives way
    // and its content scrolls, so every part of it can still be reached.
    auto* scroller = new QScrollArea;
    scroller->setObjectName(QStringLiteral("mainWindowScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setFocusPolicy(Qt::NoFocus);
    scroller->setWidgetResizable(true);
    scroller->viewport()->setAutoFillBackground(false);
    scroller->setWidget(content_(*this));
    layout->addWidget(scroller);

    std::optional<QRect> saved;
    if (auto text = defaults_.string(DefaultsKeys::mainWindowFrame)) saved = parseFrame(*text);
    if (saved) saved = QRect(saved->topLeft(), saved->size().expandedTo(QSize(minimumWidth, minimumHeight)));
    const ScreenInfo& info = ScreenInfo::shared();
    const auto described = info.screens();
    std::vector<QRect> screens;
    for (const auto& d : described) screens.push_back(d.frame.toAlignedRect());
    // A frame kept on a screen that is no longer there is dropped, as if none were kept.
    if (saved && frameIsOnScreen(*saved, screens)) {
        frame->setGeometry(*saved);
    } else {
        QRect rect(0, 0, defaultWidth, defaultHeight);
        const int main = info.mainScreen();
        if (main >= 0 && size_t(main) < described.size())
            rect.moveCenter(described[size_t(main)].visible.toAlignedRect().center());
        frame->setGeometry(rect);
    }
    ScreenKeeper::fit(*frame);
    window_ = frame;
    frame->restoring = false;
}

// ---- Windows on the screens ------------------------------------------------------------

namespace {

constexpr const char* declaredMinimumKey = "tollbeam.declaredMinimum";
constexpr const char* fitUntilKey = "tollbeam.fitUntil";
constexpr int settleMs = 1500;

// The windows kept on the screens: ordinary windows and dialogs of the desktop.
// Menus, tool tips and the island place themselves.
bool kept(const QWidget& w) {
    if (!w.isWindow() || w.testAttribute(Qt::WA_DontShowOnScreen)) return false;
    const Qt::WindowType type = w.windowType();
    if (type != Qt::Window && type != Qt::Dialog) return false;
    return !w.windowFlags().testFlag(Qt::X11BypassWindowManagerHint);
}

// The frame the window manager puts around the window. Until it has said (the
// window is not up yet), what it put around another window of ours, else a
// generous title bar, so the title bar is not placed under a panel.
QMargins frameOf(const QWidget& w) {
    static QMargins known;
    if (w.windowFlags().testFlag(Qt::FramelessWindowHint)) return {};
    if (const QWindow* handle = w.windowHandle()) {
        QMargins m = handle->frameMargins();
        if (!m.isNull()) {
            // Drawn in device pixels, told here in whole points: at a scale above 1
            // a part of a point may be cut off, so each side gets one point more.
            if (w.devicePixelRatioF() > 1) m += QMargins(1, 1, 1, 1);
            known = m;
            return m;
        }
    }
    if (!known.isNull()) return known;
    const qreal dpr = std::max<qreal>(1, w.devicePixelRatioF());
    const auto px = [dpr](int device) { return int(std::ceil(device / dpr)); };
    return QMargins(px(2), px(32), px(2), px(2));
}


}  // namespace

ScreenKeeper::ScreenKeeper(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        watch(screen);
        fitAll();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ScreenKeeper::fitAll);
    connect(qGuiApp, &QGuiApplication::primaryScreenChanged, this, &ScreenKeeper::fitAll);
    for (QScreen* screen : QGuiApplication::screens()) watch(screen);
    // A panel that comes, goes or grows changes what a screen leaves to windows.
    ScreenInfo::onAreasChanged(this, [this] { fitAll(); });
}

ScreenKeeper& ScreenKeeper::install() {
    static ScreenKeeper* keeper = new ScreenKeeper(qApp);
    return *keeper;
}

void ScreenKeeper::watch(QScreen* screen) {
    connect(screen, &QScreen::geometryChanged, this, &ScreenKeeper::fitAll);
    connect(screen, &QScreen::availableGeometryChanged, this, &ScreenKeeper::fitAll);
}

QRect ScreenKeeper::fitted(const QWidget& window, const QRect& client) {
    if (!kept(window)) return client;
    const ScreenInfo& info = ScreenInfo::shared();
    const auto screens = info.screens();
    if (screens.empty()) return client;
    const QMargins margins = frameOf(window);
    const int index = ScreenFit::screenFor(client.marginsAdded(margins), screens, info.mainScreen());
    const QRect area = screens[size_t(index)].visible.toAlignedRect();
    if (area.isEmpty() || ScreenFit::fits(client, margins, area)) return client;
    return ScreenFit::fitInto(client, margins, area);
}

void ScreenKeeper::fit(QWidget& window) {
    if (!kept(window)) return;
    const ScreenInfo& info = ScreenInfo::shared();
    const auto screens = info.screens();
    if (screens.empty()) return;
    const QMargins margins = frameOf(window);
    const QRect client = window.geometry();
    const int index = ScreenFit::screenFor(client.marginsAdded(margins), screens, info.mainScreen());
    const QRect area = screens[size_t(index)].visible.toAlignedRect();
    if (area.isEmpty()) return;

    // The minimum the window was made with gives way to a smaller area, and comes back with a larger one.
    QVariant declared = window.property(declaredMinimumKey);
    if (!declared.isValid()) {
        declared = window.minimumSize();
        window.setProperty(declaredMinimumKey, declared);
    }
    const QSize room(std::max(1, area.width() - margins.left() - margins.right()),
                     std::max(1, area.height() - margins.top() - margins.bottom()));
    window.setMinimumSize(declared.toSize().boundedTo(room));

    if (window.windowState() & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    if (!ScreenFit::fits(client, margins, area)) window.setGeometry(ScreenFit::fitInto(client, margins, area));
}

void ScreenKeeper::fitAll() {
    // Screens change in steps (a screen goes, the primary moves, the panels'
    // area follows): the windows are fitted once the steps have landed.
    if (queued_) return;
    queued_ = true;
    QTimer::singleShot(0, this, [this] {
        queued_ = false;
        fitShownWindows();
    });
}

void ScreenKeeper::fitShownWindows() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible()) fit(*w);
}

bool ScreenKeeper::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::Show && type != QEvent::Move && type != QEvent::Resize && type != QEvent::Expose) return false;
    QWidget* w = nullptr;
    if (type == QEvent::Expose) {
        // The window manager has framed and mapped a window: its frame is known now.
        auto* window = qobject_cast<QWindow*>(watched);
        if (!window || !window->isExposed()) return false;
        for (QWidget* top : QApplication::topLevelWidgets())
            if (top->windowHandle() == window) w = top;
        if (!w) return false;
    } else {
        if (!watched->isWidgetType()) return false;
        w = static_cast<QWidget*>(watched);
    }
    if (!kept(*w)) return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (type == QEvent::Show) {
        fit(*w);
        // The window manager frames the window after it is shown, and says how
        // late: for a moment the window is fitted again as its frame becomes known.
        w->setProperty(fitUntilKey, now + settleMs);
        QPointer<QWidget> guard(w);
        for (int after : {settleMs / 5, settleMs}) QTimer::singleShot(after, w, [guard] {
            if (guard && guard->isVisible()) fit(*guard);
        });
    } else if (now < w->property(fitUntilKey).toLongLong()) {
        // Afterwards the user may move the window where they like.
        QPointer<QWidget> guard(w);
        QTimer::singleShot(0, w, [guard] {
            if (guard && guard->isVisible()) fit(*guard);
        });
    }
    return false;
}

MainView::MainView(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults, QWidget* parent)
    : QWidget(parent), nav_(nav) {
    setMinimumSize(MainWindow::minimumWidth, MainWindow::minimumHeight);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    sidebar_ = new Sidebar(nav, model, settings, defaults);
    sidebar_->setFixedWidth(236);
    row->addWidget(sidebar_);

    auto* divider = new QWidget;
    divider->setObjectName(QStringLiteral("mainDivider"));
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    // The stroke over the sidebar colour, as it would blend.
    const QColor s = Win::stroke(), b = Win::sidebar();
    const qreal a = s.alphaF();
    dp.setColor(QPalette::Window, QColor::fromRgbF(s.redF() * a + b.redF() * (1 - a), s.greenF() * a + b.greenF() * (1 - a),
                                                   s.blueF() * a + b.blueF() * (1 - a)));
    divider->setPalette(dp);
    row->addWidget(divider);

    QPalette pal = palette();
    pal.setColor(QPalette::Window, Win::canvas());
    pal.setColor(QPalette::WindowText, Ink::primary());
    setPalette(pal);
    setAutoFillBackground(true);

    rebuildScreen();
    connect(&nav, &MainWindow::sectionChanged, this, [this] { rebuildScreen(); });
}

MainView* MainView::bound(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults,
                          ChatStore& chats, ActionsFeed& feed, QWidget* parent) {
    auto* view = new MainView(nav, model, settings, defaults, parent);
    bindChats(*view->sidebar(), chats, nav);
    bindActions(*view->sidebar(), feed);
    return view;
}

void MainView::rebuildScreen() {
    // Only the current section's screen exists: its view state starts afresh each time.
    auto* row = static_cast<QHBoxLayout*>(layout());
    if (screen_) {
        row->removeWidget(screen_);
        screen_->hide();
        screen_->deleteLater();
    }
    const MainSection section = nav_.section();
    QWidget* built = nullptr;
    if (auto factory = MainWindow::screenFactory(section)) built = factory(nav_);
    if (!built) built = new EmptyScreen(section);
    built->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    screen_ = built;
    row->addWidget(screen_, 1);
}

}  // namespace Tollbeam
