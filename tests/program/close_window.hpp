#pragma once

// Kept apart from the tests: Xlib's header defines macros (None, True, Status…) that clash with
// the rest.

namespace vessaro::testing {

// Sends the window what a window manager sends when the user clicks its close button
// (WM_DELETE_WINDOW). `window` is an X window id, as `xwininfo` shows it.
bool ask_window_to_close(unsigned long window);

}  // namespace vessaro::testing
