// Tab order follows what the reader sees, not the order the widgets were made
// in; hidden, disabled and container widgets are passed over.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QScrollArea>
#include <QTextEdit>
#include <QVBoxLayout>

#include "Controls/Controls.hpp"
#include "KeyFocusTestSupport.hpp"

using namespace Tollbeam;

namespace {
QString nameOf(QWidget* w) { return w ? w->objectName() : QStringLiteral("(nothing)"); }

PillButton* pill(const char* name, QWidget* parent) {
    auto* b = new PillButton(QString::fromUtf8(name), PillButton::Style::secondary, false, {}, parent);
    b->setObjectName(QString::fromUtf8(name));
    return b;
}
}  // namespace

TEST(KeyFocus, TabFollowsTheLayoutNotTheOrderOfMaking) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    // Made bottom first, and a row made right to left: the reader sees top-left first.
    auto* bottom = pill("bottom", &window);
    auto* row = new QWidget(&window);
    auto* right = pill("right", row);
    auto* left = pill("left", row);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->addWidget(left);
    rowLayout->addWidget(right);
    auto* hidden = pill("hidden", row);
    rowLayout->addWidget(hidden);
    hidden->hide();
    auto* off = pill("disabled", row);
    rowLayout->addWidget(off);
    off->setDisabled(true);
    auto* scroll = new QScrollArea(&window);  // a container, no stop itself
    scroll->setObjectName("scroll");
    auto* inner = new QWidget;
    new QVBoxLayout(inner);
    inner->layout()->addWidget(pill("scrolled", inner));
    scroll->setWidget(inner);
    scroll->setWidgetResizable(true);
    auto* top = pill("top", &window);
    column->addWidget(top);
    column->addWidget(row);
    column->addWidget(scroll);
    column->addWidget(bottom);
    ASSERT_TRUE(KeyFocusTest::showActive(window, {400, 400}));
    window.setFocus();

    EXPECT_EQ(KeyFocusTest::tabThrough(window, 6, nameOf),
              (std::vector<QString>{"top", "left", "right", "scrolled", "bottom", "top"}));
    EXPECT_EQ(KeyFocusTest::tabThrough(window, 2, nameOf, false), (std::vector<QString>{"bottom", "scrolled"}));

    // A text editor keeps its Tab; Return clicks a button, Space presses and clicks it.
    auto* editor = new QTextEdit(&window);
    column->addWidget(editor);
    editor->show();
    editor->setFocus();
    QTest::keyClick(editor, Qt::Key_Tab);
    EXPECT_TRUE(editor->hasFocus());
    EXPECT_EQ(editor->toPlainText(), "\t");
    int clicks = 0;
    QObject::connect(top, &QAbstractButton::clicked, [&] { ++clicks; });
    top->setFocus(Qt::TabFocusReason);
    QTest::keyClick(top, Qt::Key_Return);
    QTest::keyClick(top, Qt::Key_Space);
    EXPECT_EQ(clicks, 2);
}
