#pragma once
// The expanded island's inbox: the pending requests one at a time, each as its
// card under a header (kind, project, age and, with several, a pager).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

#include "Controls/AnswerGate.hpp"
#include "Controls/CardControls.hpp"
#include "Model/RequestActions.hpp"
#include "RozuVadi/Bridge.hpp"

class QVBoxLayout;

namespace Tollbeam {



class InboxPanel final : public QWidget {
    Q_OBJECT
public:
    using Time = RozuVadi::Time;

    InboxPanel(std::vector<RozuVadi::Bridge::Request> requests, RequestActions actions, QWidget* parent = nullptr);

    // "now" under a minute (and for a time ahead), then whole minutes ("59m
    // ago"), then whole hours ("50h ago").
    static QString age(Time at, Time now);
    static QString age(Time at);
    // Kind label and whether it is drawn in the warning colour.
    static QString kindLabel(const RozuVadi::Bridge::Request& r);

    const std::vector<RozuVadi::Bridge::Request>& requests() const { return requests_; }
    // A new list. The card the user is on stays, wherever its request now sits,
    // and the page follows it; once its request has gone, the nearest request
    // after it that is still listed takes its place (else the last one).
    void setRequests(std::vector<RozuVadi::Bridge::Request> requests);
    // The page of the card shown (the pager's position), and the same clamped.
    int index() const { return index_; }
    int shownPage() const;
    // The request whose card is shown; empty without requests.
    const std::string& shownId() const { return cardId_; }
    // What the pager does.
    void go(int page);
    QWidget* card() const { return card_; }
    Pager* pager() const { return pager_; }
    // The clock of the age texts (tests).
    void setClock(std::function<Time()> now);

    // A card takes no answer until it has been in place, unmoved, this long: a
    // card that has just come where the pointer rests (a list change, a page
    // turned, the island opened) is never answered by a click meant for what
    // was there before.
    static constexpr std::chrono::milliseconds answerDelay = AnswerGate::delay;
    using SteadyClock = AnswerGate::Clock;
    // The clock of that delay (tests); the shown card counts from now on it.
    void setAnswerClock(SteadyClock clock);
    // Whether the shown card takes an answer now.
    bool takesAnswers() const;

    // A card's transition as it comes or goes with a list change.
    static constexpr int cardMs = 250;
    static constexpr qreal cardSlide = 4;

private:
    void rebuild(bool animated);
    // The card's own closures, which pass an answer on only while that card is
    // the one shown and has been in place long enough.
    RequestActions gatedActions(const std::string& id);
    class Eyebrow* kind_ = nullptr;
    class OneLineLabel* project_ = nullptr;
    class TabularText* age_ = nullptr;
    std::vector<RozuVadi::Bridge::Request> requests_;
    RequestActions actions_;
    std::function<Time()> now_;
    SteadyClock answerClock_;
    int index_ = 0;
    QVBoxLayout* box_;
    QPointer<QWidget> header_;
    QPointer<QWidget> empty_;
    QPointer<QWidget> card_;
    QPointer<Pager> pager_;
    QPointer<AnswerGate> gate_;
    std::string cardId_;
};

}  // namespace Tollbeam
