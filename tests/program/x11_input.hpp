#pragma once

// What a user does to the program's window, through the X server: kept apart from the tests,
// since Xlib's header defines macros (None, True, Status…) that clash with the rest.

#include <string>
#include <vector>

namespace vessaro::testing {

// Sends the window what a window manager sends when the user clicks its close button
// (WM_DELETE_WINDOW). `window` is an X window id, as `xwininfo` shows it.
bool ask_window_to_close(unsigned long window);

// Gives `window` the keyboard and clicks at (`x`, `y`) inside it.
bool click_in_window(unsigned long window, int x, int y);

// Whether the window's pixel at (`x`, `y`) is anything but white: a page that has not painted
// yet is all white.
bool shows_other_than_white(unsigned long window, int x, int y);

// Presses and releases each key in turn, named as X names keys ("Tab", "Return", "space");
// "shift+" in front holds Shift with it.
bool press_keys(const std::vector<std::string>& keys);

}  // namespace vessaro::testing
