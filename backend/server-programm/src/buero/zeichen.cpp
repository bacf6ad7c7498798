// Purpose keys derived from the server key, so that no feature signs with the server key itself.
#include "buero/buero.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace buero {

namespace {
// The same for every caller: a key derived once keeps verifying what it signed.
constexpr std::string_view ABLEITUNG = "zelta-ableitung-v1|";
} // namespace

std::array<unsigned char, 32> hmac_zeichen(const std::array<unsigned char, 32>& schluessel,
                                           std::string_view text) {
    std::string eingabe(ABLEITUNG);
    eingabe += text;
    std::array<unsigned char, 32> aus{};
    unsigned int laenge = 0;
    HMAC(EVP_sha256(), schluessel.data(), static_cast<int>(schluessel.size()),
         reinterpret_cast<const unsigned char*>(eingabe.data()), eingabe.size(), aus.data(), &laenge);
    return aus;
}

} // namespace buero
