#pragma once
// A request card's answer buttons held still for a moment after the card has
// come where the pointer may be resting, so that a click, Space or Return meant
// for what was there before never answers it. The buttons keep their look: a
// press on one is simply dropped before the button sees it.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QRect>

#include "Model/RequestActions.hpp"

class QWidget;

namespace Tollbeam {

class AnswerGate final : public QObject {
public:
    // How long a card takes no answer once it has come into place. Browsers
    // hold a security dialog's buttons about as long.
    static constexpr std::chrono::milliseconds delay{1000};
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static Clock steadyClock();

    // What tells that the card has come into place.
    enum class Watch {
        // It is shown or it moves: a card in a place of its own (the island's).
        showsAndMoves,
        // It is drawn where it was not drawn before, in its window: a card in a
        // page that is rebuilt and scrolled around it, where being shown again
        // in the same place is no change to the eye.
        drawnPlace,
    };

    // Watches `card` and its answer buttons; a child of `card`. Counts from now,
    // or, watching the drawn place, from when the card is first drawn.
    AnswerGate(QWidget* card, Clock clock, Watch watch);

    // A new clock; counts anew from now on it.
    void setClock(Clock clock);
    // The card has come into place just now.
    void restart();
    // Whether the card takes an answer now. Watching the drawn place, a card
    // never drawn takes none, and one that is no longer where it was drawn
    // counts anew from now.
    bool open();

    // `inner`'s operations, each passed on only while `takes` holds for the id
    // of the request it answers.
    static RequestActions guard(const RequestActions& inner, std::function<bool(const std::string& id)> takes);

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    // The card and its buttons in the coordinates of their window.
    std::vector<QRect> place() const;
    QWidget* card_;
    std::vector<QPointer<QWidget>> buttons_;  // its answer buttons
    Clock clock_;
    Watch watch_;
    std::chrono::steady_clock::time_point since_;
    std::optional<std::vector<QRect>> drawn_;
};

}  // namespace Tollbeam
