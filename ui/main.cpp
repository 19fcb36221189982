// dds_converter: opens the converter's window and runs its event loop until it is closed.
#include <tk.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ui/dialogs.h"
#include "ui/tcl.h"
#include "ui/window.h"
#ifdef _WIN32
#include "guard/activate.h"
#endif

int main(int, char** argv) {
#ifdef _WIN32
  // Nothing puts the deletion guard in front of this program on Windows: it activates it
  // itself, before anything else runs (outside an agent session this does nothing).
  guard::_activate(guard::_own_module_path().c_str());
#endif
  ui::tcl_startup(argv[0]);
  std::string error;
  std::unique_ptr<ui::Interp> tk = ui::Interp::create(error);
  if (!tk) {
    std::fprintf(stderr,
                 "dds_converter: cannot open the window: %s\n"
                 "dds_converter needs a graphical display; on X11 set DISPLAY to a running X server.\n",
                 error.c_str());
    return 1;
  }
  ui::load_dnd(*tk);
  ui::TkDialogs dialogs(*tk);
  auto app = std::make_unique<ui::App>(*tk, dialogs);
  Tk_MainLoop();
  if (app->poster->workers.load() > 0) {
    // Closing the window ends the program at once: a running batch is not waited for.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app.reset();
  tk.reset();
  return 0;
}
