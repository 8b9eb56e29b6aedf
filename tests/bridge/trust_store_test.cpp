/*
 * Checks bridge::findTrustLocations with a table of cases. Each case gives a fake environment, a
 * set of paths said to exist, and the CA files and directories expected back. Both lookups are
 * passed in as lambdas, so no real variable or file is consulted.
 */
#include "bridge/trust_store.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

using strings = std::vector<std::string>;

TEST(TrustStore, Locations) {
  struct testCase {
    const char* name;
    std::map<std::string, std::string> env;
    std::set<std::string> present;
    strings files;
    strings dirs;
  };
  // The expectations show an environment setting replacing the system paths, empty pieces of a
  // directory list being dropped, and only present paths returned.
  const std::vector<testCase> cases = {
      {"the environment wins, and alone",
       {{"SSL_CERT_FILE", "/x/ca.pem"}},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs"},
       {"/x/ca.pem"},
       {}},
      {"a list of directories", {{"SSL_CERT_DIR", "/a::/b"}}, {"/etc/ssl/certs"}, {}, {"/a", "/b"}},
      {"empty variables count as unset",
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {}},
      {"Debian",
       {},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", "/etc/ssl/cert.pem"},
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"}},
      {"Fedora",
       {},
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/tls/certs"},
       {"/etc/pki/tls/certs/ca-bundle.crt"},
       {"/etc/pki/tls/certs"}},
      {"Alpine", {}, {"/etc/ssl/cert.pem"}, {"/etc/ssl/cert.pem"}, {}},
      {"nothing found", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = bridge::findTrustLocations(
        [&](const char* name) {
          const auto it = c.env.find(name);
          // An absent variable gives nullptr, as getenv would; the pointer stays valid because the
          // case outlives the call.
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        [&](const std::string& path) { return c.present.count(path) > 0; });
    EXPECT_EQ(got.files, c.files) << c.name;
    EXPECT_EQ(got.dirs, c.dirs) << c.name;
  }
}

}  // namespace
