// The way to this machine's helper: each member is the Linux mechanism of its header.
#include "platform/helper_connection.h"

namespace vorlisk {

HelperEndpoint LinuxHelperConnection::helper_endpoint() const { return default_helper_endpoint(); }
Result<std::unique_ptr<ByteStream>> LinuxHelperConnection::connect_helper_socket(
    const HelperEndpoint& endpoint) const {
  return vorlisk::connect_helper_socket(endpoint);
}

}  // namespace vorlisk
