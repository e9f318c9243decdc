// Transport properties that no answer of the service can show: TLS peers
// are verified, and proxies come from the environment.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <thread>

#include "serviceapi/client.h"
#include "serviceapi/reply_util.h"
#include "serviceapi/scripted_server.h"
#include "serviceapi/test_support.h"
#include "platform/credential_store.h"

namespace orlank::serviceapi {
namespace {

using testing::decoded;
using testing::errText;

using testing::ScopedEnv;
using testing::ScriptedServer;

// A self-signed certificate for 127.0.0.1, made in memory.
struct SelfSigned {
  // Both pointers are owned and freed by the destructor, so an object must not be copied: the copy
  // would free them again.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  SelfSigned() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    // X.509 counts versions from zero, so 2 means version 3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for a day, so the dates give no ground for refusal and the missing
    // trust is what gets tested.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    // Issuer equal to subject, signed with its own key, makes it self-signed. Signing comes last
    // because the signature covers the fields set before it.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TEST(TransportTest, AnUntrustedCertificateIsRefused) {
  SelfSigned id;
  httplib::SSLServer srv(id.cert, id.key);
  ASSERT_TRUE(srv.is_valid());
  // Written on the server's thread and read only after the join, so a plain int will do.
  int hits = 0;
  srv.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto c = Client::New({WithBaseURL("https://127.0.0.1:" + std::to_string(port)),
                        WithCredentialStore(platform::NewMemoryCredentialStore())});
  ASSERT_TRUE(c);
  (*c)->SetAccessToken("must-not-leave");
  auto r = (*c)->DoJSON(core::Background(), "GET", "/wg/users/0", nullptr, nullptr);
  // Stop and join come before the checks: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the process.
  srv.stop();
  t.join();
  ASSERT_FALSE(decoded(r));
  EXPECT_FALSE(r.has_value());
  // The handler never ran, so the request and its access token did not get past the handshake.
  EXPECT_EQ(hits, 0);
}

TEST(TransportTest, ProxyFromTheEnvironment) {
  // With no handler it answers 200 and "{}", which decodes because missing keys are allowed.
  ScriptedServer proxy;
  ScopedEnv lower("http_proxy", proxy.URL().c_str());
  // An exemption list inherited from the machine could make the client bypass the proxy.
  ScopedEnv noProxy("no_proxy", nullptr);
  ScopedEnv noProxyUpper("NO_PROXY", nullptr);
  // Names under .example are reserved and do not resolve, so only the proxy can supply the answer.
  auto c = Client::New({WithBaseURL("http://service.orlank.example"),
                        WithCredentialStore(platform::NewMemoryCredentialStore())});
  ASSERT_TRUE(c);
  auto r = (*c)->GetAgentInstruction(core::Background(), "a1");
  ASSERT_TRUE(decoded(r)) << errText(r);
  auto seen = proxy.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy gets the absolute form of the target.
  EXPECT_EQ(seen[0].target, "http://service.orlank.example/api/cme/agents/a1");
}

}  // namespace
}  // namespace orlank::serviceapi
