/*
 * Scopes set and restore a per-thread load pointer.
 */
#include "util/load.h"

namespace util {

namespace {
thread_local LoadControl* current = nullptr;
}  // namespace

LoadControl* CurrentLoad() { return current; }

LoadScope::LoadScope(LoadControl& control) : previous_(current) { current = &control; }

// Nested scopes must end innermost first, on their own thread.
LoadScope::~LoadScope() { current = previous_; }

}  // namespace util
