#include "storage/sealed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace Sealed {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCtx() {
    return CipherCtx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
}

}  // namespace

std::optional<std::vector<uint8_t>> seal(const std::vector<uint8_t>& key, std::string_view aad,
                                         std::string_view plaintext) {
    if (key.size() != keySize) return std::nullopt;
    std::vector<uint8_t> out(nonceSize + plaintext.size() + tagSize);
    if (RAND_bytes(out.data(), int(nonceSize)) != 1) return std::nullopt;
    auto ctx = newCtx();
    int len = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1)
        return std::nullopt;
    uint8_t* body = out.data() + nonceSize;
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), body, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          int(plaintext.size())) != 1)
        return std::nullopt;
    if (EVP_EncryptFinal_ex(ctx.get(), body + plaintext.size(), &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(tagSize),
                            body + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> open(const std::vector<uint8_t>& key, std::string_view aad,
                                const std::vector<uint8_t>& combined) {
    if (key.size() != keySize || combined.size() < nonceSize + tagSize) return std::nullopt;
    size_t bodySize = combined.size() - nonceSize - tagSize;
    const uint8_t* body = combined.data() + nonceSize;
    std::vector<uint8_t> tag(body + bodySize, body + bodySize + tagSize);
    std::string plain(bodySize, '\0');
    auto ctx = newCtx();
    int len = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(nonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), combined.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(aad.data()), int(aad.size())) != 1)
        return std::nullopt;
    if (bodySize > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()),
                                          &len, body, int(bodySize)) != 1)
        return std::nullopt;
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(tagSize), tag.data()) != 1)
        return std::nullopt;
    unsigned char rest[16];
    if (EVP_DecryptFinal_ex(ctx.get(), rest, &len) != 1) return std::nullopt;
    return plain;
}

}  // namespace Sealed
