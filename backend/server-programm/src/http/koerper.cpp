// Reading a JSON request body: the content type first, then the strict parse of lib/json.
#include "http/http.hpp"

#include "lib/lib.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace http {

bool json_inhaltstyp(const http::Anfrage& anfrage) {
    const std::string* typ = anfrage.kopf("content-type");
    if (!typ)
        return false;
    std::string_view t = lib::trimmen(std::string_view(*typ).substr(0, typ->find(';')));
    std::string klein(t);
    for (auto& c : klein)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (klein == "application/json")
        return true;
    return klein.rfind("application/", 0) == 0 && klein.size() > 5 &&
           klein.compare(klein.size() - 5, 5, "+json") == 0;
}

nlohmann::json json_koerper(const http::Anfrage& anfrage) {
    if (!json_inhaltstyp(anfrage))
        throw lib::TextFehler(415, "Expected request with `Content-Type: application/json`");
    return lib::json_lesen(anfrage.koerper);
}

} // namespace http
