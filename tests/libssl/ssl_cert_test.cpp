// ssl_cert_test.cpp - key and certificate creation, checked by openssl, and server
// configurations from good and bad certificate and key files.
#include "ssl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "ssl_test_util.h"

using namespace ssl_test;
namespace fs = std::filesystem;

namespace {

// One key and certificate for the whole suite: RSA key generation is the slow part.
class CertTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new temp_dir;
        key = dir->file("key.der");
        crt = dir->file("crt.pem");
        created = ssl_create_key_x509_file(key.c_str(), crt.c_str());
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    void SetUp() override { ASSERT_EQ(created, 0); }
    static std::string openssl(const std::string &args) {
        return child("timeout 20 openssl " + args).finish();
    }
    static inline temp_dir *dir;
    static inline std::string key, crt;
    static inline int created = -1;
};

}  // namespace

TEST_F(CertTest, DerKeyAndPemCertificateWithTheirFieldsAsOpensslSeesThem) {
    std::string der = read_file(key);
    ASSERT_GT(der.size(), 1000u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // DER SEQUENCE
    std::string pem = read_file(crt);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem.find('\0'), std::string::npos);
    // The private key is for its owner only.
    EXPECT_EQ(fs::status(key).permissions(), fs::perms(0600));
    std::string text = openssl("x509 -noout -text -in " + crt);
    pal_tm now{};
    os_localtime(&now);
    for (const std::string &field : std::vector<std::string>{
             "Version: 3 (0x2)", "Serial Number: 1 (0x1)",
          "Signature Algorithm: sha256WithRSAEncryption", "Issuer: CN = CA, O = norva, C = CN",
          "Subject: CN = CA, O = norva, C = CN",
          "Not Before: Jan  1 00:00:00 " + std::to_string(now.year) + " GMT",
          "Not After : Dec 31 23:59:59 " + std::to_string(now.year + 10) + " GMT",
          "Public-Key: (2048 bit)", "Exponent: 65537 (0x10001)", "CA:FALSE",
          "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier"})
        EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    for (const char *absent : {"Key Usage", "Netscape Cert Type", "pathlen"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
}

TEST_F(CertTest, KeyIsTheCertificatesKeySignsItAndLoads) {
    EXPECT_NE(openssl("rsa -inform DER -in " + key + " -check -noout").find("RSA key ok"),
              std::string::npos);
    std::string from_key = openssl("pkey -inform DER -in " + key + " -pubout");
    EXPECT_NE(from_key.find("BEGIN PUBLIC KEY"), std::string::npos) << from_key;
    EXPECT_EQ(from_key, openssl("x509 -noout -pubkey -in " + crt));
    // Self-signed: the certificate verifies against itself.
    std::string verify = openssl("verify -CAfile " + crt + " -partial_chain " + crt);
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
    ssl_conf *conf = ssl_srv_conf_new(crt.c_str(), key.c_str());
    ASSERT_NE(conf, nullptr);
    ssl_srv_conf_free(conf);
}

TEST_F(CertTest, PemKeyAndChainFileLoad) {
    char pem[4096];
    unsigned char der[4096];
    size_t der_len = sizeof der;
    ASSERT_EQ(ssl_create_pem_der(pem, sizeof pem, der, &der_len), 0);
    EXPECT_EQ(std::string(pem).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_LT(der_len, sizeof der);
    char cert[4096];
    ASSERT_EQ(ssl_create_x509(pem, cert, sizeof cert), 0);
    std::string chain = dir->file("chain.pem");
    // Own certificate first, then one more certificate of the chain.
    write_file(chain, std::string(cert) + read_file(crt));
    write_file(dir->file("key2.pem"), pem);
    write_file(dir->file("key2.der"), std::string(reinterpret_cast<char *>(der), der_len));
    for (const char *k : {"key2.pem", "key2.der"}) {  // both forms of the same key
        ssl_conf *conf = ssl_srv_conf_new(chain.c_str(), dir->file(k).c_str());
        EXPECT_NE(conf, nullptr) << k;
        ssl_srv_conf_free(conf);
    }
    // A key that is not the first certificate's is refused.
    log_capture log;
    EXPECT_EQ(ssl_srv_conf_new(chain.c_str(), key.c_str()), nullptr);
    EXPECT_TRUE(log.has("does not match certificate")) << log.all();
}

TEST_F(CertTest, BadFilesFailWithTheirMessage) {
    std::string empty = dir->file("empty"), junk = dir->file("junk.pem");
    std::string cut = dir->file("cut.pem"), missing = dir->file("missing");
    std::string short_key = dir->file("short.der");
    write_file(empty, "");
    write_file(junk, "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
    std::string pem = read_file(crt), der = read_file(key);
    write_file(cut, pem.substr(0, pem.size() / 2));
    write_file(short_key, der.substr(0, der.size() - 40));
    for (const std::string &bad : {empty, junk, cut, missing}) {
        log_capture log;
        EXPECT_EQ(ssl_srv_conf_new(bad.c_str(), key.c_str()), nullptr) << bad;
        EXPECT_TRUE(log.has("mbedtls_x509_crt_parse_file " + bad + " failed")) << log.all();
    }
    for (const std::string &bad : {empty, junk, short_key, missing, crt}) {
        log_capture log;
        EXPECT_EQ(ssl_srv_conf_new(crt.c_str(), bad.c_str()), nullptr) << bad;
        EXPECT_TRUE(log.has("mbedtls_pk_parse_keyfile " + bad + " failed")) << log.all();
    }
    EXPECT_EQ(ssl_srv_conf_new("", key.c_str()), nullptr);
    EXPECT_EQ(ssl_srv_conf_new(crt.c_str(), nullptr), nullptr);
    // An unwritable key file fails the creation before any certificate is written.
    log_capture log;
    std::string nowhere = dir->file("no/such/dir/key.der"), crt2 = dir->file("crt2.pem");
    EXPECT_EQ(ssl_create_key_x509_file(nowhere.c_str(), crt2.c_str()), -1);
    EXPECT_TRUE(log.has("os_file_write_bin [" + nowhere + "] error: ")) << log.all();
    EXPECT_FALSE(std::filesystem::exists(crt2));
}

TEST_F(CertTest, ReplacedKeyEndsOwnerOnlyAndTheCertificateKeepsItsMode) {
    std::string key2 = dir->file("loose.der"), crt2 = dir->file("group.pem");
    write_file(key2, "old key");
    write_file(crt2, "old certificate");
    fs::permissions(key2, fs::perms(0644));
    fs::permissions(crt2, fs::perms(0640));
    ASSERT_EQ(ssl_create_key_x509_file(key2.c_str(), crt2.c_str()), 0);
    EXPECT_EQ(fs::status(key2).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(crt2).permissions(), fs::perms(0640));
    EXPECT_EQ(static_cast<unsigned char>(read_file(key2)[0]), 0x30);  // the new DER key
    // The temporary files went with the renames.
    for (const auto &e : fs::directory_iterator(dir->path)) {
        std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with("loose.der.") || name.starts_with("group.pem.")) << name;
    }
}

TEST_F(CertTest, SymbolicLinksAtEitherPathAreRefusedAndLeftAlone) {
    std::string victim = dir->file("victim"), link = dir->file("link.der");
    write_file(victim, "keep");
    fs::create_symlink(victim, link);
    log_capture log;
    std::string crt2 = dir->file("crt-after-link.pem");
    EXPECT_EQ(ssl_create_key_x509_file(link.c_str(), crt2.c_str()), -1);
    EXPECT_TRUE(log.has("os_file_write_bin [" + link + "] error: ")) << log.all();
    EXPECT_FALSE(fs::exists(crt2));
    // The certificate path too: the key is written, the linked file is not touched.
    std::string key2 = dir->file("key-before-link.der"), crt_link = dir->file("link.pem");
    fs::create_symlink(victim, crt_link);
    EXPECT_EQ(ssl_create_key_x509_file(key2.c_str(), crt_link.c_str()), -1);
    EXPECT_TRUE(log.has("os_file_write_bin [" + crt_link + "] error: ")) << log.all();
    for (const std::string &l : {link, crt_link})
        EXPECT_TRUE(fs::is_symlink(l)) << l;
    EXPECT_EQ(read_file(victim), "keep");
}
