#include "Controls/CardControls.hpp"

#include <algorithm>
#include <cmath>

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/Theme.hpp"
#include "Controls/WrapLayout.hpp"

namespace Tollbeam {

namespace {

struct LaidLine {
    int start = 0;
    int length = 0;
    qreal y = 0;
    qreal height = 0;
};

QString prepared(const QString& text) {
    QString t = text;
    t.replace(QLatin1Char('\n'), QChar::LineSeparator);
    return t;
}

std::vector<LaidLine> layoutLines(const QString& text, const QFont& font, qreal width) {
    std::vector<LaidLine> out;
    if (text.isEmpty()) return out;
    QTextLayout layout(prepared(text), font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max<qreal>(width, 1));
        out.push_back({line.textStart(), line.textLength(), y, line.height()});
        y += line.height();
    }
    layout.endLayout();
    return out;
}

int shownCount(int natural, int maxLines) { return maxLines > 0 ? std::min(natural, maxLines) : natural; }

}  // namespace

// ---- ClampedText ------------------------------------------------------------

ClampedText::ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(text), color_(color), maxLines_(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

int ClampedText::naturalLines(int width) const { return int(layoutLines(text_, font(), width).size()); }

int ClampedText::shownLines() const { return shownCount(naturalLines(width()), maxLines_); }

int ClampedText::heightForWidth(int width) const {
    const auto lines = layoutLines(text_, font(), width);
    const int n = shownCount(int(lines.size()), maxLines_);
    if (n == 0) return 0;
    const LaidLine& last = lines[size_t(n - 1)];
    return int(std::ceil(last.y + last.height));
}

QSize ClampedText::sizeHint() const {
    const QFontMetricsF m(font());
    qreal widest = 0;
    for (const QString& part : text_.split(QLatin1Char('\n'))) widest = std::max(widest, m.horizontalAdvance(part));
    const int w = std::min(int(std::ceil(widest)) + 1, 440);
    return QSize(w, heightForWidth(w));
}

QSize ClampedText::minimumSizeHint() const {
    const QFontMetricsF m(font());
    return QSize(std::min(int(std::ceil(m.horizontalAdvance(QStringLiteral("Wwww")))), sizeHint().width()),
                 text_.isEmpty() ? 0 : int(std::ceil(m.height())));
}

void ClampedText::paintEvent(QPaintEvent*) {
    const auto lines = layoutLines(text_, font(), width());
    const int n = shownCount(int(lines.size()), maxLines_);
    if (n == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(font());
    p.setPen(color_);
    const QString shown = prepared(text_);
    const QFontMetricsF m(font());
    for (int i = 0; i < n; ++i) {
        const LaidLine& line = lines[size_t(i)];
        QString part;
        if (i == n - 1 && n < int(lines.size())) {
            // The last line allowed takes the rest of the text, cut with an ellipsis.
            QString rest = shown.mid(line.start);
            const qsizetype lineEnd = rest.indexOf(QChar::LineSeparator);
            if (lineEnd >= 0) {
                // The cut falls at a line break: this line ends in an ellipsis.
                rest = rest.left(lineEnd) + QChar(0x2026);
                part = m.horizontalAdvance(rest) <= width() ? rest : m.elidedText(rest, Qt::ElideRight, width());
            } else {
                part = m.elidedText(rest, Qt::ElideRight, width());
            }
        } else {
            part = shown.mid(line.start, line.length);
            while (!part.isEmpty() && (part.back() == QChar::LineSeparator || part.back() == QLatin1Char(' ')))
                part.chop(1);
        }
        p.drawText(QRectF(0, line.y, width(), line.height), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, part);
    }
}

// ---- CardTitle / DetailWell ---------------------------------------------------

CardTitle::CardTitle(const QString& text, QWidget* parent)
    : ClampedText(text, Style::font(14, QFont::Medium), Ink::primary(), 2, parent) {
    setObjectName(QStringLiteral("cardTitle"));
}

DetailWell::DetailWell(const QString& text, bool mono, int lines, QWidget* parent) : QWidget(parent), mono_(mono) {
    setObjectName(QStringLiteral("detailWell"));
    const QFont f = mono ? Style::mono(11) : Style::font(11.5);
    label_ = new ClampedText(text, f, QColor(255, 255, 255, qRound(0.78 * 255)), lines, this);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(11, 8, 11, 8);
    box->setSpacing(0);
    box->addWidget(label_);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void DetailWell::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect());
    p.fillPath(Style::continuousRect(box, radius), QColor(255, 255, 255, qRound(0.06 * 255)));
    // The border stays inside the box: its path is inset by half the stroke.
    const qreal stroke = 0.5;
    QPen pen(Ink::hairline(), stroke);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(Style::continuousRect(box.adjusted(stroke / 2, stroke / 2, -stroke / 2, -stroke / 2), radius - stroke / 2));
}

// ---- TabularText --------------------------------------------------------------

TabularText::TabularText(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent), text_(text), font_(font), color_(color) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TabularText::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize TabularText::sizeHint() const {
    const QFontMetricsF m(font_);
    return QSize(int(std::ceil(Style::tabularWidth(text_, font_))), int(std::ceil(m.height())));
}

void TabularText::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setPen(color_);
    const QFontMetricsF m(font_);
    const qreal baseline = (height() - m.height()) / 2 + m.ascent();
    Style::drawTabular(p, QPointF(0, baseline), text_, font_);
}

// ---- SymbolButton / Pager -------------------------------------------------------

SymbolButton::SymbolButton(const QString& symbol, qreal size, const QColor& color, QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), size_(size), color_(color) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolButton::sizeHint() const { return QSize(int(std::ceil(size_)) + 6, int(std::ceil(size_)) + 6); }

void SymbolButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = color_;
    // A disabled plain button is drawn faded, as the platform draws its own.
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.35);
    else if (isDown()) c.setAlphaF(c.alphaF() * 0.6);
    Icons::paint(p, symbol_, QRectF(rect()), c, size_);
}

Pager::Pager(int index, int count, std::function<void(int)> go, QWidget* parent)
    : QWidget(parent), index_(index), count_(count), go_(std::move(go)) {
    setObjectName(QStringLiteral("pager"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(2);
    // The chevrons are sized by the 9 pt bold symbol font.
    previous_ = new SymbolButton(QStringLiteral("chevron.left"), 9, Ink::secondary(), this);
    previous_->setObjectName(QStringLiteral("pagerPrevious"));
    previous_->setEnabled(index_ != 0);
    auto* text = new TabularText(readout(), Style::font(10), Ink::secondary(), this);
    text->setObjectName(QStringLiteral("pagerReadout"));
    next_ = new SymbolButton(QStringLiteral("chevron.right"), 9, Ink::secondary(), this);
    next_->setObjectName(QStringLiteral("pagerNext"));
    next_->setEnabled(count_ != index_ + 1);
    row->addWidget(previous_, 0, Qt::AlignVCenter);
    row->addWidget(text, 0, Qt::AlignVCenter);
    row->addWidget(next_, 0, Qt::AlignVCenter);
    connect(previous_, &QAbstractButton::clicked, this, [this] {
        if (go_) go_(std::max(index_ - 1, 0));
    });
    connect(next_, &QAbstractButton::clicked, this, [this] {
        if (go_) go_(std::min(index_ + 1, count_ - 1));
    });
}

QString Pager::readout() const { return tr("%1/%2").arg(index_ + 1).arg(count_); }

// ---- ChipButton / FlowChips -------------------------------------------------------

ChipButton::ChipButton(const QString& text, bool chosen, QWidget* parent)
    : QAbstractButton(parent), chosen_(chosen), amount_(chosen ? 1 : 0) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    press_ = new PressStyle(this);
}

QFont ChipButton::labelFont(bool chosen) const { return Style::font(11.5, chosen ? QFont::DemiBold : QFont::Normal); }

void ChipButton::setChosen(bool chosen, bool animated) {
    if (chosen == chosen_) return;
    chosen_ = chosen;
    if (fade_) fade_->stop();
    const qreal target = chosen ? 1 : 0;
    if (!animated || Style::reduceMotion() || Style::isSnapshot(this)) {
        amount_ = target;
        updateGeometry();
        update();
        return;
    }
    auto* a = new QVariantAnimation(this);
    a->setStartValue(amount_);
    a->setEndValue(target);
    a->setDuration(150);
    a->setEasingCurve(QEasingCurve::OutCubic);
    connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        amount_ = v.toReal();
        update();
    });
    fade_ = a;
    updateGeometry();
    a->start(QAbstractAnimation::DeleteWhenStopped);
}

QSize ChipButton::sizeHint() const {
    const QFontMetricsF m(labelFont(chosen_));
    return QSize(int(std::ceil(m.horizontalAdvance(text()) + 22)), int(std::ceil(m.height() + 10)));
}

bool ChipButton::hitButton(const QPoint& pos) const { return Style::capsule(QRectF(rect())).contains(pos); }

void ChipButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF box = QRectF(rect());
    press_->apply(p, box);
    auto mix = [this](const QColor& a, const QColor& b) {
        const qreal t = std::clamp<qreal>(amount_, 0, 1);
        return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                                a.blueF() + (b.blueF() - a.blueF()) * t, a.alphaF() + (b.alphaF() - a.alphaF()) * t);
    };
    p.fillPath(Style::capsule(box), mix(QColor(255, 255, 255, qRound(0.09 * 255)), QColor(255, 255, 255)));
    p.setFont(labelFont(chosen_));
    p.setPen(mix(Ink::primary(), QColor(0, 0, 0)));
    p.drawText(box.adjusted(11, 5, -11, -5), Qt::AlignCenter | Qt::TextSingleLine, text());
}

FlowChips::FlowChips(const std::vector<std::string>& options, const std::set<std::string>& selected,
                     std::function<void(const std::string&)> toggle, QWidget* parent)
    : QWidget(parent), toggle_(std::move(toggle)) {
    setObjectName(QStringLiteral("flowChips"));
    auto* wrap = new WrapLayout(spacing, this);
    for (const std::string& option : options) {
        // An option listed twice is one choice: it gets one chip.
        if (std::find(options_.begin(), options_.end(), option) != options_.end()) continue;
        options_.push_back(option);
        auto* chip = new ChipButton(QString::fromStdString(option), selected.count(option) > 0, this);
        chip->setObjectName(QStringLiteral("chip"));
        connect(chip, &QAbstractButton::clicked, this, [this, option] {
            if (toggle_) toggle_(option);
        });
        wrap->addWidget(chip);
        chips_.push_back(chip);
    }
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void FlowChips::setSelected(const std::set<std::string>& selected) {
    for (size_t i = 0; i < chips_.size(); ++i) chips_[i]->setChosen(selected.count(options_[i]) > 0);
}

}  // namespace Tollbeam
