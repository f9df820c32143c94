// kavelo-geo-assets DIR: writes DIR/geoip.dat with the list "private" (the reserved IPv4 and
// IPv6 ranges) and DIR/geosite.dat with "category-ru" (the ru, su and xn--p1ai zones), in the
// core's protobuf format (GeoIPList and GeoSiteList). The handful of fields is written with a
// small encoder of its own rather than with a protobuf library.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Message {
    std::string bytes;

    void varint(uint64_t v) {
        while (v >= 0x80) {
            bytes.push_back(char((v & 0x7f) | 0x80));
            v >>= 7;
        }
        bytes.push_back(char(v));
    }
    void key(int field, int wireType) { varint(uint64_t(field) << 3 | uint64_t(wireType)); }
    Message& number(int field, uint64_t v) {
        key(field, 0);
        varint(v);
        return *this;
    }
    Message& text(int field, const std::string& s) {
        key(field, 2);
        varint(s.size());
        bytes += s;
        return *this;
    }
    Message& nested(int field, const Message& m) { return text(field, m.bytes); }
};

// Upper-case list names: the core looks them up that way.
const char* const privateRanges[] = {
    "0.0.0.0/8",          "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12",      "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15",      "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
    "255.255.255.255/32", "::/128",          "::1/128",        "64:ff9b:1::/48", "100::/64",
    "2001:db8::/32",      "fc00::/7",        "fe80::/10",      "ff00::/8",
};
const char* const ruZones[] = {"ru", "su", "xn--p1ai"};  // xn--p1ai is рф

bool cidr(const std::string& text, Message& out) {
    auto slash = text.find('/');
    std::string addr = text.substr(0, slash);
    int prefix = std::stoi(text.substr(slash + 1));
    unsigned char buf[16];
    std::string ip;
    if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
        ip.assign(reinterpret_cast<char*>(buf), 4);
    } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
        ip.assign(reinterpret_cast<char*>(buf), 16);
    } else {
        return false;
    }
    out.text(1, ip).number(2, uint64_t(prefix));
    return true;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    std::string tmp = path + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), std::streamsize(bytes.size()));
        if (!f.flush()) return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kavelo-geo-assets DIR\n";
        return 2;
    }
    std::string dir = argv[1];

    Message geoip;
    geoip.text(1, "PRIVATE");
    for (const char* r : privateRanges) {
        Message c;
        if (!cidr(r, c)) {
            std::cerr << "kavelo-geo-assets: bad range " << r << "\n";
            return 1;
        }
        geoip.nested(2, c);
    }
    Message ipList;
    ipList.nested(1, geoip);

    Message site;
    site.text(1, "CATEGORY-RU");
    for (const char* zone : ruZones) {
        Message domain;
        domain.number(1, 2).text(2, zone);  // type Domain: the zone and all names under it
        site.nested(2, domain);
    }
    Message siteList;
    siteList.nested(1, site);

    for (const auto& [name, bytes] :
         {std::pair{"/geoip.dat", ipList.bytes}, std::pair{"/geosite.dat", siteList.bytes}}) {
        if (!writeFile(dir + name, bytes)) {
            std::cerr << "kavelo-geo-assets: cannot write " << dir << name << "\n";
            return 1;
        }
    }
    return 0;
}
