#include "zeilen.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kern {

namespace {

bool beginntMit(const std::string& s, const char* p) {
    return s.compare(0, std::strlen(p), p) == 0;
}

// Reads the list behind position p (just after "["); false when an item holds no number.
bool listeLesen(const std::string& z, size_t p, std::vector<int32_t>& toks) {
    toks.clear();
    while (p < z.size()) {
        if (z[p] == ']')
            return true;
        const char* a = z.c_str() + p;
        char* e = nullptr;
        const long v = std::strtol(a, &e, 10);
        if (e == a) {
            toks.clear();
            return false;
        }
        toks.push_back(static_cast<int32_t>(v));
        p += size_t(e - a);
        if (p < z.size() && z[p] == ',')
            ++p;
    }
    return true;
}

} // namespace

std::string textWert(const std::string& zeile, const std::string& schluessel) {
    std::string muster = "\"";
    muster.append(schluessel);
    muster.append("\":\"");
    const size_t a = zeile.find(muster);
    if (a == std::string::npos)
        return "";
    const size_t von = a + muster.size();
    const size_t bis = zeile.find('"', von);
    return bis == std::string::npos ? "" : zeile.substr(von, bis - von);
}

KernZeile zeileDeuten(const std::string& z) {
    KernZeile k;
    if (z.size() >= 11 && beginntMit(z, "{\"karten\":[")) {
        k.art = 3;
        return k;
    }
    if (z.size() >= 11 && beginntMit(z, "{\"nPrompt\":")) {
        const size_t a = z.find("\"aus\":[");
        if (a == std::string::npos || !listeLesen(z, a + 7, k.toks))
            return KernZeile{};
        k.text = "ende";
        const size_t f = z.find("\"fehler\":");
        if (z.size() > 8 && f != std::string::npos && std::strtol(z.c_str() + f + 9, nullptr, 10) != 0)
            k.text = "fehler";
        k.art = 4;
        return k;
    }
    if (z.size() >= 7 && beginntMit(z, "{\"id\":\"")) {
        k.id = textWert(z, "id");
        const size_t t = z.find("\"toks\":[");
        if (z.size() > 7 && t != std::string::npos) {
            if (listeLesen(z, t + 8, k.toks))
                k.art = 1;
            return k;
        }
        k.text = textWert(z, "fertig");
        k.art = k.text.empty() ? 0 : 2;
        return k;
    }
    return k;
}

std::string anfrageZeile(bool einzeln, const std::string& id, int32_t maxNeu, const int32_t* toks,
                         int32_t anzahl, const std::string& zusatz) {
    std::string z;
    if (!einzeln) {
        z.append("neu ");
        z.append(id);
        z.push_back(' ');
    }
    z.append(std::to_string(maxNeu));
    z.push_back(' ');
    for (int32_t i = 0; i < anzahl; ++i) {
        if (i)
            z.push_back(',');
        z.append(std::to_string(toks[i]));
    }
    if (!einzeln)
        z += zusatz;
    return z;
}

} // namespace kern
