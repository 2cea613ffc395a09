#include "Window/MainWindow.hpp"

#include <map>
#include <sstream>

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "Model/ActionsFeed.hpp"
#include "Model/AppModel.hpp"
#include "Model/ChatModel.hpp"
#include "Platform/Activation.hpp"
#include "Platform/DefaultsStore.hpp"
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
    // A minimised window comes back as it was (maximised or not); show() alone leaves it minimised.
    if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void MainWindow::present(const std::optional<std::string>& activationToken) {
    if (!window_) buildWindow();
    window_->winId();  // the native window, to carry the token before it is mapped
    if (QWindow* handle = window_->windowHandle()) Activation::prepare(*handle, activationToken);
    show();
    if (QWindow* handle = window_->windowHandle()) Activation::activate(*handle, activationToken);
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
    layout->addWidget(content_(*this));

    std::optional<QRect> saved;
    if (auto text = defaults_.string(DefaultsKeys::mainWindowFrame)) saved = parseFrame(*text);
    if (saved) saved = QRect(saved->topLeft(), saved->size().expandedTo(QSize(minimumWidth, minimumHeight)));
    std::vector<QRect> screens;
    for (const QScreen* screen : QGuiApplication::screens()) screens.push_back(screen->geometry());
    // A frame kept on a screen that is no longer there is dropped, as if none were kept.
    if (saved && frameIsOnScreen(*saved, screens)) {
        frame->setGeometry(*saved);
    } else {
        QRect rect(0, 0, defaultWidth, defaultHeight);
        if (QScreen* screen = QGuiApplication::primaryScreen()) rect.moveCenter(screen->availableGeometry().center());
        frame->setGeometry(rect);
    }
    window_ = frame;
    frame->restoring = false;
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
