// An X server of the test's own: Xvfb on a display number it picks itself
// (so that runs at the same time never meet), admitting only clients that
// hold its cookie, kept with its log in a temporary directory. Stopped and
// removed when the object goes.
#pragma once

#include <memory>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace tavlek::test {

class VirtualDisplay {
  public:
    // Starts Xvfb and waits until it takes connections; raises
    // std::runtime_error, with the server's log, when it does not.
    VirtualDisplay();
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Points DISPLAY, XAUTHORITY and Qt's platform at this server, before
    // the QApplication is made.
    void UseForQt() const;

  private:
    tavlek::testing::TempDir m_Dir;
    std::unique_ptr<tavlek::testing::ChildProcess> m_Server;
    std::string m_Display;  // ":N"
};

}  // namespace tavlek::test
