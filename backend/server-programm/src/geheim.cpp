#include "geheim.hpp"

#include "lib.hpp"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>

namespace geheim {

namespace {
constexpr size_t NONCE = 12;
constexpr size_t TAG = 16;
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
} // namespace

std::string base64(std::string_view bytes) {
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

std::optional<std::string> base64_lesen(std::string_view text) {
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string bytes(3 * text.size() / 4, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    size_t auffuellung = 0;
    if (!text.empty() && text.back() == '=')
        ++auffuellung;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++auffuellung;
    bytes.resize(static_cast<size_t>(n) - auffuellung);
    return bytes;
}

std::string versiegeln(const Schluessel& schluessel, std::string_view klartext) {
    std::string roh(NONCE + klartext.size() + TAG, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(roh.data());
    lib::zufall_bytes(nonce, NONCE);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int laenge = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, schluessel.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nonce + NONCE, &laenge, reinterpret_cast<const unsigned char*>(klartext.data()),
                          static_cast<int>(klartext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), nonce + NONCE + laenge, &laenge) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG, nonce + NONCE + klartext.size()) != 1)
        throw std::runtime_error("Versiegeln fehlgeschlagen");
    return "v1:" + base64(roh);
}

std::optional<std::string> oeffnen(const Schluessel& schluessel, std::string_view versiegelt) {
    if (versiegelt.substr(0, 3) != "v1:")
        return std::nullopt;
    auto roh = base64_lesen(versiegelt.substr(3));
    if (!roh || roh->size() < NONCE + TAG)
        return std::nullopt;
    auto* daten = reinterpret_cast<unsigned char*>(roh->data());
    size_t laenge_text = roh->size() - NONCE - TAG;
    std::string klartext(laenge_text, '\0');
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    int laenge = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, schluessel.data(), daten) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(klartext.data()), &laenge, daten + NONCE,
                          static_cast<int>(laenge_text)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG, daten + NONCE + laenge_text) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(klartext.data()) + laenge, &laenge) != 1)
        return std::nullopt;
    return klartext;
}

} // namespace geheim
