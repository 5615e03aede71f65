/*
 * Acts on a program's window through the X server. Each public call opens a connection of its own
 * through open_display and closes it on return, so the calls share nothing here and return false
 * when no display can be opened. The close request travels as a client message, while clicks and
 * keys are faked with XTest and spaced by settle. press_keys names no window: its keys go wherever
 * the keyboard focus is, which click_in_window sets.
 */
#include "x11_input.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <memory>
#include <thread>

namespace vessaro::testing {

namespace {

using DisplayPtr = std::unique_ptr<Display, int (*)(Display*)>;

// A null name makes Xlib read the DISPLAY variable. When opening fails the pointer is null, and
// unique_ptr then skips XCloseDisplay.
DisplayPtr open_display() {
  return DisplayPtr(XOpenDisplay(nullptr), XCloseDisplay);
}

// A moment between synthetic events, so the toolkit sees them as separate presses.
void settle(Display* display) {
  XSync(display, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

}  // namespace

bool ask_window_to_close(unsigned long window) {
  auto display = open_display();
  if (!display) {
    return false;
  }
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] =
      static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // A non-zero result means only that the event could be sent, not that the program closed.
  const bool sent = XSendEvent(display.get(), window, False, NoEventMask, &event) != 0;
  XSync(display.get(), False);
  return sent;
}

bool click_in_window(unsigned long window, int x, int y) {
  auto display = open_display();
  if (!display) {
    return false;
  }
  int screen_x = 0;
  int screen_y = 0;
  Window child = 0;
  // XTest moves the pointer in screen coordinates, so the point is first translated from the
  // window to the root.
  if (!XTranslateCoordinates(display.get(), window, DefaultRootWindow(display.get()), x, y,
                             &screen_x, &screen_y, &child)) {
    return false;
  }
  // No window manager runs under the test's X server to give the window the keyboard.
  XSetInputFocus(display.get(), window, RevertToParent, CurrentTime);
  XTestFakeMotionEvent(display.get(), -1, screen_x, screen_y, CurrentTime);
  settle(display.get());
  XTestFakeButtonEvent(display.get(), 1, True, CurrentTime);
  XTestFakeButtonEvent(display.get(), 1, False, CurrentTime);
  settle(display.get());
  return true;
}

bool shows_other_than_white(unsigned long window, int x, int y) {
  auto display = open_display();
  if (!display) {
    return false;
  }
  XImage* image = XGetImage(display.get(), window, x, y, 1, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    return false;
  }
  const unsigned long pixel = XGetPixel(image, 0, 0);
  XDestroyImage(image);
  // Only the low 24 bits are colour here: 0xFFFFFFFF masks to 0xFFFFFF and still counts as white.
  return (pixel & 0xFFFFFF) != 0xFFFFFF;
}

bool press_keys(const std::vector<std::string>& keys) {
  auto display = open_display();
  if (!display) {
    return false;
  }
  const KeyCode shift = XKeysymToKeycode(display.get(), XK_Shift_L);
  for (const std::string& key : keys) {
    const bool shifted = key.starts_with("shift+");
    const std::string name = shifted ? key.substr(6) : key;
    const KeyCode code = XKeysymToKeycode(display.get(), XStringToKeysym(name.c_str()));
    // An unknown name ends the call here, after the keys before it were already pressed.
    if (code == 0) {
      return false;
    }
    if (shifted) {
      XTestFakeKeyEvent(display.get(), shift, True, CurrentTime);
    }
    XTestFakeKeyEvent(display.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(display.get(), code, False, CurrentTime);
    if (shifted) {
      XTestFakeKeyEvent(display.get(), shift, False, CurrentTime);
    }
    settle(display.get());
  }
  return true;
}

}  // namespace vessaro::testing
