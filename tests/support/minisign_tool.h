// Key pairs and signatures made by the real `minisign` tool, for the signature
// and update tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorlisk::testing {

// Runs a program with an argument list, its output thrown away; its exit code,
// or -1 when it could not run.
int run_quietly(const std::vector<std::string>& argv);

bool minisign_available();

struct MinisignKeys {
  std::string pub_path;
  std::string sec_path;
  std::string pub_text;  // the public key file
  std::string setting() const;  // base64 of the public key file, as configured
};

// A new key pair without a password in `dir` (files {name}.pub and {name}.key).
MinisignKeys make_minisign_keys(const std::string& dir, const std::string& name);

// The signature file text for `data`: prehashed ("ED") unless `legacy`.
std::string minisign_sign(const MinisignKeys& keys, const std::string& dir, std::string_view data, bool legacy,
                          const std::string& trusted_comment = "vorlisk test");

// Whether the tool itself accepts the signature.
bool minisign_verifies(const MinisignKeys& keys, const std::string& dir, std::string_view data,
                       std::string_view signature_text);

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view bytes);

}  // namespace vorlisk::testing
