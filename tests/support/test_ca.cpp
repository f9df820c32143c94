#include "support/test_ca.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {
void run(const std::string& command) {
    std::string line = command + " >/dev/null 2>&1";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
}
std::string q(const std::filesystem::path& p) {
    return "'" + p.string() + "'";  // temporary paths of our own, without quotes
}
}  // namespace

TestCA::TestCA() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavelo-ca-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    cert_ = dir_ / "ca.pem";
    key_ = dir_ / "ca.key";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj '/CN=KAVELO Test CA' -addext basicConstraints=critical,CA:TRUE"
        " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
        q(key_) + " -out " + q(cert_));
}

TestCA::~TestCA() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

TestCA::Leaf TestCA::issue(const std::vector<std::string>& altNames) {
    std::string n = std::to_string(++issued_);
    Leaf leaf{dir_ / ("leaf" + n + ".pem"), dir_ / ("leaf" + n + ".key")};
    auto csr = dir_ / ("leaf" + n + ".csr");
    auto ext = dir_ / ("leaf" + n + ".ext");
    {
        std::ofstream out(ext);
        out << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=";
        for (size_t i = 0; i < altNames.size(); ++i) out << (i ? "," : "") << altNames[i];
        out << "\n";
    }
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
        " -keyout " +
        q(leaf.key) + " -out " + q(csr));
    run("openssl x509 -req -days 2 -in " + q(csr) + " -CA " + q(cert_) + " -CAkey " + q(key_) +
        " -CAcreateserial -extfile " + q(ext) + " -out " + q(leaf.cert));
    return leaf;
}
