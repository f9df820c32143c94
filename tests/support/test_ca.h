#pragma once
// A certificate authority of the test's own, made with the openssl tool in a temporary
// directory, and server certificates it signs for loopback names.
#include <filesystem>
#include <string>
#include <vector>

class TestCA {
  public:
    struct Leaf {
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    TestCA();
    ~TestCA();
    TestCA(const TestCA&) = delete;
    TestCA& operator=(const TestCA&) = delete;

    // The CA certificate (PEM), for a caFile or SSL_CERT_FILE.
    const std::filesystem::path& cert() const { return cert_; }
    // A server certificate for `altNames` (openssl subjectAltName entries).
    Leaf issue(const std::vector<std::string>& altNames = {"IP:127.0.0.1", "DNS:localhost"});

  private:
    std::filesystem::path dir_;
    std::filesystem::path cert_;
    std::filesystem::path key_;
    int issued_ = 0;
};
