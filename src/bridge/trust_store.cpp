#include "bridge/trust_store.h"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

#include <openssl/x509.h>

#if defined(__APPLE__)
#include <Security/Security.h>
#endif

namespace bridge {
namespace {

// CA bundles, in the order the common distributions are likely: Debian and
// Ubuntu, Fedora and RHEL, openSUSE, RHEL's extracted bundle, Alpine.
constexpr std::string_view bundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
};
constexpr std::string_view certDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// SSL_CERT_DIR holds a list, as OpenSSL reads it.
std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> parts;
  while (!list.empty()) {
    const auto colon = std::min(list.find(':'), list.size());
    if (colon > 0) parts.emplace_back(list.substr(0, colon));
    list.remove_prefix(std::min(colon + 1, list.size()));
  }
  return parts;
}

[[maybe_unused]] bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

#if defined(__APPLE__)

// Trust settings may also restrict or deny a certificate: only those trusted
// for everything (an empty settings array) count as roots here.
bool trustedForEverything(SecCertificateRef cert, SecTrustSettingsDomain domain) {
  CFArrayRef settings = nullptr;
  if (SecTrustSettingsCopyTrustSettings(cert, domain, &settings) != errSecSuccess || !settings) return false;
  const bool always = CFArrayGetCount(settings) == 0;
  CFRelease(settings);
  return always;
}

// Adds the certificates of an array of SecCertificateRef to the store; with
// a domain, only those that domain trusts for everything.
void addCertificates(X509_STORE* store, CFArrayRef certificates, const SecTrustSettingsDomain* domain) {
  for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
    const auto cert = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certificates, i)));
    if (domain && !trustedForEverything(cert, *domain)) continue;
    CFDataRef der = SecCertificateCopyData(cert);
    if (!der) continue;
    const unsigned char* bytes = CFDataGetBytePtr(der);
    if (X509* x509 = d2i_X509(nullptr, &bytes, CFDataGetLength(der))) {
      X509_STORE_add_cert(store, x509);  // a duplicate is refused, harmlessly
      X509_free(x509);
    }
    CFRelease(der);
  }
}

#endif

}  // namespace

trustLocations findTrustLocations(const std::function<const char*(const char*)>& getenv,
                                  const std::function<bool(const std::string&)>& exists) {
  trustLocations found;
  const char* file = getenv("SSL_CERT_FILE");
  const char* dir = getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) found.files.emplace_back(file);
    if (dir && *dir) found.dirs = splitList(dir);
    return found;
  }
  for (const auto candidate : bundleFiles) {
    if (exists(std::string(candidate))) {
      found.files.emplace_back(candidate);
      break;
    }
  }
  for (const auto candidate : certDirs) {
    if (exists(std::string(candidate))) {
      found.dirs.emplace_back(candidate);
      break;
    }
  }
  return found;
}

void useSystemTrustStore(boost::asio::ssl::context& tls) {
  boost::system::error_code ignored;
#if defined(__APPLE__)
  // The keychain decides: the system's anchors, and what the administrator
  // and the user have marked trusted. SSL_CERT_FILE and SSL_CERT_DIR still
  // add their certificates, as they do elsewhere.
  X509_STORE* store = SSL_CTX_get_cert_store(tls.native_handle());
  CFArrayRef anchors = nullptr;
  if (SecTrustCopyAnchorCertificates(&anchors) == errSecSuccess && anchors) {
    addCertificates(store, anchors, nullptr);
    CFRelease(anchors);
  }
  for (const auto domain : {kSecTrustSettingsDomainAdmin, kSecTrustSettingsDomainUser}) {
    CFArrayRef trusted = nullptr;
    if (SecTrustSettingsCopyCertificates(domain, &trusted) == errSecSuccess && trusted) {
      addCertificates(store, trusted, &domain);
      CFRelease(trusted);
    }
  }
  const auto where =
      findTrustLocations([](const char* name) { return std::getenv(name); }, [](const std::string&) { return false; });
#else
  const auto where = findTrustLocations([](const char* name) { return std::getenv(name); }, pathExists);
#endif
  // A missing or unreadable file leaves the others in place: the dial then
  // fails with a verification error that names the certificate.
  for (const auto& file : where.files) tls.load_verify_file(file, ignored);
  for (const auto& dir : where.dirs) tls.add_verify_path(dir, ignored);
}

}  // namespace bridge
