// The window tests' own main: an X server of their own, then one
// QApplication for every test, whose event loop each test runs.
#include <QApplication>

#include <gtest/gtest.h>

#include "virtual_display.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const tavlek::test::VirtualDisplay display;
    display.UseForQt();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
