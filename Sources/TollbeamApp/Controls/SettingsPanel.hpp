#pragma once
// The views through which the user changes the settings: the labelled switch
// row and its capsule switch, the away-mode and keep-awake rows, and the
// island's settings panel. The settings screen reuses the rows. They keep no
// data of their own (beyond the lid-closed setup error): every flip goes
// straight to the settings or to keep-awake, and every change made elsewhere
// shows here at once.
#include <functional>
#include <optional>
#include <string>

#include <QAbstractButton>
#include <QPointer>
#include <QScrollArea>
#include <QVariantAnimation>
#include <QWidget>

#include "Model/Settings.hpp"

class QComboBox;
class QGraphicsOpacityEffect;
class QLabel;

namespace Tollbeam {

class EdgeFade;
class KeepAwake;
class PillButton;

// What the settings views read and call. Anything left empty is the shared one.
struct SettingsContext {
    AppSettings* settings = nullptr;
    KeepAwake* awake = nullptr;
    // Plays a sound by name, or the chosen away sound (away mode's player).
    std::function<void(const std::optional<std::string>&)> play;
    // With the empty members filled in from the shared objects.
    SettingsContext resolved() const;
};

// The capsule switch of every setting row: 30 × 18, white track (0.9 on,
// 0.16 off) with a 14 pt knob, black on the trailing end when on, white on the
// leading end when off. A click asks for the flipped value through `flipped`;
// the switch moves when its owner calls setOn, so a flip that is refused
// leaves it where it was.
class IslandSwitch : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr qreal trackWidth = 30;
    static constexpr qreal trackHeight = 18;
    static constexpr qreal knob = 14;
    static constexpr int flipMs = 150;

    explicit IslandSwitch(bool on = false, QWidget* parent = nullptr);
    bool isOn() const { return on_; }
    // Shows `on`; slides the knob over when the switch is on screen.
    void setOn(bool on);
    // 0 = off … 1 = on, as drawn now.
    qreal position() const { return position_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    void flipped(bool value);

protected:
    void paintEvent(QPaintEvent*) override;
    bool hitButton(const QPoint& pos) const override;

private:
    bool on_;
    qreal position_;
    QVariantAnimation* animation_;
};

// One labelled switch: title (12 pt medium) over a wrapping detail (10.5 pt,
// tertiary), the switch at the trailing edge.
class SettingRow : public QWidget {
    Q_OBJECT
public:
    SettingRow(const QString& title, const QString& detail, bool on, QWidget* parent = nullptr);
    // A row bound both ways to one of the settings' Boolean properties.
    template <class Get, class Set, class Changed>
    static SettingRow* bound(const QString& title, const QString& detail, AppSettings& settings, Get get, Set set,
                             Changed changed, QWidget* parent = nullptr);

    IslandSwitch* toggle() const { return switch_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* detailLabel() const { return detail_; }
    void setDetail(const QString& detail);
    void setOn(bool on) { switch_->setOn(on); }
    bool isOn() const { return switch_->isOn(); }

Q_SIGNALS:
    void flipped(bool value);

private:
    QLabel* title_;
    QLabel* detail_;
    IslandSwitch* switch_;
};

// A container drawn at 0.45 and unresponsive while dimmed.
class DimmedGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr qreal dimmedOpacity = 0.45;
    explicit DimmedGroup(QWidget* parent = nullptr);
    void setDimmed(bool dimmed);
    bool dimmed() const { return !isEnabled(); }
    // The opacity it is drawn at.
    qreal opacity() const;

private:
    QGraphicsOpacityEffect* effect_;
};

// Away mode, its on-finish and reminder rows and the sound choice.
class AwayModeRows : public QWidget {
    Q_OBJECT
public:
    explicit AwayModeRows(SettingsContext context = {}, QWidget* parent = nullptr);
    DimmedGroup* group() const { return group_; }
    QComboBox* soundPicker() const { return picker_; }
    PillButton* testButton() const { return test_; }

private:
    void showSound();
    SettingsContext context_;
    DimmedGroup* group_;
    QComboBox* picker_;
    PillButton* test_;
};

// Keep the computer awake while agents work, and also with the lid closed
// (setting up the permission rule the first time), with the status line and
// the rule's removal.
class KeepAwakeRows : public QWidget {
    Q_OBJECT
public:
    explicit KeepAwakeRows(SettingsContext context = {}, QWidget* parent = nullptr);

    // The lid-closed switch was flipped to `on`.
    void setLidClosed(bool on);
    std::optional<QString> setupError() const { return setupError_; }

    SettingRow* keepAwakeRow() const { return keepAwakeRow_; }
    SettingRow* lidRow() const { return lidRow_; }
    DimmedGroup* lidGroup() const { return lidGroup_; }
    QLabel* errorLabel() const { return error_; }
    QWidget* statusLine() const { return statusLine_; }
    QLabel* statusText() const { return statusText_; }
    // Green while held, amber while wanted and refused, grey otherwise.
    QWidget* statusDot() const { return statusDot_; }
    QAbstractButton* removeButton() const { return remove_; }

    static QString lidDetail(bool helperInstalled);

private:
    void refresh();
    SettingsContext context_;
    SettingRow* keepAwakeRow_;
    DimmedGroup* lidGroup_;
    SettingRow* lidRow_;
    QLabel* error_;
    QWidget* statusLine_;
    QWidget* statusDot_;
    QLabel* statusText_;
    QWidget* removeLine_;
    QAbstractButton* remove_;
    std::optional<QString> setupError_;
    bool installing_ = false;
};

// The island's settings tab: the island, away and keep-awake rows in a
// scrolling column whose lowest 14 points fade into the island's black.
class SettingsPanel : public QScrollArea {
    Q_OBJECT
public:
    static constexpr int fadeHeight = 14;
    explicit SettingsPanel(SettingsContext context = {}, QWidget* parent = nullptr);
    QWidget* column() const { return column_; }
    KeepAwakeRows* keepAwakeRows() const { return keepAwake_; }
    // The strip over the foot of the list.
    EdgeFade* fade() const { return fade_; }

private:
    QWidget* column_;
    EdgeFade* fade_;
    KeepAwakeRows* keepAwake_;
};

// A label in the app font at `points`, `weight` and `color`; wrapping when asked.
QLabel* makeLabel(const QString& text, qreal points, int weight, const QColor& color, bool wrap,
                  QWidget* parent = nullptr);
// The thin, translucent scroll bar of the settings views and the island's lists.
void applyThinScrollBar(QScrollArea* area);
// `w` inside a plain container with the given margins.
QWidget* padded(QWidget* w, int top, int bottom = 0, int left = 0, int right = 0);

template <class Get, class Set, class Changed>
SettingRow* SettingRow::bound(const QString& title, const QString& detail, AppSettings& settings, Get get, Set set,
                              Changed changed, QWidget* parent) {
    auto* row = new SettingRow(title, detail, (settings.*get)(), parent);
    QObject::connect(row, &SettingRow::flipped, row, [&settings, set](bool v) { (settings.*set)(v); });
    QObject::connect(&settings, changed, row, [row](bool v) { row->setOn(v); });
    return row;
}

}  // namespace Tollbeam
