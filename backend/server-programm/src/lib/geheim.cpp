#include "lib/geheim.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace geheim {

namespace {

constexpr size_t NONCE = 12;
constexpr size_t TAG = 16;
constexpr std::string_view PRAEFIX = "v1:";
// EVP takes int lengths; longer texts go through in pieces.
constexpr size_t STUECK = size_t{1} << 30;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

} // namespace

std::string versiegeln(const Schluessel& schluessel, std::string_view klartext) {
    std::string roh(NONCE + klartext.size() + TAG, '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(roh.data());
    auto* geheimtext = nonce + NONCE;
    const auto* klar = reinterpret_cast<const unsigned char*>(klartext.data());
    lib::zufall_bytes(nonce, NONCE);
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    bool gut = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
               EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, schluessel.data(), nonce) == 1;
    size_t geschrieben = 0;
    for (size_t i = 0; gut && i < klartext.size(); i += STUECK) {
        int laenge = 0;
        size_t teil = std::min(STUECK, klartext.size() - i);
        gut = EVP_EncryptUpdate(ctx.get(), geheimtext + geschrieben, &laenge, klar + i,
                                static_cast<int>(teil)) == 1;
        geschrieben += static_cast<size_t>(laenge);
    }
    int laenge = 0;
    gut = gut && EVP_EncryptFinal_ex(ctx.get(), geheimtext + geschrieben, &laenge) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG, geheimtext + klartext.size()) == 1;
    if (!gut) // only when the library itself is broken or out of memory
        throw std::runtime_error("Versiegeln fehlgeschlagen");
    std::string ergebnis;
    ergebnis.reserve(PRAEFIX.size() + 4 * ((roh.size() + 2) / 3));
    ergebnis += PRAEFIX;
    ergebnis += base64(roh);
    return ergebnis;
}

std::string versiegeln(const Schluessel& schluessel, std::string&& klartext) {
    std::string ergebnis;
    try {
        ergebnis = versiegeln(schluessel, std::string_view(klartext));
    } catch (...) {
        OPENSSL_cleanse(klartext.data(), klartext.size());
        klartext.clear();
        klartext.shrink_to_fit();
        throw;
    }
    OPENSSL_cleanse(klartext.data(), klartext.size());
    klartext.clear();
    klartext.shrink_to_fit();
    return ergebnis;
}

std::optional<std::string> oeffnen(const Schluessel& schluessel, std::string_view versiegelt) {
    if (versiegelt.size() < PRAEFIX.size() || versiegelt.substr(0, PRAEFIX.size()) != PRAEFIX)
        return std::nullopt;
    auto roh = base64_lesen(versiegelt.substr(PRAEFIX.size()));
    // At least a nonce and one byte; below nonce plus tag nothing can authenticate either.
    if (!roh || roh->size() <= NONCE || roh->size() < NONCE + TAG)
        return std::nullopt;
    const auto* daten = reinterpret_cast<const unsigned char*>(roh->data());
    size_t laenge_text = roh->size() - NONCE - TAG;
    std::string klartext(laenge_text, '\0');
    auto* klar = reinterpret_cast<unsigned char*>(klartext.data());
    Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    bool gut = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
               EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, NONCE, nullptr) == 1 &&
               EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, schluessel.data(), daten) == 1;
    size_t geschrieben = 0;
    for (size_t i = 0; gut && i < laenge_text; i += STUECK) {
        int laenge = 0;
        size_t teil = std::min(STUECK, laenge_text - i);
        gut = EVP_DecryptUpdate(ctx.get(), klar + geschrieben, &laenge, daten + NONCE + i,
                                static_cast<int>(teil)) == 1;
        geschrieben += static_cast<size_t>(laenge);
    }
    int laenge = 0;
    gut = gut &&
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG,
                              const_cast<unsigned char*>(daten + NONCE + laenge_text)) == 1 &&
          EVP_DecryptFinal_ex(ctx.get(), klar + geschrieben, &laenge) == 1 && utf8_gueltig(klartext);
    if (!gut) {
        // Unauthenticated or non-text output is never handed out, and not left in freed memory.
        OPENSSL_cleanse(klartext.data(), klartext.size());
        return std::nullopt;
    }
    return klartext;
}

} // namespace geheim
