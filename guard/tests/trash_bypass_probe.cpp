// Runs one trash move with the deletion calls of this program replaced, and reports which of
// them reached a replacement while the calling thread held no Bypass.
//
//   trash_bypass_probe ENTRY OTHER
//
// Trashes ENTRY with the freedesktop back-end (HOME and XDG_DATA_HOME from the environment).
// During the move, the first bypassed call starts a second thread that removes OTHER: that
// call must still count as unguarded. Prints "result=R guarded=G unguarded=U other=O".
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "guard/common.h"
#include "guard/trash.h"

namespace {

std::atomic<int> guarded{0}, unguarded{0}, other_thread_unguarded{0};
std::atomic<bool> other_started{false};
const char* other_path = nullptr;

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

void remove_other_from_another_thread();

void note() {
  if (guard::bypassing()) {
    guarded.fetch_add(1);
    if (!other_started.exchange(true)) remove_other_from_another_thread();
  } else {
    unguarded.fetch_add(1);
  }
}

}  // namespace

extern "C" int unlink(const char* path) {
  note();
  static auto fn = real<int (*)(const char*)>("unlink");
  return fn(path);
}
extern "C" int unlinkat(int dirfd, const char* path, int flags) {
  note();
  static auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  return fn(dirfd, path, flags);
}
extern "C" int rmdir(const char* path) {
  note();
  static auto fn = real<int (*)(const char*)>("rmdir");
  return fn(path);
}
extern "C" int remove(const char* path) {
  note();
  static auto fn = real<int (*)(const char*)>("remove");
  return fn(path);
}

namespace {

void remove_other_from_another_thread() {
  std::thread t([] {
    const int before = unguarded.load();
    ::unlink(other_path);
    if (unguarded.load() == before + 1) other_thread_unguarded.fetch_add(1);
  });
  t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trash_bypass_probe ENTRY OTHER\n");
    return 2;
  }
  other_path = argv[2];
  if (auto e = guard::_platform_init(guard::Platform::freedesktop)) {
    std::fprintf(stderr, "init: %s\n", e->message.c_str());
    return 2;
  }
  const guard::Status s = guard::_platform_trash(argv[1]);
  if (s) std::fprintf(stderr, "trash: %s\n", s->message.c_str());
  std::printf("result=%d guarded=%d unguarded=%d other=%d\n", s ? s->errnum : 0, guarded.load(), unguarded.load(),
              other_thread_unguarded.load());
  return 0;
}
