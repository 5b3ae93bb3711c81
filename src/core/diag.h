#pragma once
// Developer diagnostics on standard error: the lines that are not log
// entries ("[AI] ...", "[Database] ...", start-up failures). Every module
// writes them here, so lines from several threads never interleave.
//
// Thread-safe; never fails (a closed standard error loses the text).
#include <string_view>

namespace core {

// The text as it is, in one locked write.
void write_stderr(std::string_view text);

// One line: the text followed by a line feed.
void diag(std::string_view line);

}  // namespace core
