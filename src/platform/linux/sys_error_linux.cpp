// errno values in the numbering of the program's system error texts.
#include <cerrno>

#include "platform/sys_error.h"

namespace vorlisk {

// Many errno values share one result, so the mapping cannot be reversed: EACCES, EPERM and EROFS
// all become access denied. Values not listed, such as EAGAIN, end as the general failure.
uint32_t sys_error_from_errno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: case ENXIO: case ENODEV: return SYS_ERROR_FILE_NOT_FOUND;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return SYS_ERROR_PATH_NOT_FOUND;
    case EMFILE: case ENFILE: return SYS_ERROR_TOO_MANY_OPEN_FILES;
    case EACCES: case EPERM: case EROFS: return SYS_ERROR_ACCESS_DENIED;
    case ENOMEM: return SYS_ERROR_NOT_ENOUGH_MEMORY;
    case ENOMEDIUM: return SYS_ERROR_NOT_READY;
    case ESPIPE: return SYS_ERROR_SEEK;
    case EIO: return SYS_ERROR_READ_FAULT;
    case EBUSY: case ETXTBSY: return SYS_ERROR_SHARING_VIOLATION;
    case EINVAL: case EFAULT: case EOVERFLOW: return SYS_ERROR_INVALID_PARAMETER;
    // On Linux ENOTSUP has the same value as EOPNOTSUPP, so it lands here too; a case of its own
    // would not compile.
    case EISDIR: case ENOTTY: case EOPNOTSUPP: return SYS_ERROR_INVALID_FUNCTION;
    default: return SYS_ERROR_GEN_FAILURE;
  }
}

}  // namespace vorlisk
