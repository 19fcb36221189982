#include "ui/post.h"

#include <utility>

namespace ui {

// Tcl frees the event itself with ckfree once run returns 1, so the C++ part lives apart.
struct Poster::Event {
  Tcl_Event header;  // must be first: Tcl sees only this
  struct Payload {
    std::shared_ptr<Poster> target;
    std::function<void(App&)> fn;
  } * payload;
};

std::shared_ptr<Poster> Poster::create(App& app) { return std::shared_ptr<Poster>(new Poster(app)); }

void Poster::post(std::function<void(App&)> fn) {
  auto* ev = reinterpret_cast<Event*>(ckalloc(sizeof(Event)));
  ev->header.proc = &Poster::run;
  ev->header.nextPtr = nullptr;
  ev->payload = new Event::Payload{shared_from_this(), std::move(fn)};
  Tcl_ThreadQueueEvent(thread_, &ev->header, TCL_QUEUE_TAIL);
  Tcl_ThreadAlert(thread_);
}

int Poster::run(Tcl_Event* ev, int) {
  std::unique_ptr<Event::Payload> p(reinterpret_cast<Event*>(ev)->payload);
  Poster& target = *p->target;
  if (target.app_ == nullptr) {
    ++target.dropped;
    return 1;
  }
  try {
    p->fn(*target.app_);
  } catch (...) {
    // A failing update of the window must not take the event loop down with it.
  }
  return 1;
}

}  // namespace ui
