/*
 * Tells whether standard output and standard error are terminals; a closed descriptor counts as
 * none.
 */
#include "platform/terminal.h"

#include <unistd.h>

namespace vorlisk {

bool standard_output_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }
bool standard_error_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace vorlisk
