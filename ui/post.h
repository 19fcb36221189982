// Hand-over of calls from a worker thread to the user-interface thread's event loop.
#pragma once

#include <tcl.h>

#include <atomic>
#include <functional>
#include <memory>

namespace ui {

class App;

// Created on the user-interface thread for one App. Any thread may post; each call runs on
// the user-interface thread, in posting order, as soon as its event loop is free. After
// detach (the window is gone) arriving calls are dropped.
class Poster : public std::enable_shared_from_this<Poster> {
 public:
  static std::shared_ptr<Poster> create(App& app);
  void post(std::function<void(App&)> fn);
  void detach() noexcept { app_ = nullptr; }
  bool attached() const noexcept { return app_ != nullptr; }

  std::atomic<int> workers{0};  // batch threads still running
  int dropped = 0;              // calls that arrived after detach; user-interface thread only

 private:
  struct Event;
  static int run(Tcl_Event* ev, int flags);
  explicit Poster(App& app) : app_(&app), thread_(Tcl_GetCurrentThread()) {}

  App* app_;  // touched only on the user-interface thread
  const Tcl_ThreadId thread_;
};

}  // namespace ui
