/*
 * Holds the channel limits for the whole process in one Tunable, set and read as a complete
 * record.
 */
#include "core/channel_limits.h"

#include "core/tunable.h"

namespace core {

namespace {
Tunable<ChannelLimits> limits_setting;
}

void set_channel_limits(const ChannelLimits& limits) { limits_setting.set(limits); }

ChannelLimits channel_limits() { return limits_setting.get(); }

}  // namespace core
