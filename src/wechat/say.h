#pragma once
// A line of the WeChat channel's own work on standard error.
#include <string>

#include "core/diag.h"

namespace wechat {

inline void say(const std::string& line) { core::diag("[WeChat] " + line); }

}  // namespace wechat
