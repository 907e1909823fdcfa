// ssl_cert_test.cpp - key and certificate creation, checked by openssl, and server
// configurations from good and bad certificate and key files.
#include "ssl.h"

#include <gtest/gtest.h>

#include "ssl_test_util.h"

using namespace ssl_test;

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
    static std::string openssl(const std::string &args) {
        return child("timeout 20 openssl " + args).finish();
    }
    static temp_dir *dir;
    static std::string key, crt;
    static int created;
};
temp_dir *CertTest::dir;
std::string CertTest::key;
std::string CertTest::crt;
int CertTest::created = -1;

int this_year() {
    pal_tm now{};
    os_localtime(&now);
    return now.year;
}

}  // namespace

TEST_F(CertTest, WritesDerKeyAndPemCertificate) {
    ASSERT_EQ(created, 0);
    std::string der = read_file(key);
    ASSERT_GT(der.size(), 1000u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30);  // DER SEQUENCE
    std::string pem = read_file(crt);
    EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
    EXPECT_EQ(pem.substr(pem.size() - 26), "-----END CERTIFICATE-----\n");
    EXPECT_EQ(pem.find('\0'), std::string::npos);
    // The private key is for its owner only.
    auto perms = std::filesystem::status(key).permissions();
    EXPECT_EQ(perms & std::filesystem::perms::others_read, std::filesystem::perms::none);
}

TEST_F(CertTest, OpensslShowsTheCertificateFields) {
    ASSERT_EQ(created, 0);
    std::string text = openssl("x509 -noout -text -in " + crt);
    int y = this_year();
    EXPECT_NE(text.find("Version: 3 (0x2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Serial Number: 1 (0x1)"), std::string::npos) << text;
    EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos);
    EXPECT_NE(text.find("Issuer: CN = CA, O = norva, C = CN"), std::string::npos) << text;
    EXPECT_NE(text.find("Subject: CN = CA, O = norva, C = CN"), std::string::npos) << text;
    EXPECT_NE(text.find("Not Before: Jan  1 00:00:00 " + std::to_string(y) + " GMT"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Not After : Dec 31 23:59:59 " + std::to_string(y + 10) + " GMT"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
    EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Subject Key Identifier"), std::string::npos) << text;
    EXPECT_NE(text.find("X509v3 Authority Key Identifier"), std::string::npos) << text;
    EXPECT_EQ(text.find("Key Usage"), std::string::npos) << text;
    EXPECT_EQ(text.find("Netscape Cert Type"), std::string::npos) << text;
    EXPECT_EQ(text.find("pathlen"), std::string::npos) << text;
}

TEST_F(CertTest, KeyIsTheCertificatesKeyAndSignsIt) {
    ASSERT_EQ(created, 0);
    EXPECT_NE(openssl("rsa -inform DER -in " + key + " -check -noout").find("RSA key ok"),
              std::string::npos);
    std::string from_key = openssl("pkey -inform DER -in " + key + " -pubout");
    std::string from_crt = openssl("x509 -noout -pubkey -in " + crt);
    EXPECT_NE(from_key.find("BEGIN PUBLIC KEY"), std::string::npos) << from_key;
    EXPECT_EQ(from_key, from_crt);
    // Self-signed: the certificate verifies against itself.
    std::string verify = openssl("verify -CAfile " + crt + " -partial_chain " + crt);
    EXPECT_NE(verify.find(": OK"), std::string::npos) << verify;
}

TEST_F(CertTest, CreatedPairLoadsAsServerConfiguration) {
    ASSERT_EQ(created, 0);
    ssl_conf *conf = ssl_srv_conf_new(crt.c_str(), key.c_str());
    ASSERT_NE(conf, nullptr);
    ssl_srv_conf_free(conf);
}

TEST_F(CertTest, PemKeyAndChainFileLoad) {
    ASSERT_EQ(created, 0);
    char pem[4096];
    unsigned char der[4096];
    size_t der_len = sizeof der;
    ASSERT_EQ(ssl_create_pem_der(pem, sizeof pem, der, &der_len), 0);
    EXPECT_EQ(std::string(pem).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
    EXPECT_LT(der_len, sizeof der);
    char cert[4096];
    ASSERT_EQ(ssl_create_x509(pem, cert, sizeof cert), 0);
    std::string key_pem = dir->file("key2.pem");
    std::string chain = dir->file("chain.pem");
    write_file(key_pem, pem);
    // Own certificate first, then one more certificate of the chain.
    write_file(chain, std::string(cert) + read_file(crt));
    ssl_conf *conf = ssl_srv_conf_new(chain.c_str(), key_pem.c_str());
    ASSERT_NE(conf, nullptr);
    ssl_srv_conf_free(conf);
    // The DER form of the same key works as well.
    std::string key_der = dir->file("key2.der");
    write_file(key_der, std::string(reinterpret_cast<char *>(der), der_len));
    conf = ssl_srv_conf_new(chain.c_str(), key_der.c_str());
    ASSERT_NE(conf, nullptr);
    ssl_srv_conf_free(conf);
    // A key that is not the first certificate's is refused.
    log_capture log;
    EXPECT_EQ(ssl_srv_conf_new(chain.c_str(), key.c_str()), nullptr);
    EXPECT_TRUE(log.contains("does not match certificate")) << log.all();
}

TEST_F(CertTest, BadFilesFailWithTheirMessage) {
    ASSERT_EQ(created, 0);
    std::string empty = dir->file("empty");
    std::string junk = dir->file("junk.pem");
    std::string cut = dir->file("cut.pem");
    write_file(empty, "");
    write_file(junk, "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n");
    std::string pem = read_file(crt);
    write_file(cut, pem.substr(0, pem.size() / 2));
    std::string missing = dir->file("missing");
    for (const std::string &bad : {empty, junk, cut, missing}) {
        log_capture log;
        EXPECT_EQ(ssl_srv_conf_new(bad.c_str(), key.c_str()), nullptr) << bad;
        EXPECT_TRUE(log.contains("mbedtls_x509_crt_parse_file " + bad + " failed")) << log.all();
    }
    std::string der = read_file(key);
    std::string short_key = dir->file("short.der");
    write_file(short_key, der.substr(0, der.size() - 40));
    for (const std::string &bad : {empty, junk, short_key, missing, crt}) {
        log_capture log;
        EXPECT_EQ(ssl_srv_conf_new(crt.c_str(), bad.c_str()), nullptr) << bad;
        EXPECT_TRUE(log.contains("mbedtls_pk_parse_keyfile " + bad + " failed")) << log.all();
    }
    EXPECT_EQ(ssl_srv_conf_new("", key.c_str()), nullptr);
    EXPECT_EQ(ssl_srv_conf_new(crt.c_str(), nullptr), nullptr);
}

TEST_F(CertTest, UnwritableKeyFileFails) {
    log_capture log;
    std::string nowhere = dir->file("no/such/dir/key.der");
    std::string crt2 = dir->file("crt2.pem");
    EXPECT_EQ(ssl_create_key_x509_file(nowhere.c_str(), crt2.c_str()), -1);
    EXPECT_TRUE(log.contains("os_file_write_bin [" + nowhere + "] error: ")) << log.all();
    EXPECT_FALSE(std::filesystem::exists(crt2));
}
