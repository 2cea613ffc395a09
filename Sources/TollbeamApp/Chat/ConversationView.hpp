#pragma once
// One chat: a header with the agent's mark, the title, the folder, the agent's
// session id and the chat's cost (live while a turn runs), the scrolling list of
// messages with a working row, and the composer to reply, change the permission
// mode or stop the running turn.
#include <memory>
#include <optional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Chat/MessageView.hpp"
#include "Model/ChatModel.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;
class QVariantAnimation;

namespace Tollbeam {

class AppModel;
class Composer;
class OneLineLabel;
class PopMenuButton;
class TabularLabel;

// The path with the home folder written "~", only where the home folder is the
// whole leading part of it ("/home/al/x" is "~/x"; "/home/alice" stays), however
// the home is spelt ("/home//al/"). The rule of AppPaths::shownPath.
QString abbreviateHome(const QString& path, const QString& home);

class ConversationView final : public QWidget {
    Q_OBJECT
public:
    ConversationView(std::shared_ptr<ChatThread> thread, AppModel& model, QWidget* parent = nullptr);

    const std::shared_ptr<ChatThread>& thread() const { return thread_; }
    // The cost so far of the turn running in this chat's session, when the live
    // turns know it.
    std::optional<double> liveCost() const;
    // The header's amount: the chat's cost, plus the live turn's while running.
    double amount() const;

    QString draft() const;
    void setDraft(const QString& text);

    // Parts, for tests.
    QLabel* titleLabel() const;
    QString folderText() const;
    QString sessionText() const;  // "· " and the id's first 8 characters, or empty
    QString amountText() const;
    QWidget* workingRow() const { return working_; }
    QString workingText() const;
    QString workingCostText() const;  // empty when there is no live cost
    // Rows are built only for the messages near what the list shows; the others
    // stand in with an estimated height, so the scroll bar spans the whole chat.
    // The row of message `index`, or null while it is not built.
    MessageView* messageView(std::size_t index) const;
    // The rows built now, in the order of their messages.
    std::vector<MessageView*> messageViews() const;
    QScrollArea* scrollArea() const { return scroll_; }
    Composer* composer() const { return composer_; }
    PopMenuButton* permissionMenu() const { return permission_; }

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Ctrl+C from the reply box copies what the mouse selected in a message.
    void keyPressEvent(QKeyEvent* e) override;

private:
    void buildHeader(QVBoxLayout* column);
    void buildList(QVBoxLayout* column);
    void buildComposer(QVBoxLayout* column);
    void syncHeader();
    // Builds rows for new messages; `replaced`: the list may differ anywhere, so built rows are checked too.
    void syncMessages(bool replaced = true);
    void scheduleSync();
    void updateMessage(int index);
    void syncRunning();
    void syncAmounts();
    void syncComposer();
    void send();
    void scrollToEnd(bool animated);
    // Places the rows for the scroll position, building those that come into view
    // and letting go of those far from it.
    void relayout();
    void scheduleRelayout();
    void dropRow(std::size_t index);
    // What the reader looks at, as the last layout showed it: the end, or a row and a
    // point of it. A change of the view's size keeps it.
    struct Place {
        bool atEnd = false;
        std::size_t row = 0;
        std::optional<MessageView::Place> inside;  // a point of the row's own height
        int gap = 0;  // else how far below the row's end (above its top when negative)
    };
    Place placeShown() const;
    MessageView* makeRow(const ChatMessage& message);

    std::shared_ptr<ChatThread> thread_;
    AppModel& model_;

    QLabel* title_ = nullptr;
    OneLineLabel* folder_ = nullptr;
    QLabel* session_ = nullptr;
    TabularLabel* amount_ = nullptr;

    QScrollArea* scroll_ = nullptr;
    QWidget* column_ = nullptr;   // the scrolled content; rows are placed on it by hand
    struct Row {
        MessageView* view = nullptr;
        int height = 0;
        int width = -1;           // the width `height` holds for
        // What the estimate needs of the message, counted once: a width change then
        // costs arithmetic for the rows not built.
        std::optional<MessageView::Extent> extent;
    };
    std::vector<Row> rows_;       // one per message
    std::vector<int> tops_;       // where each row starts; the last entry is where the working row goes
    int rowWidth_ = 0;
    // The last layout: where it left the scroll bar, whether that showed the end, at
    // what viewport height.
    bool laidOut_ = false;
    int shownValue_ = 0;
    bool shownEnd_ = false;
    int shownHeight_ = 0;
    bool relayingOut_ = false;
    bool sized_ = false;          // the list has had its size
    bool relayoutPending_ = false;
    std::size_t count_ = 0;       // messages when last synced
    bool syncPending_ = false;
    QWidget* end_ = nullptr;
    QWidget* working_ = nullptr;
    QLabel* workingLabel_ = nullptr;
    TabularLabel* workingCost_ = nullptr;
    QPointer<QVariantAnimation> scrollAnimation_;
    bool scrollPending_ = false;
    bool shownOnce_ = false;
    QPointer<MessageView> selecting_;  // the row whose text the mouse selects in

    Composer* composer_ = nullptr;
    PopMenuButton* permission_ = nullptr;
};

}  // namespace Tollbeam
