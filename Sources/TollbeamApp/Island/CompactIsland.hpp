#pragma once
// The compact price band: what the next message costs in this chat against a
// new chat, the cheaper side bright.
#include <QWidget>

#include <optional>

#include "RozuVadi/Estimator.hpp"

class QLabel;

namespace Tollbeam {

class AppModel;
class Figure;

// One side of the band: a small upper-case label with its coloured dot, over
// the dollar amount ("—" when absent).
class CompactSide final : public QWidget {
    Q_OBJECT
public:
    CompactSide(const QString& label, const QColor& marker, std::optional<double> value, bool emphasis,
                Qt::Alignment alignment, QWidget* parent = nullptr);
    void set(const QString& label, std::optional<double> value, bool emphasis);
    QString label() const;
    Figure* figure() const { return figure_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitLabel();
    QLabel* label_;
    Figure* figure_;
    QString text_;  // the whole label; the shown one is cut to the side's width
};

class CompactIsland final : public QWidget {
    Q_OBJECT
public:
    struct Band {
        QString left;                 // "This chat", "This chat · 2m", "This chat · cold"
        std::optional<double> here;   // input side of continuing here
        std::optional<double> fresh;  // input side of a new session
        bool thisChatEmphasised = true;
    };
    // What the band shows for an estimate (none: no session or no prices yet).
    static Band band(const std::optional<RozuVadi::Estimate>& estimate);

    CompactIsland(AppModel* model, double band, QWidget* parent = nullptr);
    // Asks the model again (it publishes a change).
    void refresh();
    CompactSide* left() const { return left_; }
    CompactSide* right() const { return right_; }

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    AppModel* model_;
    double band_;
    QWidget* row_;
    CompactSide* left_;
    CompactSide* right_;
};

}  // namespace Tollbeam
