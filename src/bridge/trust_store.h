// The certificates a wss dial trusts: the system's own trust store, found
// at run time, so that a binary with OpenSSL linked in statically does not
// depend on the directory its OpenSSL was built for.
//
// Linux and other Unix systems: SSL_CERT_FILE and SSL_CERT_DIR when either is
// set (only those, as OpenSSL itself treats them); otherwise the first CA
// bundle and the first hashed certificate directory found among the usual
// places of the common distributions. macOS: the anchors of the system
// keychain and the certificates that the administrator or the user trust for
// every purpose, and SSL_CERT_FILE and SSL_CERT_DIR besides.
//
// Thread safety: call before the context is shared with any connection.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>

namespace bridge {

struct trustLocations {
  std::vector<std::string> files;  // PEM bundles
  std::vector<std::string> dirs;   // directories of hashed certificates
};

// Where to look on a system without a keychain. getenv and exists are the
// environment and the file system (tests pass their own).
trustLocations findTrustLocations(const std::function<const char*(const char*)>& getenv,
                                  const std::function<bool(const std::string&)>& exists);

// Loads the system's trust store into tls.
void useSystemTrustStore(boost::asio::ssl::context& tls);

}  // namespace bridge
