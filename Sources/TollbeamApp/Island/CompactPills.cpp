/*
 * Draws the two pills that sit below the band: an alert about one request, and a working line with
 * the running cost. Each keeps its widgets in a single row that pillRowRect places. Static helpers
 * turn a request into a title, a cost and an icon look, and CompactAlert's refresh() compares the
 * results with what is on screen, replacing the icon or the trailing label only when its look
 * changes. The alert's title is a ShrinkingTitle, which scales its text down before it cuts it.
 */
#include "Island/CompactPills.hpp"

#include <QHBoxLayout>
#include <QPainter>

#include <cmath>

#include "Model/AppModel.hpp"
#include "Controls/BrandMark.hpp"
#include "Model/Brands.hpp"
#include "Controls/Controls.hpp"
#include "Controls/OneLine.hpp"
#include "Controls/PanelText.hpp"
#include "Controls/Icons.hpp"
#include "RozuVadi/Format.hpp"
#include "Controls/Theme.hpp"

namespace Tollbeam {

using RozuVadi::Bridge::Kind;
using RozuVadi::Bridge::Request;

namespace {

// WindowText is the role ShrinkingTitle's paintEvent takes its pen from, so a colour set under
// another role would not reach the title.
void setTextColor(QWidget* w, const QColor& c) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, c);
    w->setPalette(pal);
}

// Callers cast the row's layout to QHBoxLayout without a check, so the layout made here has to
// stay of that type.
QWidget* makeRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName("pillRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    return row;
}

}  // namespace

// ---- ShrinkingTitle ---------------------------------------------------------

ShrinkingTitle::ShrinkingTitle(const QString& text, qreal points, QWidget* parent) : OneLineLabel(text, parent) {
    setFont(Style::font(points, QFont::Medium));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

qreal ShrinkingTitle::fullWidth() const { return QFontMetricsF(font()).horizontalAdvance(text()); }

// Text 120 wide in a label 100 wide asks for a scale of about 0.83, and minimumScale is the floor.
// Empty text is 0 wide and returns 1 early, so there is no division by zero.
qreal ShrinkingTitle::fittedScale() const {
    const qreal full = fullWidth();
    if (full <= width()) return 1;
    return std::max(minimumScale, width() / full);
}

QString ShrinkingTitle::shownText() const {
    const qreal scale = fittedScale();
    // A tiny tolerance: at the fitted scale the text is exactly the width.
    if (fullWidth() * scale <= width() + 0.01) return text();
    // Reached once the floor is hit and the text is still too wide. The cut is measured in
    // unscaled units: at a scale of 0.8, a label 100 wide has room for 125, which paints as 100.
    return QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, width() / scale);
}

void ShrinkingTitle::paintEvent(QPaintEvent*) {
    // Drawn through a scaled painter, not a smaller font: font sizes come in
    // whole pixels, which would shrink 11 pt to 9 (82 %) or to 10 (91 %) and no
    // size between.
    const qreal scale = fittedScale();
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setLayoutDirection(Qt::LeftToRight);  // as every one-line label: in the order it was written
    p.setFont(font());
    p.setPen(palette().color(QPalette::WindowText));
    // Everything drawn after this is scaled, so the rectangle below is divided by the same factor
    // and lands exactly on the widget.
    p.scale(scale, scale);
    p.drawText(QRectF(0, 0, width() / scale, height() / scale), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               shownText());
}

// ---- Shared frame -----------------------------------------------------------

QRect pillRowRect(QSize frame, double band) {
    // The band, the pill and the padding under it are centred as one stack, and the row returned
    // is the pill's part. If the stack is 10 taller than the frame, top becomes -5 and it sticks
    // out equally at both ends. The compact price band places its row with this function too, so a
    // change here moves all three views.
    const double stack = band + kPillHeight + kPillBottomPadding;
    const double top = (frame.height() - stack) / 2;
    return QRectF(kPillHorizontalPadding, top + band, frame.width() - 2 * kPillHorizontalPadding, kPillHeight)
        .toRect();
}

// ---- CompactAlert -----------------------------------------------------------

const Request& CompactAlert::shown(const std::vector<Request>& requests) {
    // The first blocking request wins even when others come before it; with none, the first in the
    // list is shown. The list must not be empty, because front() on an empty vector is undefined.
    for (const auto& r : requests)
        if (r.isBlocking()) return r;
    return requests.front();
}

QString CompactAlert::shortTitle(const Request& r, std::optional<double> turnCost) {
    switch (r.kind) {
    case Kind::permission: {
        if (!r.toolName) return QStringLiteral("Allow tool?");
        const std::string& tool = *r.toolName;
        if (tool == "ExitPlanMode") return QStringLiteral("Approve plan?");
        if (tool == "Bash" || tool == "PowerShell") return QStringLiteral("Allow command?");
        if (tool == "Edit" || tool == "MultiEdit" || tool == "Write" || tool == "NotebookEdit")
            return QStringLiteral("Allow file edit?");
        if (tool == "WebFetch" || tool == "WebSearch") return QStringLiteral("Allow web access?");
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test. It has to come before the general case, which puts the tool's own name in the
        // title: a tool called "Read" gives "Allow Read?".
        if (tool.rfind("mcp__", 0) == 0) return QStringLiteral("Allow tool?");
        return QStringLiteral("Allow ") + QString::fromStdString(tool) + QStringLiteral("?");
    }
    case Kind::question:
        return QStringLiteral("Claude asks…");
    case Kind::waiting:
    case Kind::finished: {
        // When the cost is known it takes the trailing place, so the title stays short; otherwise
        // the project name, if there is one, says which work is done.
        if (turnCost) return QStringLiteral("Done");
        const std::string project = r.projectName();
        if (project.empty()) return QStringLiteral("Finished");
        return QStringLiteral("Done · ") + QString::fromStdString(project);
    }
    case Kind::budget:
    case Kind::notice:
        return QString::fromStdString(r.title);
    }
    return QString::fromStdString(r.title);
}

std::optional<double> CompactAlert::turnCost(const AppModel* model, const Request& r) {
    if (!model || (r.kind != Kind::waiting && r.kind != Kind::finished) || !r.sessionId) return std::nullopt;
    const auto& finished = model->finishedTurns();
    const auto it = finished.find(*r.sessionId);
    // Written as a negated comparison so that a NaN cost is turned away along with zero and
    // negative ones. Callers can then take any value returned as an amount worth showing.
    if (it == finished.end() || !(it->second.cost > 0)) return std::nullopt;
    return it->second.cost;
}

CompactAlert::CompactAlert(AppModel* model, std::vector<Request> requests, double band, QWidget* parent)
    : QWidget(parent), model_(model), requests_(std::move(requests)), band_(band) {
    setObjectName("CompactAlert");
    row_ = makeRow(this);
    auto* layout = static_cast<QHBoxLayout*>(row_->layout());
    title_ = new ShrinkingTitle(QString(), 11, row_);
    title_->setObjectName("pillTitle");
    setTextColor(title_, Ink::primary());
    layout->addWidget(title_, 1, Qt::AlignVCenter);
    // Runs after the title is in the layout, because the icon is inserted at index 0, in front of
    // it, and the trailing label is appended behind it.
    refresh();
}

QString CompactAlert::title() const { return shortTitle(request(), turnCost(model_, request())); }

// A turn's cost takes precedence over the number of requests. Three requests without a cost give
// "3", and a single one without a cost gives an empty string.
QString CompactAlert::trailing() const {
    if (const auto cost = turnCost(model_, request())) return QString::fromStdString(RozuVadi::Format::usd(*cost));
    if (requests_.size() > 1) return QString::number(requests_.size());
    return {};
}

void CompactAlert::setRequests(std::vector<Request> requests) {
    // An empty list is ignored, so the pill keeps its last request on screen. An equal list is
    // skipped as well, which means a cost that changed in the model alone needs a direct call to
    // refresh().
    if (requests.empty() || requests == requests_) return;
    requests_ = std::move(requests);
    refresh();
}

void CompactAlert::refresh() {
    auto* layout = static_cast<QHBoxLayout*>(row_->layout());
    const Request& r = request();
    const auto look = iconLook(r);
    // The same look keeps the same icon widget, so an update to the request does not restart or
    // flicker it.
    if (!icon_ || look != iconLook_) {
        if (icon_) {
            layout->removeWidget(icon_);
            // deleteLater() acts only once control is back in the event loop, so the old icon is
            // hidden now to keep it from showing beside the new one.
            icon_->hide();
            icon_->deleteLater();
        }
        iconLook_ = look;
        icon_ = makeIcon(r);
        layout->insertWidget(0, icon_, 0, Qt::AlignVCenter);
        if (isVisible()) icon_->show();
    }
    title_->setText(oneLine(title()));

    const bool cost = turnCost(model_, r).has_value();
    const QString right = trailing();
    // 0 is no label, 1 a cost and 2 a count. The last two differ in font size and weight, so
    // moving between them builds a new label, while a count going from 2 to 3 only changes the
    // text.
    const int form = right.isEmpty() ? 0 : cost ? 1 : 2;
    if (form != trailingForm_) {
        if (trailing_) {
            layout->removeWidget(trailing_);
            trailing_->hide();
            trailing_->deleteLater();
            trailing_ = nullptr;
        }
        trailingForm_ = form;
        if (form != 0) {
            auto* label = new PanelText::TabularLabel(
                right, Style::font(cost ? 11 : 10, cost ? QFont::Normal : QFont::DemiBold), Ink::secondary(), row_);
            label->setObjectName("pillTrailing");
            layout->addWidget(label, 0, Qt::AlignVCenter);
            if (isVisible()) label->show();
            trailing_ = label;
        }
    } else if (trailing_) {
        static_cast<PanelText::TabularLabel*>(trailing_)->setText(right);
    }
}

// An empty symbol name tells makeIcon to use a pulsing dot in the given colour. refresh() also
// uses the pair as its key for replacing the icon, so whatever alters the icon's appearance has to
// show up in it.
std::pair<QString, QColor> CompactAlert::iconLook(const Request& r) {
    switch (r.kind) {
    case Kind::waiting:
    case Kind::finished:
        return {QStringLiteral("checkmark.circle.fill"), Ink::thisChat()};
    case Kind::budget:
        if (r.detail && *r.detail == "over") return {QStringLiteral("exclamationmark.circle.fill"), Ink::over()};
        return {QStringLiteral("gauge.with.dots.needle.67percent"), Ink::warn()};
    case Kind::permission:
    case Kind::question:
    case Kind::notice:
        break;
    }
    return {QString(), r.isBlocking() ? Ink::warn() : Ink::thisChat()};
}

QWidget* CompactAlert::makeIcon(const Request& r) {
    const auto [symbol, color] = iconLook(r);
    if (!symbol.isEmpty()) return new SymbolView(symbol, 11, color, QSizeF(13, 13), row_);
    auto* dot = new PulseDot(color, row_);
    dot->setObjectName("pulseDot");
    return dot;
}

// No layout manages row_ inside the pill, so it has to be placed by hand on each resize.
void CompactAlert::resizeEvent(QResizeEvent*) { row_->setGeometry(pillRowRect(size(), band_)); }

// ---- CompactWorking ---------------------------------------------------------

CompactWorking::CompactWorking(const RozuVadi::TurnSnapshot& turn, double band, QWidget* parent)
    : QWidget(parent), turn_(turn), band_(band) {
    setObjectName("CompactWorking");
    row_ = makeRow(this);
    auto* layout = static_cast<QHBoxLayout*>(row_->layout());
    mark_ = new BrandMark(Brand::forAgent(turn_.agent), 13, false, row_);
    layout->addWidget(mark_, 0, Qt::AlignVCenter);
    auto* text = new OneLineLabel(QStringLiteral("Working"), row_);
    text->setObjectName("pillTitle");
    text->setFont(Style::font(11, QFont::Medium));
    setTextColor(text, Ink::secondary());
    layout->addWidget(text, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    figure_ = new Figure(turn_.cost, 13.5, true, row_);
    figure_->setObjectName("pillFigure");
    figure_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(figure_, 0, Qt::AlignVCenter);
}

void CompactWorking::setTurn(const RozuVadi::TurnSnapshot& turn) {
    // Compared before turn_ is overwritten; after the assignment the two agents would always match
    // and the mark would keep the old brand.
    if (turn.agent != turn_.agent) mark_->setBrand(Brand::forAgent(turn.agent));
    turn_ = turn;
    figure_->setValue(turn_.cost);
}

void CompactWorking::resizeEvent(QResizeEvent*) { row_->setGeometry(pillRowRect(size(), band_)); }

}  // namespace Tollbeam
