#pragma once
// The main window's left column: the mark and activity line, "New chat", the
// navigation items with the in-app chats under Chat, and the footer (away mode,
// Settings, today's spend).
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QWidget>

#include "Window/MainWindow.hpp"

class QVBoxLayout;
class QShortcut;

namespace Tollbeam {

class AppModel;
class EaseAmount;
class RollingDigits;
class SpringAnimation;
class AppSettings;
class DefaultsStore;

struct SidebarBadge {
    QString text;
    bool strong = false;
    bool operator==(const SidebarBadge&) const = default;
};

// One in-app chat as the sidebar lists it.
struct SidebarChat {
    std::string id;
    QString title;
    QString folder;
    bool running = false;
    double cost = 0;
};

namespace SidebarRules {
inline constexpr int visibleChatLimit = 8;
QString subtitle(bool awayMode, bool agentWorking);
// A weak badge with the count, none for 0 (or less).
std::optional<SidebarBadge> countBadge(long long count);
// Strong for blocking requests, else weak for sessions waiting on the user.
std::optional<SidebarBadge> actionsBadge(long long blocking, long long yourTurn);
int visibleChatCount(int total, bool showAll);
// The show-all button's label, none with 8 chats or fewer.
std::optional<QString> showAllLabel(int total, bool showAll);
// today / budget as a whole percentage, halves away from zero, not capped.
long long budgetPercent(double today, double budget);
QString budgetCaption(double today, double budget);
// The filled part of the budget bar: at least a 3-point stub, at most the track.
qreal budgetBarWidth(double today, double budget, qreal trackWidth);
QString chatTooltip(const QString& title, const QString& folder);
}  // namespace SidebarRules

class SidebarItem : public QAbstractButton {
    Q_OBJECT
public:
    SidebarItem(MainSection section, QWidget* parent = nullptr);
    MainSection section() const { return section_; }
    void setSelected(bool on);
    bool selected() const { return selected_; }
    void setBadge(std::optional<SidebarBadge> badge);
    const std::optional<SidebarBadge>& badge() const { return badge_; }
    void setDisclosure(std::optional<bool> open);
    std::optional<bool> disclosure() const { return disclosure_; }
    QSize sizeHint() const override { return {216, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    MainSection section_;
    bool selected_ = false;
    bool hover_ = false;
    EaseAmount* hoverFade_ = nullptr;
    std::optional<SidebarBadge> badge_;
    std::optional<bool> disclosure_;
};

class SidebarGroupLabel : public QWidget {
    Q_OBJECT
public:
    explicit SidebarGroupLabel(const QString& text, QWidget* parent = nullptr);
    QString text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
};

class NewChatButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit NewChatButton(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {212, 32}; }
    QShortcut* shortcut() const { return shortcut_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QShortcut* shortcut_ = nullptr;
    bool hover_ = false;
    EaseAmount* hoverFade_ = nullptr;
};

class ChatChildRow : public QAbstractButton {
    Q_OBJECT
public:
    ChatChildRow(SidebarChat chat, bool selected, QWidget* parent = nullptr);
    const SidebarChat& chat() const { return chat_; }
    bool selected() const { return selected_; }
    QSize sizeHint() const override { return {216, 27}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

    void resizeEvent(QResizeEvent*) override;

private:
    void placeDot();
    SidebarChat chat_;
    bool selected_;
    bool hover_ = false;
    QWidget* dot_ = nullptr;
};

class AwayToggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit AwayToggle(AppSettings& settings, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {216, 32}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    AppSettings& settings_;
    bool hover_ = false;
    EaseAmount* knob_ = nullptr;
};

class SpendCard : public QAbstractButton {
    Q_OBJECT
public:
    SpendCard(AppModel& model, MainWindow& nav, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The texts drawn, top to bottom (for checks).
    QStringList texts() const;
    // The roll of today's amount when it changes.
    RollingDigits* todayRoll() const { return roll_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool turnLine() const;
    void placeDot();
    void followToday();
    AppModel& model_;
    QWidget* dot_ = nullptr;
    RollingDigits* roll_ = nullptr;
    double today_ = 0;
    QString todayText_;
};

class AppMark : public QWidget {
    Q_OBJECT
public:
    explicit AppMark(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

class Sidebar : public QWidget {
    Q_OBJECT
public:
    Sidebar(MainWindow& nav, AppModel& model, AppSettings& settings, DefaultsStore& defaults, QWidget* parent = nullptr);

    // The in-app chats, newest first, and the one selected (none: the new-chat form).
    void setChats(std::vector<SidebarChat> chats);
    void setSelectedChatId(std::optional<std::string> id);
    const std::optional<std::string>& selectedChatId() const { return selectedChatId_; }
    // Blocking requests and sessions waiting on the user, from the Actions feed.
    void setActionCounts(long long blocking, long long yourTurn);

    bool chatsOpen() const;
    bool showAllChats() const { return showAllChats_; }
    QString subtitle() const;

    SidebarItem* item(MainSection section) const;
    std::vector<ChatChildRow*> chatRows() const;
    QAbstractButton* showAllButton() const { return showAll_; }
    NewChatButton* newChatButton() const { return newChat_; }
    SpendCard* spendCard() const { return spend_; }

Q_SIGNALS:
    // A chat row was clicked.
    void chatChosen(const std::string& id);

private:
    void newChat();
    void chatItemClicked();
    void setChatsOpen(bool on);
    // Grows the chat rows' block from `from` points to its full height (a spring).
    void animateChatBlock(int from, bool fade);
    void collapseChatBlock();
    void refresh();
    void rebuildChatRows();

    MainWindow& nav_;
    AppModel& model_;
    AppSettings& settings_;
    DefaultsStore& defaults_;
    std::vector<SidebarChat> chats_;
    std::optional<std::string> selectedChatId_;
    long long blocking_ = 0, yourTurn_ = 0;
    bool showAllChats_ = false;

    class Header;
    Header* header_ = nullptr;
    NewChatButton* newChat_ = nullptr;
    std::vector<SidebarItem*> items_;
    QWidget* chatBlock_ = nullptr;
    QVBoxLayout* chatLayout_ = nullptr;
    QAbstractButton* showAll_ = nullptr;
    SpendCard* spend_ = nullptr;
    SpringAnimation* blockSpring_ = nullptr;
};

}  // namespace Tollbeam
