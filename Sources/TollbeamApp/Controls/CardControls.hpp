#pragma once
// The small views the request cards are built from: a block of wrapped text
// with a line limit, the card title, the boxed detail text, the pager, and the
// option chips. They keep no state of their own: each shows what it is given
// and reports taps through the closure it is handed.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>

class QVariantAnimation;

namespace Tollbeam {

class PressStyle;

// Text wrapped at word boundaries onto at most `maxLines` lines (0: as many as
// it needs); the last shown line ends in "…" when text is left over.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    ClampedText(const QString& text, const QFont& font, const QColor& color, int maxLines = 0,
                QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    int maxLines() const { return maxLines_; }
    QColor color() const { return color_; }
    // Lines the text takes at `width` without a limit.
    int naturalLines(int width) const;
    // Lines drawn at the current width, and whether text was cut.
    int shownLines() const;
    bool truncated() const { return naturalLines(width()) > shownLines(); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QColor color_;
    int maxLines_;
};

// A card's title: 14 pt medium, primary, at most two lines.
class CardTitle final : public ClampedText {
    Q_OBJECT
public:
    explicit CardTitle(const QString& text, QWidget* parent = nullptr);
};

// Boxed detail text: white at 78 % on white 6 % in a rounded box with a
// hairline border, monospaced 11 pt or proportional 11.5 pt, at most `lines` lines.
class DetailWell final : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal radius = 10;
    DetailWell(const QString& text, bool mono, int lines, QWidget* parent = nullptr);
    ClampedText* label() const { return label_; }
    bool mono() const { return mono_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    ClampedText* label_;
    bool mono_;
};

// One line of text with monospaced digits (ages, counters).
class TabularText final : public QWidget {
    Q_OBJECT
public:
    TabularText(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);
    QString text() const { return text_; }
    void setText(const QString& text);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString text_;
    QFont font_;
    QColor color_;
};

// A plain, borderless button showing one symbol.
class SymbolButton final : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& symbol, qreal size, const QColor& color, QWidget* parent = nullptr);
    QString symbol() const { return symbol_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    qreal size_;
    QColor color_;
};

// Previous and next with "n/m" between them. It never moves by itself: `go`
// gets the position to show and the owner passes it back.
class Pager final : public QWidget {
    Q_OBJECT
public:
    Pager(int index, int count, std::function<void(int)> go, QWidget* parent = nullptr);
    int index() const { return index_; }
    int count() const { return count_; }
    SymbolButton* previousButton() const { return previous_; }
    SymbolButton* nextButton() const { return next_; }
    QString readout() const;

private:
    int index_;
    int count_;
    std::function<void(int)> go_;
    SymbolButton* previous_;
    SymbolButton* next_;
};

// One option of a question: a capsule, white when chosen.
class ChipButton final : public QAbstractButton {
    Q_OBJECT
public:
    ChipButton(const QString& text, bool chosen, QWidget* parent = nullptr);
    bool chosen() const { return chosen_; }
    // Redraws in the new look, easing over 0.15 s when `animated`.
    void setChosen(bool chosen, bool animated = true);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QFont labelFont(bool chosen) const;
    bool chosen_;
    qreal amount_;  // 0 = plain, 1 = chosen
    PressStyle* press_;
    QPointer<QVariantAnimation> fade_;
};

// The chips of one question in rows (a wrap layout, spacing 6). A tap calls
// `toggle` with the option; the chips change only when the owner passes a new
// selection.
class FlowChips final : public QWidget {
    Q_OBJECT
public:
    static constexpr double spacing = 6;
    FlowChips(const std::vector<std::string>& options, const std::set<std::string>& selected,
              std::function<void(const std::string&)> toggle, QWidget* parent = nullptr);
    void setSelected(const std::set<std::string>& selected);
    const std::vector<ChipButton*>& chips() const { return chips_; }

private:
    std::vector<std::string> options_;
    std::vector<ChipButton*> chips_;
    std::function<void(const std::string&)> toggle_;
};

}  // namespace Tollbeam
