#include "guard/common.h"

namespace guard {
namespace {
thread_local int bypass_depth = 0;
}

Bypass::Bypass() noexcept { ++bypass_depth; }
Bypass::~Bypass() { --bypass_depth; }
bool bypassing() noexcept { return bypass_depth > 0; }

}  // namespace guard
