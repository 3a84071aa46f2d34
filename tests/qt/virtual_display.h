// An X server of the test's own: Xvfb on a display number it picks itself
// (so that runs at the same time never meet), admitting only clients that
// hold its cookie, kept with its log in a temporary directory. Stopped and
// removed when the object goes.
#pragma once

#include <sys/types.h>
#include <string>

#include "../logging/temp_dir.h"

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
    TempDir m_Dir;
    std::string m_Display;  // ":N"
    pid_t m_Server = -1;
};

}  // namespace tavlek::test
