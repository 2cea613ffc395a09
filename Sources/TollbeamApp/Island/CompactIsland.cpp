/*
 * Shows the two-sided price band. An estimate is first reduced to a Band, which holds the left
 * label, two optional amounts and the side that stands out, and refresh() then passes those to two
 * CompactSide widgets. Widths are settled in two stages on a resize: the island limits how wide
 * each side may be, then each side cuts its label to the width it was given.
 */
#include "Island/CompactIsland.hpp"

#include <algorithm>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <limits>

#include "Model/AppModel.hpp"
#include "Island/CompactPills.hpp"
#include "Controls/Controls.hpp"
#include "RozuVadi/Bridge.hpp"
#include "RozuVadi/Format.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

namespace {

class Dot final : public QWidget {
public:
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(std::move(color)) { setFixedSize(4, 4); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor color_;
};

}  // namespace

CompactSide::CompactSide(const QString& label, const QColor& marker, std::optional<double> value, bool emphasis,
                         Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    auto* labelRow = new QHBoxLayout;
    labelRow->setSpacing(4);
    label_ = new QLabel(this);
    label_->setObjectName("sideLabel");
    QFont f = Style::font(7.5, QFont::DemiBold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.7);
    label_->setFont(f);
    QPalette pal = label_->palette();
    pal.setColor(QPalette::WindowText, Ink::tertiary());
    label_->setPalette(pal);
    // The band can be narrower than both labels; the label is cut rather than run into the other side.
    label_->setMinimumWidth(1);
    auto* dot = new Dot(marker, this);
    // The two sides mirror each other: the dot sits at the outer edge of the band, before the
    // label on the left side and after it on the right, and the stretch takes up the inner space.
    const bool leading = alignment & Qt::AlignLeading;
    if (leading) {
        labelRow->addWidget(dot, 0, Qt::AlignVCenter);
        labelRow->addWidget(label_, 0, Qt::AlignVCenter);
        labelRow->addStretch(1);
    } else {
        labelRow->addStretch(1);
        labelRow->addWidget(label_, 0, Qt::AlignVCenter);
        labelRow->addWidget(dot, 0, Qt::AlignVCenter);
    }
    column->addLayout(labelRow);
    figure_ = new Figure(value, 15, emphasis, this);
    figure_->setObjectName("sideFigure");
    figure_->setAlignment((leading ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter);
    column->addWidget(figure_);
    set(label, value, emphasis);
}

// The constructor ends with this call too, so label_ and figure_ must both exist by then. The
// whole label stays in text_, so a side that grows wider again gets its full text back.
void CompactSide::set(const QString& label, std::optional<double> value, bool emphasis) {
    text_ = label.toUpper();
    fitLabel();
    figure_->setValue(value);
    figure_->setEmphasis(emphasis);
}

QString CompactSide::label() const { return text_; }

// A side 60 wide leaves 52 for the text. At a width of 8 or less the room is held at 1, so the
// text is never fitted to zero or a negative width.
void CompactSide::fitLabel() {
    // The dot and its spacing take 8 points beside the label.
    const int room = std::max(1, width() - 8);
    const QString shown = label_->fontMetrics().horizontalAdvance(text_) <= room
                              ? text_
                              : label_->fontMetrics().elidedText(text_, Qt::ElideRight, room);
    label_->setText(shown);
}

void CompactSide::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    fitLabel();
}

// With no estimate both amounts stay empty, the label is plain "This chat" and this chat is the
// emphasised side.
CompactIsland::Band CompactIsland::band(const std::optional<RozuVadi::Estimate>& e) {
    Band b;
    if (e) {
        if (e->continueHere.cost) b.here = e->continueHere.cost->inputSide();
        if (e->newSession && e->newSession->cost) b.fresh = e->newSession->cost->inputSide();
    }
    constexpr double inf = std::numeric_limits<double>::infinity();
    // A missing amount counts as infinitely dear. With 0.30 here and nothing for a new chat, this
    // chat stands out; with nothing here and 0.05 for a new chat, the new chat does. Equal
    // amounts, or two missing ones, favour this chat.
    b.thisChatEmphasised = b.fresh.value_or(inf) >= b.here.value_or(inf);
    b.left = QStringLiteral("This chat");
    if (e) {
        using Kind = RozuVadi::CacheState::Kind;
        // Only an expiring or cold cache adds to the label; any other kind leaves it bare.
        if (e->cacheState.kind == Kind::expiring)
            b.left += QStringLiteral(" · ") + QString::fromStdString(RozuVadi::Format::duration(e->cacheState.remaining));
        else if (e->cacheState.kind == Kind::cold)
            b.left += QStringLiteral(" · cold");
    }
    return b;
}

CompactIsland::CompactIsland(AppModel* model, double band, QWidget* parent)
    : QWidget(parent), model_(model), band_(band) {
    setObjectName("CompactIsland");
    row_ = new QWidget(this);
    auto* row = new QHBoxLayout(row_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    left_ = new CompactSide(QStringLiteral("This chat"), Ink::thisChat(), std::nullopt, true, Qt::AlignLeading, row_);
    left_->setObjectName("thisChat");
    right_ = new CompactSide(QStringLiteral("New chat"), Ink::newChat(), std::nullopt, false, Qt::AlignTrailing, row_);
    right_->setObjectName("newChat");
    row->addWidget(left_, 0, Qt::AlignBottom);
    // resizeEvent takes off this same 4 when it shares out the row, so the two numbers must change
    // together.
    row->addSpacing(4);
    row->addStretch(1);
    row->addWidget(right_, 0, Qt::AlignBottom);
    refresh();
}

// The sides get opposite emphasis, so exactly one is bright. A null model is treated like a
// missing estimate, but any other model must outlive this widget, as only a raw pointer is held.
void CompactIsland::refresh() {
    const Band b = band(model_ ? model_->estimate(RozuVadi::Bridge::currentTime()) : std::nullopt);
    left_->set(b.left, b.here, b.thisChatEmphasised);
    right_->set(QStringLiteral("New chat"), b.fresh, !b.thisChatEmphasised);
}

void CompactIsland::resizeEvent(QResizeEvent*) {
    const QRect row = pillRowRect(size(), band_);
    // Each side keeps to its share of the row, the short right one first, so the two never overlap.
    const int right = std::min(right_->sizeHint().width(), (row.width() - 4) / 2);
    right_->setMaximumWidth(right);
    left_->setMaximumWidth(std::max(1, row.width() - 4 - right));
    row_->setGeometry(row);
}

}  // namespace Tollbeam
