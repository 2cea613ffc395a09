// One QApplication for every app test, offscreen, with a private runtime folder
// and a scratch home so no test can reach the real user's files or desktop.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QLocale>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include "AppTestSupport.hpp"
#include "RozuVadi/AppPaths.hpp"

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::string runtime = (std::filesystem::temp_directory_path() / "tollbeam-apptest-XXXXXX").string();
    if (::mkdtemp(runtime.data())) {
        ::chmod(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    // A scratch home for the whole run; tests that need a fresh one make their own.
    std::string home = (std::filesystem::temp_directory_path() / "tollbeam-apphome-XXXXXX").string();
    if (::mkdtemp(home.data())) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("CLAUDE_CONFIG_DIR", (home + "/.claude").c_str(), 1);
        ::setenv("CODEX_HOME", (home + "/.codex").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::unsetenv("OPENCODE_DB");
        RozuVadi::AppPaths::setHomeForTesting(std::filesystem::path(home));
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    // Dates read as in US English whatever the machine's locale; tests of other
    // locales set their own default and put this one back.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    AppTestSupport::installAppLook();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    std::error_code ec;
    std::filesystem::remove_all(runtime, ec);
    std::filesystem::remove_all(home, ec);
    return rc;
}
