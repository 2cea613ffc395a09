#include "Island/InboxPanel.hpp"

#include <algorithm>
#include <chrono>

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Controls/CardControls.hpp"
#include "Controls/Controls.hpp"
#include "Controls/RequestCards.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;

InboxPanel::InboxPanel(std::vector<Request> requests, RequestActions actions, QWidget* parent)
    : QWidget(parent), requests_(std::move(requests)), actions_(std::move(actions)) {
    setObjectName(QStringLiteral("inboxPanel"));
    now_ = [] { return RozuVadi::Bridge::currentTime(); };
    box_ = new QVBoxLayout(this);
    box_->setContentsMargins(0, 0, 0, 0);
    box_->setSpacing(10);
    rebuild();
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
    rebuild();
}

void InboxPanel::setRequests(std::vector<Request> requests) {
    if (requests == requests_) return;
    requests_ = std::move(requests);
    rebuild();
}

int InboxPanel::shownPage() const {
    if (requests_.empty()) return 0;
    return std::clamp(index_, 0, int(requests_.size()) - 1);
}

void InboxPanel::go(int page) {
    if (page == index_) return;
    index_ = page;
    rebuild();
}

void InboxPanel::rebuild() {
    // Old views go once the event that replaced them has finished: the click
    // of a card's own button may be what removed its request.
    auto retire = [](QPointer<QWidget>& w) {
        if (!w) return;
        w->hide();
        w->setParent(nullptr);
        w->deleteLater();
        w = nullptr;
    };
    retire(header_);
    pager_ = nullptr;

    if (requests_.empty()) {
        retire(card_);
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
            empty_ = label;
        }
        return;
    }
    retire(empty_);

    const int page = shownPage();
    const Request& r = requests_[size_t(page)];

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("inboxHeader"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    auto* eyebrow = new Eyebrow(kindLabel(r), r.isBlocking() ? Ink::warn() : Ink::thisChat(), header);
    eyebrow->setObjectName(QStringLiteral("kind"));
    row->addWidget(eyebrow, 0, Qt::AlignVCenter);
    auto* project = new OneLineLabel(QString::fromStdString(r.projectName()), header);
    project->setObjectName(QStringLiteral("project"));
    project->setFont(Style::font(10.5));
    QPalette pal = project->palette();
    pal.setColor(QPalette::WindowText, Ink::tertiary());
    project->setPalette(pal);
    row->addWidget(project, 0, Qt::AlignVCenter);
    row->addStretch(1);
    auto* ageText = new TabularText(age(r.createdAt, now_()), Style::font(10), Ink::tertiary(), header);
    ageText->setObjectName(QStringLiteral("age"));
    row->addWidget(ageText, 0, Qt::AlignVCenter);
    if (requests_.size() >= 2) {
        pager_ = new Pager(page, int(requests_.size()), [this](int p) { go(p); }, header);
        row->addWidget(pager_, 0, Qt::AlignVCenter);
    }
    box_->insertWidget(0, header);
    header->show();
    header_ = header;

    // A different request gets a new card (and fresh picks); the same one keeps its card.
    if (!card_ || cardId_ != r.id) {
        retire(card_);
        QWidget* card = makeRequestCard(r, actions_, this);
        box_->addWidget(card, 1);
        card->show();
        card_ = card;
        cardId_ = r.id;
    }
}

}  // namespace Tollbeam
