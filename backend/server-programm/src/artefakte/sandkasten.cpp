// Signed links for pages that run in the browser sandbox: name, version and expiry under a key
// derived from the server key; the theme letter rides outside the MAC.
#include "artefakte/artefakte.hpp"

#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

constexpr int64_t LEBENSDAUER = 86400;
// Nineteen characters; no other purpose of the system uses this label.
constexpr std::string_view ZWECK = "artefakt-sandkasten";
static_assert(ZWECK.size() == 19);

int64_t jetzt_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

std::array<unsigned char, 32> sandkasten_mac(const std::array<unsigned char, 32>& schluessel,
                                             std::string_view name, int64_t nr, int64_t ablauf) {
    const std::string text = std::string(name) + "|" + std::to_string(nr) + "|" + std::to_string(ablauf);
    std::array<unsigned char, 32> aus{};
    unsigned int laenge = 0;
    HMAC(EVP_sha256(), schluessel.data(), static_cast<int>(schluessel.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), aus.data(), &laenge);
    return aus;
}

std::string sandkasten_zeichen_zu(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                                  std::string_view thema, int64_t jetzt) {
    const auto schluessel = hmac_zeichen(*zustand.schluessel, ZWECK);
    const int64_t ablauf = jetzt + LEBENSDAUER;
    const auto mac = sandkasten_mac(schluessel, name, nr, ablauf);
    return std::to_string(ablauf) + "." +
           lib::hex(std::string_view(reinterpret_cast<const char*>(mac.data()), 16)) + "." +
           (thema == "hell" ? "h" : "d");
}

std::string sandkasten_zeichen(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                               const sitzung::Angemeldet& wer) {
    return sandkasten_zeichen_zu(zustand, name, nr, wer.konto.thema, jetzt_s());
}

bool sandkasten_pruefen_zu(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                           std::string_view token, int64_t jetzt) {
    const auto punkt = token.find('.');
    if (punkt == std::string_view::npos)
        return false;
    const auto gelesen = ganzzahl_lesen(token.substr(0, punkt));
    if (!gelesen)
        return false;
    const int64_t ablauf = *gelesen;
    const std::string_view hex = token.substr(punkt + 1);
    if (hex.size() != 32)
        return false;
    unsigned char gegeben[16];
    for (size_t i = 0; i < 16; ++i) {
        const int h = lib::hex_wert(hex[2 * i]), l = lib::hex_wert(hex[2 * i + 1]);
        if (h < 0 || l < 0)
            return false;
        gegeben[i] = static_cast<unsigned char>(h * 16 + l);
    }
    if (ablauf < jetzt || ablauf > jetzt + LEBENSDAUER + 60)
        return false;
    const auto mac = sandkasten_mac(hmac_zeichen(*zustand.schluessel, ZWECK), name, nr, ablauf);
    return CRYPTO_memcmp(mac.data(), gegeben, 16) == 0;
}

bool sandkasten_pruefen(const ereignisse::ServerZustand& zustand, std::string_view name, int64_t nr,
                        std::string_view token) {
    return sandkasten_pruefen_zu(zustand, name, nr, token, jetzt_s());
}

} // namespace artefakte
