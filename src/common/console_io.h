// The standard output and error of a role of the executable, passed on so that
// tests can read what a role writes.
#pragma once

#include <iosfwd>

namespace vorlisk {

struct ConsoleIo {
  std::ostream& out;
  std::ostream& err;
};

}  // namespace vorlisk
