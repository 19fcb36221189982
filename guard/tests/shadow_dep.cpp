// A library that one of the shadowed test hooks needs; the tests keep it out of the loader's
// reach, so that loading that hook fails on a missing library.
extern "C" int guard_shadow_dep_value() { return 7; }
