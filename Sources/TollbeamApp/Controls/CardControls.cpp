#include "Controls/CardControls.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <string_view>
#include <unordered_set>

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QResizeEvent>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "Controls/Controls.hpp"
#include "Controls/Icons.hpp"
#include "Controls/OneLine.hpp"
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
    option.setTextDirection(Qt::LeftToRight);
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

// The fewest pixels one character can take in `font`: the narrowest of a few
// narrow glyphs, halved for combining marks and narrower scripts.
qreal narrowestAdvance(const QFont& font) {
    const QFontMetricsF m(font);
    qreal least = m.horizontalAdvance(QLatin1Char(' '));
    for (QChar c : QStringLiteral("!',.:;Iijl|")) least = std::min(least, m.horizontalAdvance(c));
    return std::max<qreal>(least / 2, 1);
}

}  // namespace

ClampedText::Cut ClampedText::cut(const QString& text, const QFont& font, int maxLines, qreal width) {
    const int lines = maxLines > 0 ? maxLines : unlimitedLines;
    // No line holds more characters than its width over the narrowest one.
    const qsizetype perLine = qsizetype(std::ceil(std::max<qreal>(width, 1) / narrowestAdvance(font))) + 1;
    qsizetype end = std::min<qsizetype>(text.size(), perLine * lines + 1);
    // Each source line takes a line at least: keep `lines` of them and the
    // start of the next, which ends the last shown line in an ellipsis.
    int breaks = 0;
    for (qsizetype i = 0; i < end; ++i) {
        if (text[i] == QLatin1Char('\n') && ++breaks == lines) {
            end = std::min(end, i + 2);
            break;
        }
    }
    if (end >= text.size()) return {text, false};
    // Never split a character.
    const QString head = text.left(std::min<qsizetype>(text.size(), end + 16));
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, head);
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary()) {
        const qsizetype previous = graphemes.toPreviousBoundary();
        end = previous > 0 ? previous : end;
    }
    return {text.left(end), true};
}

int ClampedText::heightFor(const QString& text, const QFont& font, int maxLines, int width) {
    const Cut c = cut(text, font, maxLines, width);
    const auto lines = layoutLines(c.text, font, width);
    const int n = shownCount(int(lines.size()), maxLines > 0 ? maxLines : unlimitedLines);
    if (n == 0) return 0;
    const LaidLine& last = lines[size_t(n - 1)];
    return int(std::ceil(last.y + last.height));
}

// ---- ClampedText ------------------------------------------------------------

struct ClampedText::Laid {
    int width = -1;
    Cut cut;
    std::vector<LaidLine> lines;
};

ClampedText::ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines, QWidget* parent)
    : QWidget(parent), text_(prose(text)), color_(color), maxLines_(maxLines) {
    setFont(font);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

ClampedText::~ClampedText() = default;

// Whoever hands in a text, no control in it reorders the lines.
void ClampedText::setText(const QString& text) { setText(CodeText{prose(text), {}}); }

void ClampedText::setText(const CodeText& code) {
    if (code.text == text_ && code.marks == marks_) return;
    text_ = code.text;
    marks_ = code.marks;
    laid_.clear();
    updateGeometry();
    update();
}

void ClampedText::changeEvent(QEvent* e) {
    if (e->type() == QEvent::FontChange) laid_.clear();
    QWidget::changeEvent(e);
}

int ClampedText::limit() const { return maxLines_ > 0 ? maxLines_ : unlimitedLines; }

const ClampedText::Laid& ClampedText::laidAt(int width) const {
    for (const auto& l : laid_)
        if (l->width == width) return *l;
    // Layouts ask for a few widths in turn; the last two are kept.
    if (laid_.size() >= 2) laid_.erase(laid_.begin());
    auto l = std::make_unique<Laid>();
    l->width = width;
    l->cut = cut(text_, font(), maxLines_, width);
    // A mark is shown whole or not at all.
    if (l->cut.cut)
        for (const auto& [start, length] : marks_)
            if (start < l->cut.text.size() && start + length > l->cut.text.size()) l->cut.text.truncate(start);
    l->lines = layoutLines(l->cut.text, font(), width);
    laid_.push_back(std::move(l));
    return *laid_.back();
}

int ClampedText::naturalLines(int width) const { return int(layoutLines(text_, font(), width).size()); }

int ClampedText::fitting(const Laid& l) const {
    int n = shownCount(int(l.lines.size()), limit());
    // A box shorter than its lines shows the lines that fit whole, never part of one.
    while (n > 0 && l.lines[size_t(n - 1)].y + l.lines[size_t(n - 1)].height > height() + 0.01) --n;
    return n;
}

int ClampedText::shownLines() const { return fitting(laidAt(width())); }

bool ClampedText::truncated() const {
    const Laid& l = laidAt(width());
    return l.cut.cut || int(l.lines.size()) > fitting(l);
}

int ClampedText::heightForWidth(int width) const {
    const Laid& l = laidAt(width);
    const int n = shownCount(int(l.lines.size()), limit());
    if (n == 0) return 0;
    const LaidLine& last = l.lines[size_t(n - 1)];
    return int(std::ceil(last.y + last.height));
}

QSize ClampedText::sizeHint() const {
    constexpr int widest = 440;
    const QFontMetricsF m(font());
    const Laid& l = laidAt(widest);
    qreal w = 0;
    int count = 0;
    for (const QString& part : l.cut.text.split(QLatin1Char('\n'))) {
        w = std::max(w, m.horizontalAdvance(part));
        if (++count > limit()) break;
    }
    const int hint = std::min(int(std::ceil(w)) + 1, widest);
    return QSize(hint, heightForWidth(hint));
}

QSize ClampedText::minimumSizeHint() const {
    const QFontMetricsF m(font());
    return QSize(std::min(int(std::ceil(m.horizontalAdvance(QStringLiteral("Wwww")))), sizeHint().width()),
                 text_.isEmpty() ? 0 : int(std::ceil(m.height())));
}

void ClampedText::paintEvent(QPaintEvent*) {
    const Laid& l = laidAt(width());
    const auto& lines = l.lines;
    const int n = fitting(l);
    if (n == 0) return;
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setLayoutDirection(Qt::LeftToRight);
    p.setFont(font());
    p.setPen(color_);
    const QString shown = prepared(l.cut.text);
    const QFontMetricsF m(font());
    for (int i = 0; i < n; ++i) {
        const LaidLine& line = lines[size_t(i)];
        QString part;
        if (i == n - 1 && (n < int(lines.size()) || l.cut.cut)) {
            // The last line allowed takes the rest of the text, cut with an ellipsis.
            QString rest = shown.mid(line.start);
            const qsizetype lineEnd = rest.indexOf(QChar::LineSeparator);
            if (lineEnd >= 0 || n == int(lines.size())) {
                // The cut falls at a line break (or where the text was cut): this line ends in an ellipsis.
                if (lineEnd >= 0) rest = rest.left(lineEnd);
                while (!rest.isEmpty() && rest.back() == QLatin1Char(' ')) rest.chop(1);
                rest += QChar(0x2026);
                part = m.horizontalAdvance(rest) <= width() ? rest : m.elidedText(rest, Qt::ElideRight, width());
            } else {
                part = m.elidedText(rest, Qt::ElideRight, width());
            }
        } else {
            part = shown.mid(line.start, line.length);
            while (!part.isEmpty() && (part.back() == QChar::LineSeparator || part.back() == QLatin1Char(' ')))
                part.chop(1);
        }
        drawPart(p, QRectF(0, line.y, width(), line.height), part, line.start);
    }
}

// One shown line whose first character is text_[from], laid out as the line
// breaks were found: left to right, tabs at the same stops. The marks in it are
// drawn dimmed. A line ending in "…" is a prefix of the text plus the ellipsis.
void ClampedText::drawPart(QPainter& p, const QRectF& box, const QString& part, qsizetype from) const {
    QTextLayout layout(part, font());
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    QColor dim = color_;
    dim.setAlphaF(color_.alphaF() * 0.45);
    QList<QTextLayout::FormatRange> dimmed;
    const qsizetype to = from + part.size();
    for (const auto& [start, length] : marks_) {
        if (start >= to || start + length <= from) continue;
        QTextLayout::FormatRange range;
        range.start = int(std::max(start, from) - from);
        range.length = int(std::min(start + length, to) - std::max(start, from));
        range.format.setForeground(dim);
        dimmed.append(range);
    }
    layout.setFormats(dimmed);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    if (line.isValid()) line.setLineWidth(std::max<qreal>(box.width(), 1));
    layout.endLayout();
    p.setPen(color_);
    layout.draw(&p, box.topLeft());
}

std::string utf8Prefix(const std::string& utf8, std::size_t bytes) {
    if (utf8.size() <= bytes) return utf8;
    std::size_t end = bytes;
    // Back off continuation bytes so the cut falls before a character's first byte.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    return utf8.substr(0, end);
}

std::size_t blockTextReach(int maxLines) {
    const std::size_t lines = std::size_t(maxLines > 0 ? maxLines : ClampedText::unlimitedLines);
    // Enough for any card width up to 2,000 pixels at one pixel a character and
    // four bytes a character, and one source line more than the block shows:
    // whatever this leaves out, the block's own cut leaves out too.
    return 4 * (2001 * lines + 2);
}

QString blockText(const std::string& utf8, int maxLines) {
    const std::size_t lines = std::size_t(maxLines > 0 ? maxLines : ClampedText::unlimitedLines);
    std::size_t end = std::min(utf8.size(), blockTextReach(maxLines));
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < end; ++i) {
        if (utf8[i] == '\n' && ++breaks == lines + 1) {
            end = i;
            break;
        }
    }
    return QString::fromStdString(utf8Prefix(utf8, end));
}

// ---- CardTitle / DetailWell ---------------------------------------------------

CardTitle::CardTitle(const QString& text, QWidget* parent)
    : ClampedText(text, Style::font(14, QFont::Medium), Ink::primary(), 2, parent) {
    setObjectName(QStringLiteral("cardTitle"));
}

DetailWell::DetailWell(const QString& text, bool mono, int lines, QWidget* parent) : QWidget(parent), mono_(mono) {
    setObjectName(QStringLiteral("detailWell"));
    const QFont f = mono ? Style::mono(11) : Style::font(11.5);
    label_ = new ClampedText(QString(), f, QColor(255, 255, 255, qRound(0.78 * 255)), lines, this);
    if (mono) label_->setText(codeText(text));
    else label_->setText(text);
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
    KeyFocus::attach(this, {KeyFocus::rounded(4)});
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

namespace {
// A chip's label is one line no wider than a card; longer options end in "…".
constexpr qreal kChipTextMax = 440 - 22;
// Bytes of an option that can matter for a chip that wide.
constexpr std::size_t kChipBytes = 4 * 1024;

std::vector<QSizeF> chipSizes(const std::vector<QString>& labels, const std::vector<std::string>& options,
                              const std::set<std::string>& selected) {
    std::vector<QSizeF> sizes;
    sizes.reserve(labels.size());
    for (std::size_t i = 0; i < labels.size(); ++i)
        sizes.emplace_back(ChipButton::idealSize(labels[i], selected.count(options[i]) > 0));
    return sizes;
}

// Each option once, in order.
std::vector<std::string> distinct(const std::vector<std::string>& options) {
    std::vector<std::string> out;
    out.reserve(options.size());
    std::unordered_set<std::string_view> seen;
    for (const std::string& o : options)
        if (seen.insert(o).second) out.push_back(o);
    return out;
}
}  // namespace

QString ChipButton::label(const std::string& option) { return oneLine(utf8Prefix(option, kChipBytes)); }

QFont ChipButton::labelFont(bool chosen) { return Style::font(11.5, chosen ? QFont::DemiBold : QFont::Normal); }

QSize ChipButton::idealSize(const QString& label, bool chosen) {
    const QFontMetricsF m(labelFont(chosen));
    const qreal w = std::min(m.horizontalAdvance(label), kChipTextMax);
    return QSize(int(std::ceil(w + 22)), int(std::ceil(m.height() + 10)));
}

ChipButton::ChipButton(const QString& text, bool chosen, QWidget* parent)
    : QAbstractButton(parent), chosen_(chosen), amount_(chosen ? 1 : 0) {
    setText(text);
    setCursor(Qt::PointingHandCursor);
    KeyFocus::attach(this, {KeyFocus::capsule()});
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    press_ = new PressStyle(this);
}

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

QSize ChipButton::sizeHint() const { return idealSize(text(), chosen_); }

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
    // An agent's option, laid out left to right as the card's other lines are.
    p.setLayoutDirection(Qt::LeftToRight);
    const QFont font = labelFont(chosen_);
    p.setFont(font);
    p.setPen(mix(Ink::primary(), QColor(0, 0, 0)));
    const QRectF textBox = box.adjusted(11, 5, -11, -5);
    const QString shown = QFontMetricsF(font).elidedText(text(), Qt::ElideRight, textBox.width() + 0.5);
    p.drawText(textBox, Qt::AlignCenter | Qt::TextSingleLine, shown);
}

FlowChips::FlowChips(const std::vector<std::string>& options, const std::set<std::string>& selected,
                     std::function<void(const std::string&)> toggle, QWidget* parent)
    : QWidget(parent), options_(distinct(options)), selected_(selected), toggle_(std::move(toggle)) {
    // An option listed twice is one choice: it gets one chip.
    setObjectName(QStringLiteral("flowChips"));
    labels_.reserve(options_.size());
    for (const std::string& option : options_) labels_.push_back(ChipButton::label(option));
    sizes_ = chipSizes(labels_, options_, selected_);
    chips_.assign(options_.size(), nullptr);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Before the first layout: the first rows at the width a wrap claims unasked.
    placeAt(int(WrapLayout::unspecifiedWidth));
    build(QRect(0, 0, int(WrapLayout::unspecifiedWidth), eagerHeight));
}

int FlowChips::heightFor(const std::vector<std::string>& options, const std::set<std::string>& selected, int width) {
    const std::vector<std::string> shown = distinct(options);
    std::vector<QString> labels;
    labels.reserve(shown.size());
    for (const std::string& o : shown) labels.push_back(ChipButton::label(o));
    return int(std::ceil(WrapLayout::sizeThatFits(chipSizes(labels, shown, selected), spacing, width).height()));
}

int FlowChips::heightForWidth(int width) const {
    return int(std::ceil(WrapLayout::sizeThatFits(sizes_, spacing, width).height()));
}

QSize FlowChips::sizeHint() const {
    const QSizeF s = WrapLayout::sizeThatFits(sizes_, spacing, std::nullopt);
    return QSize(int(std::ceil(s.width())), int(std::ceil(s.height())));
}

// The height follows the width; any width is accepted.
QSize FlowChips::minimumSizeHint() const { return QSize(0, 0); }

void FlowChips::placeAt(int width) {
    places_ = WrapLayout::placements(sizes_, spacing, QRectF(0, 0, width, 0));
    placedWidth_ = width;
    for (std::size_t i = 0; i < chips_.size(); ++i)
        if (chips_[i]) chips_[i]->setGeometry(QRect(places_[i].toPoint(), sizes_[i].toSize()));
}

void FlowChips::build(const QRect& area) {
    if (area.isEmpty()) return;
    // Rows run top to bottom: start at the first chip whose row can reach the area.
    const qreal tallest = sizes_.empty() ? 0 : sizes_.front().height();
    auto first = std::lower_bound(places_.begin(), places_.end(), area.top() - tallest - spacing,
                                  [](const QPointF& p, qreal y) { return p.y() < y; });
    for (auto it = first; it != places_.end(); ++it) {
        const std::size_t i = std::size_t(it - places_.begin());
        const QRect box(it->toPoint(), sizes_[i].toSize());
        if (box.top() > area.bottom()) break;
        if (chips_[i] || !box.intersects(area)) continue;
        auto* chip = new ChipButton(labels_[i], selected_.count(options_[i]) > 0, this);
        chip->setObjectName(QStringLiteral("chip"));
        chip->setGeometry(box);
        connect(chip, &QAbstractButton::clicked, this, [this, i] {
            if (toggle_) toggle_(options_[i]);
        });
        chips_[i] = chip;
        if (isVisible()) chip->show();
    }
}

void FlowChips::showVisible() {
    if (placedWidth_ != width()) placeAt(width());
    build(visibleArea(this));
}

void FlowChips::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    showVisible();
}

void FlowChips::showEvent(QShowEvent* e) {
    QWidget::showEvent(e);
    showVisible();
}

void FlowChips::setSelected(const std::set<std::string>& selected) {
    const std::set<std::string> before = std::exchange(selected_, selected);
    bool resized = false;
    for (std::size_t i = 0; i < options_.size(); ++i) {
        const bool chosen = selected_.count(options_[i]) > 0;
        if (chosen != (before.count(options_[i]) > 0)) {
            // A chosen label is semibold, so its chip may change width.
            const QSizeF size = ChipButton::idealSize(labels_[i], chosen);
            resized = resized || size != sizes_[i];
            sizes_[i] = size;
        }
        if (chips_[i]) chips_[i]->setChosen(chosen);
    }
    if (!resized) return;
    placeAt(placedWidth_ > 0 ? placedWidth_ : int(WrapLayout::unspecifiedWidth));
    updateGeometry();
}

QRect visibleArea(const QWidget* w) {
    QRect area = w->rect();
    QPoint offset;
    for (const QWidget* at = w; at->parentWidget() && !at->isWindow(); at = at->parentWidget()) {
        offset += at->pos();
        area &= at->parentWidget()->rect().translated(-offset);
    }
    return area;
}

}  // namespace Tollbeam
