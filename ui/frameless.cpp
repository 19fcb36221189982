#include "ui/frameless.h"

#include <tk.h>

#include <algorithm>

#if defined(__unix__) && !defined(__APPLE__)
#define DDSTOOL_X11 1
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#endif

namespace ui {

#ifdef DDSTOOL_X11
namespace {

int ignore_error(ClientData, XErrorEvent*) { return 0; }

// The window named by prop on w, or None. A window that is gone raises BadWindow, which is
// swallowed here: it means no manager.
Window window_property(Display* d, Window w, Atom prop) {
  Tk_ErrorHandler handler = Tk_CreateErrorHandler(d, -1, -1, -1, ignore_error, nullptr);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window out = None;
  if (XGetWindowProperty(d, w, prop, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      type == XA_WINDOW && format == 32 && count == 1 && data) {
    out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  XSync(d, False);
  Tk_DeleteErrorHandler(handler);
  return out;
}

}  // namespace

bool wm_running(Interp& tk) {
  Tk_Window top = Tk_MainWindow(tk.raw());
  if (top == nullptr) return false;
  Display* d = Tk_Display(top);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Window child = window_property(d, RootWindow(d, Tk_ScreenNumber(top)), check);
  return child != None && window_property(d, child, check) == child;
}

unsigned long wrapper_window(Interp& tk) {
  Tk_Window top = Tk_MainWindow(tk.raw());
  if (top == nullptr || Tk_WindowId(top) == None) return 0;
  // Tk puts a top-level's own window into a wrapper window of its own making; the wrapper
  // carries the manager's properties and is what a manager reparents.
  Window root = None, parent = None, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(Tk_Display(top), Tk_WindowId(top), &root, &parent, &children, &n)) return 0;
  if (children) XFree(children);
  return parent == root ? 0 : parent;
}

bool hide_decorations(Interp& tk) {
  const Window wrapper = wrapper_window(tk);
  if (wrapper == 0) return false;
  Display* d = Tk_Display(Tk_MainWindow(tk.raw()));
  // The Motif window-manager hints: flags, functions, decorations, input mode, status. Flag
  // bit 1 says the decorations word is valid; 0 there asks for no frame, title or border.
  constexpr long MWM_HINTS_DECORATIONS = 1L << 1;
  const long hints[5] = {MWM_HINTS_DECORATIONS, 0, 0, 0, 0};
  const Atom prop = XInternAtom(d, "_MOTIF_WM_HINTS", False);
  XChangeProperty(d, wrapper, prop, prop, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(hints), 5);
  XFlush(d);
  return true;
}

#else

bool wm_running(Interp&) { return false; }
unsigned long wrapper_window(Interp&) { return 0; }
bool hide_decorations(Interp&) { return false; }

#endif

Position keep_on_screen(Position p, int width, int screen_w, int screen_h, int keep) {
  p.x = std::clamp(p.x, keep - width, std::max(keep - width, screen_w - keep));
  p.y = std::clamp(p.y, 0, std::max(0, screen_h - keep));
  return p;
}

}  // namespace ui
