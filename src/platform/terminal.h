// Whether the process's standard streams are terminals, so that what the console
// modes print there can be escaped (common/terminal_text.h).
#pragma once

namespace vorlisk {

bool standard_output_is_terminal();
bool standard_error_is_terminal();

}  // namespace vorlisk
