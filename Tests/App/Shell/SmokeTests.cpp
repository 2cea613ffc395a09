/*
 * Settings over an empty in-memory store give their defaults without writing anything back, and a
 * styled widget renders without a screen at a chosen pixel scale.
 */
#include <gtest/gtest.h>

#include <QLabel>

#include "AppTestSupport.hpp"
#include "Model/Settings.hpp"
#include "Controls/Theme.hpp"

using namespace Tollbeam;

TEST(AppSmoke, SettingsReadDefaultsFromAnEmptyStoreAndWriteNothing) {
    MemoryDefaultsStore store;
    AppSettings s(store);
    EXPECT_TRUE(s.showWorking());
    EXPECT_FALSE(s.keepAwake());
    EXPECT_EQ(s.awaySound(), "Glass");
    EXPECT_EQ(store.writes(), 0);
}

TEST(AppSmoke, RendersALabelOffscreen) {
    QLabel label("Hello");
    label.setStyleSheet("background: rgb(23,23,26); color: white;");
    QImage image = AppTestSupport::render(&label, QSize(80, 20), 2.0);
    // At scale 2.0, 80 by 20 logical pixels become 160 by 40.
    EXPECT_EQ(image.size(), QSize(160, 40));
    EXPECT_EQ(AppTestSupport::pixelAt(image, {1, 1}), Win::card());
}
