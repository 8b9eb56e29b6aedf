// The real sidecar over wss: the test bridge sits behind a TLS front with a
// certificate made for the test, which the sidecar trusts through OpenSSL's
// SSL_CERT_FILE, so its ordinary verification of the trust store and the
// host name runs as it does against a real server.
#include <array>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "bridgekit.h"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using bridgekit::sidecarLaunch;
using bridgekit::tempDir;
using bridgekit::testBridge;

struct keyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
  void operator()(X509* c) const { X509_free(c); }
};

// A self-signed certificate for one DNS name, valid for a day.
struct testCertificate {
  std::unique_ptr<EVP_PKEY, keyFree> key;
  std::unique_ptr<X509, certFree> cert;

  explicit testCertificate(const std::string& dnsName) : key(EVP_EC_gen("P-256")), cert(X509_new()) {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    const std::string san = "DNS:" + dnsName;
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
    X509_sign(cert.get(), key.get(), EVP_sha256());
  }

  void writePem(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    PEM_write_X509(f, cert.get());
    std::fclose(f);
  }
};

// Accepts one TLS connection with the certificate and relays its plain bytes
// to the test bridge on loopback, both ways, until one side closes.
class tlsFront {
 public:
  tlsFront(const testCertificate& certificate, std::uint16_t bridgePort)
      : tls_(serverContext(certificate)),
        acceptor_(io_, {net::ip::address_v4::loopback(), 0}),
        front_(io_, tls_),
        back_(io_) {
    acceptor_.async_accept(front_.next_layer(), [this, bridgePort](boost::system::error_code accepted) {
      if (accepted) return;
      front_.async_handshake(ssl::stream_base::server, [this, bridgePort](boost::system::error_code shook) {
        if (shook) return;
        handshook_ = true;
        boost::system::error_code connectError;
        back_.connect({net::ip::address_v4::loopback(), bridgePort}, connectError);
        if (connectError) return;
        pump(front_, back_, toBridge_);
        pump(back_, front_, toSidecar_);
      });
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~tlsFront() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  bool handshook() const { return handshook_; }

 private:
  using buffer = std::array<char, 65536>;

  // The certificate goes in before the stream is made: a stream copies what
  // its context holds when it is constructed.
  static ssl::context serverContext(const testCertificate& certificate) {
    ssl::context tls(ssl::context::tls_server);
    SSL_CTX_use_certificate(tls.native_handle(), certificate.cert.get());
    SSL_CTX_use_PrivateKey(tls.native_handle(), certificate.key.get());
    return tls;
  }

  // Reads from one side and writes what came to the other, for ever; an
  // error on either side ends the relay.
  template <class From, class To>
  void pump(From& from, To& to, buffer& buf) {
    from.async_read_some(net::buffer(buf), [this, &from, &to, &buf](boost::system::error_code read, std::size_t n) {
      if (read) return close();
      net::async_write(to, net::buffer(buf.data(), n),
                       [this, &from, &to, &buf](boost::system::error_code wrote, std::size_t) {
                         if (wrote) return close();
                         pump(from, to, buf);
                       });
    });
  }
  void close() {
    boost::system::error_code ignored;
    front_.next_layer().close(ignored);
    back_.close(ignored);
  }

  net::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  ssl::stream<tcp::socket> front_;
  tcp::socket back_;
  buffer toBridge_{};
  buffer toSidecar_{};
  std::atomic<bool> handshook_{false};
  std::thread thread_;
};

class Tls : public testing::Test {
 protected:
  // Starts the sidecar against wss://localhost:<front> trusting only trusted.
  void start(const testCertificate& served, const testCertificate& trusted) {
    trusted.writePem(certs_.file("trusted.pem"));
    front_ = std::make_unique<tlsFront>(served, bridge_.port());
    sidecarLaunch launch;
    launch.binary = SIDECAR_BINARY;
    launch.sharedFolder = folder_.path();
    launch.extraArgs = {"--ws", "wss://localhost:" + std::to_string(front_->port())};
    launch.env = {{"SSL_CERT_FILE", certs_.file("trusted.pem")}, {"SSL_CERT_DIR", certs_.path()}};
    ASSERT_TRUE(bridge_.startSidecar(launch));
  }

  tempDir folder_;
  tempDir certs_;
  testBridge bridge_;
  std::unique_ptr<tlsFront> front_;
};

TEST_F(Tls, ConnectsToATrustedServerForItsName) {
  const testCertificate localhost("localhost");
  start(localhost, localhost);
  ASSERT_TRUE(bridge_.waitConnected()) << bridge_.log();
  sandbox::v1::Request ping;
  ping.set_id("secure");
  ping.mutable_ping();
  const auto reply = bridge_.call(ping);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->ping().message(), "pong");
  EXPECT_EQ(bridge_.stopSidecar(), 0);
}

TEST_F(Tls, RefusesACertificateForAnotherName) {
  const testCertificate other("other.invalid");
  start(other, other);
  ASSERT_TRUE(bridge_.waitForLog("ws connect failed: tls handshake: certificate verify failed")) << bridge_.log();
  EXPECT_FALSE(front_->handshook());
  EXPECT_EQ(bridge_.connectionCount(), 0);
  EXPECT_EQ(bridge_.stopSidecar(), 0);
}

TEST_F(Tls, RefusesAnUntrustedCertificate) {
  const testCertificate served("localhost");
  const testCertificate trusted("localhost");
  start(served, trusted);
  ASSERT_TRUE(bridge_.waitForLog("ws connect failed: tls handshake: certificate verify failed")) << bridge_.log();
  EXPECT_FALSE(front_->handshook());
  EXPECT_EQ(bridge_.connectionCount(), 0);
  EXPECT_EQ(bridge_.stopSidecar(), 0);
}

}  // namespace
