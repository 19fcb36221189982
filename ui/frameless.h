// How the frameless window meets the desktop's window manager.
//
// Where a manager runs, the window is an ordinary managed top-level that asks for no
// decorations, so the manager stacks its dialogs above it, gives it keyboard focus, lists it
// in the taskbar and can minimise it. Without one, the window is override-redirect and draws
// everything itself.
#pragma once

#include <string>

#include "ui/tcl.h"

namespace ui {

// True when an EWMH window manager runs on the window's screen: the root window's
// _NET_SUPPORTING_WM_CHECK names a window whose own property names itself (a stale property
// left by a manager that died names a window that is gone or lacks it). Always false
// outside X11.
bool wm_running(Interp& tk);

// The X window id of the root window's wrapper, the client window a manager sees; 0 before
// Tk has made one (it does when the window is first mapped or withdrawn) and outside X11.
unsigned long wrapper_window(Interp& tk);

// Asks the manager for no decorations (_MOTIF_WM_HINTS with decorations 0) on the wrapper;
// false when there is no wrapper yet or outside X11.
bool hide_decorations(Interp& tk);

// A window position moved so that at least keep pixels of the window's top strip stay on a
// screen_w x screen_h screen: the top edge never above the screen, at most keep pixels from
// its bottom, and at least keep pixels of the width inside it.
struct Position {
  int x = 0, y = 0;
  bool operator==(const Position&) const = default;
};
Position keep_on_screen(Position p, int width, int screen_w, int screen_h, int keep);

}  // namespace ui
