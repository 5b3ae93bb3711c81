// The step operations whose own work is still to come; each goes from here
// when its step is built in a file of its own.
#include "brain_thinking/brain_thinking.h"

namespace brain_thinking {

namespace {
Result<std::string> not_built() { return fail(std::string(kStepNotBuilt)); }
}  // namespace

Result<std::string> BrainThinker::do_learning() const { return not_built(); }

}  // namespace brain_thinking
