#pragma once
// The expanded island's inbox: the pending requests one at a time, each as its
// card under a header (kind, project, age and, with several, a pager).
#include <functional>
#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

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
    // A new list; the chosen page stays (it is only clamped when shown), and the
    // card stays when the same request is still on it.
    void setRequests(std::vector<RozuVadi::Bridge::Request> requests);
    // The page the user chose, and the page shown.
    int index() const { return index_; }
    int shownPage() const;
    // What the pager does.
    void go(int page);
    QWidget* card() const { return card_; }
    Pager* pager() const { return pager_; }
    // The clock of the age texts (tests).
    void setClock(std::function<Time()> now);

    // A card's transition as it comes or goes with a list change.
    static constexpr int cardMs = 250;
    static constexpr qreal cardSlide = 4;

private:
    void rebuild(bool animated);
    class Eyebrow* kind_ = nullptr;
    class OneLineLabel* project_ = nullptr;
    class TabularText* age_ = nullptr;
    std::vector<RozuVadi::Bridge::Request> requests_;
    RequestActions actions_;
    std::function<Time()> now_;
    int index_ = 0;
    QVBoxLayout* box_;
    QPointer<QWidget> header_;
    QPointer<QWidget> empty_;
    QPointer<QWidget> card_;
    QPointer<Pager> pager_;
    std::string cardId_;
};

}  // namespace Tollbeam
