// A start-up hook that the guard's hook shadows: a library of the same file name further
// along the loader's search list. Says on standard error that its start-up code ran.
#include <cstdio>

#ifdef SHADOW_NEEDS_DEP
extern "C" int guard_shadow_dep_value();
#endif

namespace {

__attribute__((constructor)) void shadow_start() {
#ifdef SHADOW_NEEDS_DEP
  std::fprintf(stderr, "shadow hook loaded %d\n", guard_shadow_dep_value());
#else
  std::fputs("shadow hook loaded\n", stderr);
#endif
}

}  // namespace
