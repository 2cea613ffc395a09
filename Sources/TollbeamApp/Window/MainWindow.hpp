#pragma once
// The main window's single controller: the window, the section it shows and the
// session the Sessions screen is to focus.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

namespace Tollbeam {

class ActionsFeed;
class AppModel;
class AppSettings;
class ChatStore;
class DefaultsStore;
class Sidebar;

}  // namespace Tollbeam

class QScreen;

namespace Tollbeam {

enum class MainSection { chat, actions, sessions, spend, extensions, settings };
inline constexpr std::array<MainSection, 6> allMainSections{MainSection::chat,  MainSection::actions,
                                                            MainSection::sessions, MainSection::spend,
                                                            MainSection::extensions, MainSection::settings};

// The section's title, as the sidebar shows it (also its identity).
QString rawValue(MainSection section);
// The section with exactly this title (case-sensitive), or none.
std::optional<MainSection> mainSectionFrom(const QString& title);
// The symbol the sidebar draws for the section.
QString symbolName(MainSection section);
inline size_t qHash(MainSection section, size_t seed = 0) { return ::qHash(rawValue(section), seed); }

class MainWindow : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultWidth = 1120;
    static constexpr int defaultHeight = 740;
    static constexpr int minimumWidth = 940;
    static constexpr int minimumHeight = 600;

    static MainWindow& shared();
    using ContentFactory = std::function<QWidget*(MainWindow&)>;
    // A controller of its own that keeps its frame in `store` and fills its window
    // with `content` (tests; the shared one uses the standard store and MainView
    // over the shared model and settings).
    explicit MainWindow(DefaultsStore& store, ContentFactory content = {});
    ~MainWindow() override;

    MainSection section() const { return section_; }
    void setSection(MainSection section);
    const std::optional<std::string>& focusSessionId() const { return focusSessionId_; }
    void setFocusSessionId(std::optional<std::string> id);

    // Opens (or brings back) the window on `section`, focusing `sessionId` on the
    // Sessions screen, or on a new chat.
    void show(std::optional<MainSection> section = std::nullopt, std::optional<std::string> sessionId = std::nullopt,
              bool newChat = false);

    // show() for the app opened again by a start that a launcher handed
    // `activationToken`: with it the desktop lets the window come to the front.
    void present(const std::optional<std::string>& activationToken);

    // The window, once the first show() built it.
    QWidget* window() const { return window_; }

    // Builds the screen of a section; sections without one show an empty screen.
    using ScreenFactory = std::function<QWidget*(MainWindow&)>;
    static void setScreenFactory(MainSection section, ScreenFactory factory);
    static ScreenFactory screenFactory(MainSection section);

    // The frame as kept in the defaults: "x y width height".
    static std::optional<QRect> parseFrame(const std::string& text);
    static std::string frameString(const QRect& frame);
    // Whether a kept frame can be used: at least 100 x 60 points of it lie on one
    // of `screens` (after a monitor was unplugged it may lie where none is).
    static bool frameIsOnScreen(const QRect& frame, const std::vector<QRect>& screens);

Q_SIGNALS:
    void sectionChanged(Tollbeam::MainSection section);
    void focusSessionIdChanged();
    // The chat screen is to show its new-chat form (no chat selected).
    void newChatRequested();

private:
    friend class MainWindowFrame;
    void buildWindow();
    // Undoes what keeps the window from showing: minimised, on another desktop,
    // taken down behind Qt's back; and fits it to the screens there are now.
    void bringBack();
    void raiseWindow();
    // Brings the window up where it was, in front, with the launch's token.
    void reveal(const std::optional<std::string>& activationToken);
    void holdPlace(const QRect& place);
    void saveFrame();

    DefaultsStore& defaults_;
    ContentFactory content_;
    MainSection section_ = MainSection::chat;
    std::optional<std::string> focusSessionId_;
    QPointer<QWidget> window_;
};

// Keeps the app's ordinary windows and dialogs on the screens: each one lies
// inside the available area of the screen it is on (panels left out, title bar
// included) as it is shown, again once the window manager has put its frame
// around it, and whenever the screens change. Where that area is smaller than
// a window's minimum size, the minimum gives way to it.
class ScreenKeeper : public QObject {
    Q_OBJECT
public:
    // Watches every window of the application and the screens from now on.
    explicit ScreenKeeper(QObject* parent = nullptr);
    // The application's keeper, made on first use.
    static ScreenKeeper& install();

    // Fits `window`, when it is a top-level ordinary window or dialog that is not
    // minimised, maximised or full screen (the window manager places those).
    static void fit(QWidget& window);
    // Where `window` would be fitted with its client area at `client`: inside
    // the screen that holds most of it.
    static QRect fitted(const QWidget& window, const QRect& client);
    // Fits every shown window, once the screens have finished changing.
    void fitAll();
    // Fits every shown window now.
    static void fitShownWindows();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void watch(QScreen* screen);
    bool queued_ = false;
};

// The window's root: the sidebar, a 1-point divider and the current section's
// screen, which is built anew on every switch.
class MainView : public QWidget {
    Q_OBJECT
public:
    MainView(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults,
             QWidget* parent = nullptr);
    // The root as the window shows it: its sidebar follows `chats` (the rows under
    // Chat, the selection, new chats) and `feed` (the Actions badge). The window and
    // its previews are both built here, so what a preview shows is the window's.
    static MainView* bound(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults,
                           ChatStore& chats, ActionsFeed& feed, QWidget* parent = nullptr);

    QWidget* screen() const { return screen_; }
    Sidebar* sidebar() const { return sidebar_; }

private:
    void rebuildScreen();

    MainWindow& nav_;
    Sidebar* sidebar_ = nullptr;
    QWidget* screen_ = nullptr;
};

}  // namespace Tollbeam
