// The text of a system error as the program's messages embed it: the system's
// description followed by " (os error {code})".
#pragma once

#include <string>

namespace vorlisk {

// "No such file or directory (os error 2)" for errno 2.
std::string os_error_text(int code);

}  // namespace vorlisk
