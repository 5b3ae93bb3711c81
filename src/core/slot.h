#pragma once
// A process-wide cell that is set once and then only read: a slot of the
// services set (core/services.h). Setting it again keeps the first value.
// Reading takes no lock. Thread-safe.
#include "core/services.h"

namespace core {

template <class T>
using WriteOnce = ServiceSlot<T>;

}  // namespace core
