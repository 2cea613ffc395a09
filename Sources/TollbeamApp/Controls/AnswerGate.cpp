/*
 * Drops presses on a card's buttons until the delay has passed since the card came into place. One
 * event filter on the card and its buttons restarts the count on show, move or paint, depending on
 * the watch mode, and asks open() before it lets a press through. guard() works apart from the
 * timing and filters the answers themselves by request id.
 */
#include "Controls/AnswerGate.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QWidget>

#include "Controls/Controls.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Request;
using RozuVadi::Bridge::Response;

AnswerGate::Clock AnswerGate::steadyClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

AnswerGate::AnswerGate(QWidget* card, Clock clock, Watch watch)
    : QObject(card), card_(card), clock_(std::move(clock)), watch_(watch) {
    since_ = clock_();
    card->installEventFilter(this);
    // Only buttons that exist now are found, so the card must be fully built before its gate.
    for (auto* button : card->findChildren<PillButton*>()) {
        button->installEventFilter(this);
        buttons_.emplace_back(button);
    }
}

void AnswerGate::setClock(Clock clock) {
    clock_ = std::move(clock);
    // Times of two clocks can't be compared, so the start is read again.
    since_ = clock_();
}

void AnswerGate::restart() { since_ = clock_(); }

std::vector<QRect> AnswerGate::place() const {
    QWidget* window = card_->window();
    std::vector<QRect> out{QRect(card_->mapTo(window, QPoint(0, 0)), card_->size())};
    // A deleted button drops out of the list, which then differs from the drawn one and counts as
    // a move.
    for (const auto& button : buttons_)
        if (button) out.emplace_back(button->mapTo(window, QPoint(0, 0)), button->size());
    return out;
}

bool AnswerGate::open() {
    if (watch_ == Watch::drawnPlace) {
        if (!drawn_) return false;
        // Moved since it was last drawn (the page scrolled or closed up and has
        // not been drawn since): it is coming somewhere new.
        if (auto now = place(); now != *drawn_) {
            drawn_ = std::move(now);
            restart();
            return false;
        }
    }
    // With a start at 5000 ms, 5999 is still closed and 6000 is open.
    return clock_() - since_ >= delay;
}

bool AnswerGate::eventFilter(QObject* watched, QEvent* e) {
    switch (e->type()) {
    case QEvent::Show:
    case QEvent::Move:
        if (watch_ == Watch::showsAndMoves) restart();
        break;
    case QEvent::Paint:
        if (watch_ == Watch::drawnPlace && watched == card_)
            if (auto now = place(); now != drawn_) {
                // Before the first paint drawn_ is empty and unequal to any place, so that paint
                // starts the count.
                drawn_ = std::move(now);
                restart();
            }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        // Returning true swallows the event before the button sees it; presses on the card itself
        // pass.
        return watched != card_ && !open();
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(e)->key();
        const bool presses = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
        return presses && watched != card_ && !open();
    }
    default:
        break;
    }
    return false;
}

RequestActions AnswerGate::guard(const RequestActions& inner, std::function<bool(const std::string& id)> takes) {
    RequestActions gated;
    // The lambdas hold copies of takes and inner, and takes is asked at each call, not when the
    // guard is made.
    gated.respond = [takes, inner](const Response& r) {
        if (takes(r.id)) inner.respond(r);
    };
    gated.dismiss = [takes, inner](const Request& r) {
        if (takes(r.id)) inner.dismiss(r);
    };
    gated.openHost = [takes, inner](const Request& r) {
        if (takes(r.id)) inner.openHost(r);
    };
    return gated;
}

}  // namespace Tollbeam
