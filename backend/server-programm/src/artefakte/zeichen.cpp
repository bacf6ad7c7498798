// Purpose keys derived from the server key, so that no feature signs with the server key itself.
#include "artefakte/artefakte.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace artefakte {

namespace {
// The same for every caller: a key derived once keeps verifying what it signed.
// 15 bytes, the label in front of every purpose.
constexpr std::string_view ABLEITUNG = "zelta-schluesel";
} // namespace

std::array<unsigned char, 32> hmac_zeichen(const std::array<unsigned char, 32>& schluessel,
                                           std::string_view zweck) {
    std::string eingabe(ABLEITUNG);
    eingabe += zweck;
    std::array<unsigned char, 32> aus{};
    unsigned int laenge = 0;
    HMAC(EVP_sha256(), schluessel.data(), static_cast<int>(schluessel.size()),
         reinterpret_cast<const unsigned char*>(eingabe.data()), eingabe.size(), aus.data(), &laenge);
    return aus;
}

} // namespace artefakte
