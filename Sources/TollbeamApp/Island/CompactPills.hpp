#pragma once
// The two one-line pills of the compact island: something waits for the user
// (`CompactAlert`), or an agent's turn is running (`CompactWorking`).
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "Controls/Controls.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/LiveTurn.hpp"

class QHBoxLayout;
class QLabel;

namespace Tollbeam {

class AppModel;
class BrandMark;
class Figure;

inline constexpr double kPillHeight = 34;
inline constexpr double kPillBottomPadding = 3;
inline constexpr double kPillHorizontalPadding = 15;

// Lays a pill row (34 high, 15 padding at each side, 3 below it) under the
// clear strip of `band` in a w × (band + 34) frame, the whole stack centred.
QRect pillRowRect(QSize frame, double band);

// A one-line title that shrinks down to 85 % of its size before it is cut.
class ShrinkingTitle final : public OneLineLabel {
    Q_OBJECT
public:
    static constexpr qreal minimumScale = 0.85;
    ShrinkingTitle(const QString& text, qreal points, QWidget* parent = nullptr);
    // The scale the text is drawn at in the current width (minimumScale .. 1).
    qreal fittedScale() const;
    // What is drawn: the whole text, or its start and "…" when even at
    // minimumScale it is wider than the label.
    QString shownText() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal fullWidth() const;
};

class CompactAlert final : public QWidget {
    Q_OBJECT
public:
    using Request = RozuVadi::Bridge::Request;

    // `requests` is never empty: an empty list shows the price band instead.
    CompactAlert(AppModel* model, std::vector<Request> requests, double band, QWidget* parent = nullptr);

    // The request the pill shows: the first blocking one, else the first one.
    static const Request& shown(const std::vector<Request>& requests);
    static QString shortTitle(const Request& request, std::optional<double> turnCost);
    // The finished turn's cost, for a waiting or finished request that names a
    // session with a finished turn costing more than 0.
    static std::optional<double> turnCost(const AppModel* model, const Request& request);

    const Request& request() const { return shown(requests_); }
    QString title() const;
    // The text on the right: the turn's cost, or the count when more than one waits.
    QString trailing() const;

    // A new list, or new finished turns: set on the pill's views; the icon (and
    // with it a running pulse) stays while it looks the same.
    void setRequests(std::vector<Request> requests);
    void refresh();
    QWidget* icon() const { return icon_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    // What the icon looks like: its symbol (empty for the pulsing dot) and colour.
    static std::pair<QString, QColor> iconLook(const Request& request);
    QWidget* makeIcon(const Request& request);
    AppModel* model_;
    std::vector<Request> requests_;
    double band_;
    QWidget* row_;
    QWidget* icon_ = nullptr;
    std::pair<QString, QColor> iconLook_;
    ShrinkingTitle* title_;
    QWidget* trailing_ = nullptr;
    int trailingForm_ = 0;  // 0 none, 1 the turn's cost, 2 the count
};

class CompactWorking final : public QWidget {
    Q_OBJECT
public:
    CompactWorking(const RozuVadi::TurnSnapshot& turn, double band, QWidget* parent = nullptr);

    const RozuVadi::TurnSnapshot& turn() const { return turn_; }
    // A new snapshot of the same kind of turn: the mark and the figure follow it.
    void setTurn(const RozuVadi::TurnSnapshot& turn);
    Figure* figure() const { return figure_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    RozuVadi::TurnSnapshot turn_;
    double band_;
    QWidget* row_;
    BrandMark* mark_;
    Figure* figure_;
};

}  // namespace Tollbeam
