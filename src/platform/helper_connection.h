// The way to the privileged helper: where its socket is and a connection to it
// (platform/helper_socket.h). LinuxHelperConnection is the real one; a test
// fakes this interface alone (a helper it scripts, nobody listening).
//
// Every member may be called from many threads at once.
#pragma once

#include <memory>

#include "common/result.h"
#include "platform/helper_socket.h"

namespace vorlisk {

class HelperConnection {
 public:
  virtual ~HelperConnection() = default;

  virtual HelperEndpoint helper_endpoint() const = 0;
  virtual Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) const = 0;
};

class LinuxHelperConnection : public HelperConnection {
 public:
  HelperEndpoint helper_endpoint() const override;
  Result<std::unique_ptr<ByteStream>> connect_helper_socket(const HelperEndpoint& endpoint) const override;
};

}  // namespace vorlisk
