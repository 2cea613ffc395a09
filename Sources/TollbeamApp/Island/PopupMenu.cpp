/*
 * Pops menus up modally and tells the current island controller when one opens and closes. It also
 * makes items painted by a widget of their own: addRichItem() wraps a RichRow in a QWidgetAction,
 * and the row asks its menu and action for the highlight and check state whenever it paints. The
 * rich accessors go the other way, from an action back to its row. A process-wide runner, empty by
 * default, can take the place of the real pop-up.
 */
#include "Island/PopupMenu.hpp"

#include <algorithm>

#include <QCursor>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QWidgetAction>

#include "Island/NotchController.hpp"
#include "Controls/Icons.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam::PopupMenu {

namespace {

// Holds the replacement pop-up in a function-local static, created on first use; while it is
// empty, show() runs the menu itself.
std::function<void(QMenu&)>& runner() {
    static std::function<void(QMenu&)> r;
    return r;
}

constexpr int checkColumn = 28;  // where the style starts an ordinary item's text
constexpr int rowHeight = 24;
constexpr int indentStep = 12;  // one level of indentation

// The row of a rich item. It takes no mouse events, so the menu itself tracks,
// highlights and triggers it like any other item.
class RichRow final : public QWidget {
public:
    // Negative indentation counts as 0, so the content never starts left of the check column.
    RichRow(QMenu* menu, QWidgetAction* action, QString title, QString subtitle, QImage image, int indentation)
        : QWidget(menu), menu_(menu), action_(action), title_(std::move(title)), subtitle_(std::move(subtitle)),
          image_(std::move(image)), indentation_(std::max(0, indentation)) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    QString title() const { return title_; }
    QString subtitle() const { return subtitle_; }
    int indentation() const { return indentation_; }

    // Must add up the same parts as paintEvent(): at level 1 with an image the title starts at 28
    // + 12 + 20 = 60. The closing 14 is more than the 8 that painting keeps free on the right, so
    // at the hinted width the subtitle is not elided.
    QSize sizeHint() const override {
        const QFontMetricsF t(Style::font(13)), s(Style::font(11));
        qreal w = checkColumn + indentation_ * indentStep + (image_.isNull() ? 0 : 14 + 6) + t.horizontalAdvance(title_ + "  ") +
                  s.horizontalAdvance(subtitle_) + 14;
        return {qCeil(w), rowHeight};
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A session's title and folder, laid out left to right whatever their first letter.
        p.setLayoutDirection(Qt::LeftToRight);
        // The row sees no mouse events, so the highlight comes from the menu's active action, not
        // from the widget's own hover state.
        const bool active = menu_->activeAction() == action_;
        if (active) p.fillRect(rect().adjusted(2, 0, -2, 0), palette().color(QPalette::Highlight));
        const QColor text = active ? palette().color(QPalette::HighlightedText) : palette().color(QPalette::Text);
        if (action_->isChecked())
            Icons::paint(p, QStringLiteral("checkmark"), QRectF(8, (height() - 12) / 2.0, 12, 12), text);
        qreal x = checkColumn + indentation_ * indentStep;
        if (!image_.isNull()) {
            p.drawImage(QRectF(x, (height() - 14) / 2.0, 14, 14), image_);
            x += 14 + 6;
        }
        const QFont tf = Style::font(13), sf = Style::font(11);
        const QFontMetricsF tm(tf), sm(sf);
        // Centres the title's ascent plus descent in the row: with height 24, ascent 12 and
        // descent 4 the baseline is 16, and the text spans 4 to 20. The smaller subtitle shares
        // this baseline.
        const qreal baseline = (height() + tm.ascent() - tm.descent()) / 2.0;
        p.setFont(tf);
        p.setPen(text);
        const QString t = title_ + QStringLiteral("  ");
        p.drawText(QPointF(x, baseline), t);
        x += tm.horizontalAdvance(t);
        p.setFont(sf);
        QColor secondary = text;
        secondary.setAlphaF(0.55);
        p.setPen(secondary);
        p.drawText(QPointF(x, baseline), sm.elidedText(subtitle_, Qt::ElideRight, width() - x - 8));
    }

private:
    QMenu* menu_;
    QWidgetAction* action_;
    QString title_;
    QString subtitle_;
    QImage image_;
    int indentation_;
};

// Gives null for a null action, an ordinary action, or a widget action holding some other widget;
// the accessors below then return an empty string or 0.
const RichRow* rowOf(const QAction* action) {
    auto* wa = qobject_cast<const QWidgetAction*>(action);
    return wa ? dynamic_cast<const RichRow*>(wa->defaultWidget()) : nullptr;
}

}  // namespace

void show(QMenu& menu, const QWidget* from) {
    if (from && Style::isSnapshot(from)) return;
    // The menu runs its own event loop, in which the island may be destroyed; the QPointer turns
    // null then, and the closing call is skipped.
    QPointer<NotchController> island = NotchController::current();
    if (island) island->setMenuOpen(true);
    if (runner()) runner()(menu);
    else menu.exec(QCursor::pos());
    if (island) island->setMenuOpen(false);
}

QAction* addRichItem(QMenu& menu, const QString& plainTitle, const QString& shownTitle, const QString& subtitle,
                     const QImage& image, int indentation) {
    auto* action = new QWidgetAction(&menu);
    action->setText(plainTitle);
    // The action takes ownership of its default widget and the menu owns the action, so deleting
    // the menu frees both.
    action->setDefaultWidget(new RichRow(&menu, action, shownTitle, subtitle, image, indentation));
    menu.addAction(action);
    return action;
}

QString richTitle(const QAction* action) {
    const auto* row = rowOf(action);
    return row ? row->title() : QString();
}

QString richSubtitle(const QAction* action) {
    const auto* row = rowOf(action);
    return row ? row->subtitle() : QString();
}

int indentation(const QAction* action) {
    const auto* row = rowOf(action);
    return row ? row->indentation() : 0;
}

void setRunnerForTesting(std::function<void(QMenu&)> r) { runner() = std::move(r); }

}  // namespace Tollbeam::PopupMenu
