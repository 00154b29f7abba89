// What window flags cannot tell every window manager, written into the window's own
// properties on the platform that has them.
#pragma once

#include <QWidget>

namespace mirvex::shell {

// Marks the not yet mapped window `window` as having no taskbar button: on X11 it adds
// _NET_WM_STATE_SKIP_TASKBAR to its _NET_WM_STATE, which the window manager reads when it
// takes the window on (Qt adds its own states when it maps the window). Does nothing off
// the X11 platform (the offscreen one answers for X11 too, without a connection).
void addSkipTaskbarState(WId window);

}  // namespace mirvex::shell
