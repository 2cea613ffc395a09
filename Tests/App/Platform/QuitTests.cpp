// Quitting ends the app whatever its windows do: the main window only hides when
// asked to close, and the island is a window that stays up.
#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

#include "Platform/QuitSignals.hpp"

namespace {

class HidesOnClose final : public QWidget {
protected:
    void closeEvent(QCloseEvent* e) override {
        e->ignore();
        hide();
    }
};

}  // namespace

TEST(Quit, EndsTheEventLoopWhileAWindowRefusesToCloseAndAnotherStaysUp) {
    HidesOnClose window;
    window.show();
    QWidget island(nullptr, Qt::Tool | Qt::FramelessWindowHint);
    island.show();
    QTimer::singleShot(0, [] { Tollbeam::quitApplication(); });
    // Should quitting be refused, the loop ends here instead, with another status.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(7); });
    watchdog.start(5000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(island.isVisible()) << "nothing was closed on the way";
}
