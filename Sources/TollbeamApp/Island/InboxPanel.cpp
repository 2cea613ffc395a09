#include "Island/InboxPanel.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <unordered_map>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "Island/IslandFades.hpp"
#include "Controls/RequestCards.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

namespace {

// The page that keeps the user on the card they were reading: its request
// wherever it now sits; once it has gone, the nearest request after it that is
// still listed (the one that moved up into its place), else the last one.
int heldPage(const std::vector<Request>& before, const std::vector<Request>& after, const std::string& shown,
             int page) {
    if (shown.empty() || after.empty()) return page;
    std::unordered_map<std::string_view, int> at;
    at.reserve(after.size());
    for (int i = 0; i < int(after.size()); ++i) at.emplace(after[size_t(i)].id, i);
    if (auto it = at.find(shown); it != at.end()) return it->second;
    const auto was = std::find_if(before.begin(), before.end(), [&](const Request& r) { return r.id == shown; });
    if (was == before.end()) return page;
    for (auto i = std::next(was); i != before.end(); ++i)
        if (auto it = at.find(i->id); it != at.end()) return it->second;
    return int(after.size()) - 1;
}

}  // namespace

InboxPanel::InboxPanel(std::vector<Request> requests, RequestActions actions, QWidget* parent)
    : QWidget(parent), requests_(std::move(requests)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("inboxPanel"));
    now_ = [] { return RozuVadi::Bridge::currentTime(); };
    answerClock_ = AnswerGate::steadyClock();
    box_ = new QVBoxLayout(this);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(10);
    rebuild(false);
}

QString InboxPanel::age(Time at, Time now) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(now - at).count();
    if (s < 60) return QStringLiteral("now");
    if (s >= 3600) return QStringLiteral("%1h ago").arg(s / 3600);
    return QStringLiteral("%1m ago").arg(s / 60);
}

QString InboxPanel::age(Time at) { return age(at, RozuVadi::Bridge::currentTime()); }

QString InboxPanel::kindLabel(const Request& r) {
    switch (r.kind) {
    case Kind::permission: return QStringLiteral("Needs approval");
    case Kind::question: return QStringLiteral("Question");
    case Kind::waiting:
    case Kind::finished: return QStringLiteral("Done");
    case Kind::budget: return QStringLiteral("Budget");
    case Kind::notice: return QStringLiteral("Setup");
    }
    return {};
}

void InboxPanel::setClock(std::function<Time()> now) {
    now_ = std::move(now);
    rebuild(false);
}

void InboxPanel::setAnswerClock(SteadyClock clock) {
    answerClock_ = std::move(clock);
    if (gate_) gate_->setClock(answerClock_);
}

bool InboxPanel::takesAnswers() const { return card_ && gate_ && gate_->open(); }

RequestActions InboxPanel::gatedActions(const std::string& id) {
    // The card answers for the request it draws, and only while it is the card
    // shown: one retired between a press and its release answers nothing.
    QPointer<InboxPanel> self(this);
    return AnswerGate::guard(actions_, [self, id](const std::string& answered) {
        return self && answered == id && self->cardId_ == id && self->takesAnswers();
    });
}

void InboxPanel::setRequests(std::vector<Request> requests) {
    if (requests == requests_) return;
    // Others come and go around the card the user is on; the page follows it.
    index_ = heldPage(requests_, requests, cardId_, index_);
    requests_ = std::move(requests);
    rebuild(true);
}

int InboxPanel::shownPage() const {
    if (requests_.empty()) return 0;
    return std::clamp(index_, 0, int(requests_.size()) - 1);
}

void InboxPanel::go(int page) {
    if (page == index_) return;
    index_ = page;
    // The pager swaps the card at once.
    rebuild(false);
}

void InboxPanel::rebuild(bool animated) {
    // Old views go once the event that replaced them has finished: the click
    // of a card's own button may be what removed its request.
    auto retire = [this](QPointer<QWidget>& w, bool slide) {
        if (!w) return;
        box_->removeWidget(w);
        if (slide) IslandFades::retire(w, cardMs, cardSlide);
        else IslandFades::retire(w, 0);
        w = nullptr;
    };

    if (requests_.empty()) {
        retire(header_, false);
        pager_ = nullptr;
        retire(card_, animated);
        cardId_.clear();
        if (!empty_) {
            auto* label = new QLabel(tr("Nothing needs you right now."), this);
            label->setObjectName(QStringLiteral("emptyText"));
            label->setFont(Style::font(12));
            label->setAlignment(Qt::AlignCenter);
            QPalette pal = label->palette();
            pal.setColor(QPalette::WindowText, Ink::tertiary());
            label->setPalette(pal);
            label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
            box_->addWidget(label, 1);
            label->show();
            empty_ = label;
        }
        return;
    }
    retire(empty_, false);

    const int page = shownPage();
    index_ = page;
    const Request& r = requests_[size_t(page)];

    if (!header_) {
        auto* header = new QWidget(this);
        header->setObjectName(QStringLiteral("inboxHeader"));
        auto* row = new QHBoxLayout(header);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(7);
        kind_ = new Eyebrow(QString(), Ink::thisChat(), header);
        kind_->setObjectName(QStringLiteral("kind"));
        // What kind of request this is is never cut: the folder gives way first.
        kind_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        row->addWidget(kind_, 0, Qt::AlignVCenter);
        project_ = new OneLineLabel(QString(), header);
        project_->setObjectName(QStringLiteral("project"));
        project_->setFont(Style::font(10.5));
        QPalette pal = project_->palette();
        pal.setColor(QPalette::WindowText, Ink::tertiary());
        project_->setPalette(pal);
        row->addWidget(project_, 0, Qt::AlignVCenter);
        row->addStretch(1);
        age_ = new TabularText(QString(), Style::font(10), Ink::tertiary(), header);
        age_->setObjectName(QStringLiteral("age"));
        row->addWidget(age_, 0, Qt::AlignVCenter);
        box_->insertWidget(0, header);
        header->show();
        header_ = header;
    }
    // The header's texts are set in place; the pager is made anew only when what it shows changes.
    kind_->setText(kindLabel(r));
    kind_->setColor(r.isBlocking() ? Ink::warn() : Ink::thisChat());
    project_->setText(oneLine(r.projectName()));
    age_->setText(age(r.createdAt, now_()));
    const int count = int(requests_.size());
    if (pager_ && (count < 2 || pager_->index() != page || pager_->count() != count)) {
        QPointer<QWidget> old = pager_.data();
        static_cast<QHBoxLayout*>(header_->layout())->removeWidget(old);
        IslandFades::retire(old, 0);
        pager_ = nullptr;
    }
    if (!pager_ && count >= 2) {
        pager_ = new Pager(page, count, [this](int p) { go(p); }, header_);
        static_cast<QHBoxLayout*>(header_->layout())->addWidget(pager_, 0, Qt::AlignVCenter);
        pager_->show();
    }

    // A different request gets a new card (and fresh picks); the same one keeps its card.
    if (!card_ || cardId_ != r.id) {
        retire(card_, animated);
        QWidget* card = makeRequestCard(r, gatedActions(r.id), this);
        gate_ = new AnswerGate(card, answerClock_, AnswerGate::Watch::showsAndMoves);
        box_->addWidget(card, 1);
        card->show();
        card_ = card;
        cardId_ = r.id;
        // Inside a list change the new card fades in, moving up 4 pt into place.
        if (animated) IslandFades::fadeIn(card, cardMs, cardSlide);
    }
}

}  // namespace Tollbeam
