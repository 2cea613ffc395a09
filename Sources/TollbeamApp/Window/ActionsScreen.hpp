#pragma once
// The Actions section: everything waiting on the user on one scrolling page:
// the requests that block an agent, the sessions whose turn it is, then the
// notices. Each request is a tile around the island's own card, so it is
// answered here exactly as in the island.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QGraphicsEffect>
#include <QPointer>
#include <QWidget>

#include "Controls/AnswerGate.hpp"
#include "Model/RequestActions.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Models.hpp"

class QLabel;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace Tollbeam {

class ActionsFeed;
class AppModel;
class MainWindow;
class PillButton;
namespace PanelText {
class TabularLabel;
}

namespace ActionsText {
using RozuVadi::Bridge::Request;
using RozuVadi::Time;

QString kindLabel(const Request& r);
// "3m left" / "expired" for a blocking request with an expiry, else the age
// ("just now" under a minute, else "<duration> ago").
QString timeText(const Request& r, Time now);
bool ticks(const Request& r);
// "Claude Code · webapp", leaving out what is empty.
QString origin(const Request& r);
// The fixed height of a question card: 64 + 72 per question (+34 with 5 or
// more options), at most 440.
int questionCardHeight(const Request& r);
// "just now", "<duration> ago", or "—" without an activity time.
QString ago(std::optional<Time> at, Time now);
// Text from agents and logs on one line: control characters become spaces.
QString flat(const std::string& text);
}  // namespace ActionsText

// A titled group with its count.
class ActionSection : public QWidget {
    Q_OBJECT
public:
    ActionSection(const QString& title, long long count, QWidget* content, QWidget* parent = nullptr);
    QString title() const;
    QWidget* content() const { return content_; }

private:
    QLabel* title_;
    QWidget* content_;
};

// One request or notice: its kind, origin and time over the island's card.
class RequestTile : public QWidget {
    Q_OBJECT
public:
    using Request = RozuVadi::Bridge::Request;
    using Time = RozuVadi::Time;
    // The card answers through `actions` only while it is shown and has been
    // drawn where it is for a moment (AnswerGate, counted on `answerClock`).
    RequestTile(Request r, RequestActions actions, std::function<Time()> now = {}, AnswerGate::Clock answerClock = {},
                QWidget* parent = nullptr);

    const Request& request() const { return r_; }
    static QString kindLabel(const Request& r) { return ActionsText::kindLabel(r); }
    QString timeText() const;
    QWidget* card() const { return card_; }
    // The time text's view, drawn with monospaced digits.
    PanelText::TabularLabel* timeLabel() const { return time_; }
    bool ticking() const;
    // Computes the time text again for the clock's now.
    void updateTime();
    // Whether its card takes an answer now, and the gate that decides it.
    bool takesAnswers();
    AnswerGate* answerGate() const { return gate_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Request r_;
    AnswerGate* gate_ = nullptr;
    std::function<Time()> now_;
    PanelText::TabularLabel* time_ = nullptr;
    QWidget* card_ = nullptr;
    QTimer* tick_ = nullptr;
};

// One session whose turn it is.
class YourTurnRow : public QWidget {
    Q_OBJECT
public:
    YourTurnRow(std::shared_ptr<const RozuVadi::SessionData> session, std::optional<double> cost,
                std::function<void()> reply, std::function<void()> open, RozuVadi::Time now,
                QWidget* parent = nullptr);
    const RozuVadi::SessionData& session() const { return *session_; }
    bool hover() const { return hover_; }
    PillButton* replyButton() const { return reply_; }
    PillButton* openButton() const { return open_; }
    // "api · finished 3m ago · $1.23".
    QString detailText() const;
    // The price, drawn with monospaced digits; null without one.
    PanelText::TabularLabel* priceLabel() const { return price_; }
    // The age in the detail line, computed again for `now`.
    void setNow(RozuVadi::Time now);

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    void setHover(bool on);
    std::shared_ptr<const RozuVadi::SessionData> session_;
    std::optional<double> cost_;
    QLabel* ageLabel_ = nullptr;
    PanelText::TabularLabel* price_ = nullptr;
    bool hover_ = false;
    PillButton* reply_ = nullptr;
    PillButton* open_ = nullptr;
    QString detail_;
};

// Nothing waits: the caught-up message.
class EmptyActions : public QWidget {
    Q_OBJECT
public:
    explicit EmptyActions(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// How a request tile comes and goes: a scale from 0.98 about its centre combined
// with a fade, following `amount` (0 = gone, 1 = in place).
class TileTransition : public QGraphicsEffect {
    Q_OBJECT
public:
    static constexpr qreal fromScale = 0.98;
    explicit TileTransition(qreal amount, QObject* parent = nullptr);
    qreal amount() const { return amount_; }
    void setAmount(qreal amount);
    qreal scale() const;
    qreal opacity() const;

protected:
    void draw(QPainter* painter) override;

private:
    qreal amount_;
};

class ActionsScreen : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void(const RozuVadi::SessionData&)> continueSession;  // default: the shared chat store's
        std::function<RozuVadi::Time()> now;                               // default: the system clock
        AnswerGate::Clock answerClock;                                     // default: the steady clock
    };
    ActionsScreen(ActionsFeed& feed, AppModel& model, MainWindow& nav, Options options = {}, QWidget* parent = nullptr);

    // The request tiles and your-turn rows shown, in page order.
    std::vector<RequestTile*> tiles() const;
    std::vector<YourTurnRow*> yourTurnRows() const;
    std::vector<ActionSection*> sections() const;
    bool showsEmptyState() const;
    PillButton* connectButton() const { return connect_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // Ages move with the clock: the timer redraws them every 30 s, as the
    // Sessions screen does; blocking tiles count down on their own.
    void updateAges();
    QTimer* agesTimer() const { return ages_; }
    // Pictures of tiles whose requests left the feed, while they scale and fade away.
    std::vector<QWidget*> leavingTiles() const;

protected:
    void showEvent(QShowEvent* e) override;

private:
    void rebuild();
    // Gives the keyboard to the first of `wanted` (places of feed controls) that is
    // still shown, and scrolls the page back to `scrolled`.
    void restoreFocus(QWidget* column, const std::vector<QString>& wanted, bool byKeyboard, int scrolled);
    void fadeIn(QWidget* tile);
    void fadeOut(RequestTile* tile);
    bool animates() const;
    RozuVadi::Time now() const;

    ActionsFeed& feed_;
    AppModel& model_;
    MainWindow& nav_;
    Options options_;
    QScrollArea* scroll_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
    QWidget* body_ = nullptr;
    PillButton* connect_ = nullptr;
    QTimer* ages_ = nullptr;
    // Tiles kept across rebuilds, so a card the user is filling in keeps its state.
    std::map<std::string, QPointer<RequestTile>> tiles_;
    std::vector<RequestTile*> shownTiles_;
    std::vector<YourTurnRow*> shownRows_;
    std::vector<ActionSection*> shownSections_;
    bool empty_ = false;
    bool rebuildQueued_ = false;
    bool built_ = false;
};

}  // namespace Tollbeam
