// The stream tag reader: hands out thinking and content as early as it safely can, holds back a tail
// that may still grow into a marker, and keeps a tool call from its marker on until the end.
#include "text_anfrage.hpp"

#include <string_view>

namespace engine::text_anfrage {

namespace {

constexpr std::string_view DENKEN_ENDE = "</think>";
constexpr std::string_view DENKEN_AUF = "<think>";
constexpr std::string_view AUFRUF = "<tool_call>";

bool zeichenGrenze(std::string_view s, size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// Length of the longest suffix of at most `hoechstens` bytes, starting at a character boundary, that
// `zaehlt` accepts.
template <class F> size_t rueckhalt(std::string_view offen, size_t hoechstens, F zaehlt) {
    for (size_t n = std::min(hoechstens, offen.size()); n > 0; --n) {
        const size_t ab = offen.size() - n;
        if (zeichenGrenze(offen, ab) && zaehlt(offen.substr(ab)))
            return n;
    }
    return 0;
}

bool praefixVon(std::string_view kandidat, std::string_view marke) {
    return kandidat.size() <= marke.size() && marke.substr(0, kandidat.size()) == kandidat;
}

} // namespace

void MarkenLeser::anhaengen(const std::string& text, std::vector<Stueck>& aus) {
    puffer += text;
    const std::string_view offen = std::string_view(puffer).substr(pos);
    if (offen.size() >= AUFRUF.size() && offen.substr(0, AUFRUF.size()) == AUFRUF)
        return;
    weiter(false, aus);
}

void MarkenLeser::weiter(bool endgueltig, std::vector<Stueck>& aus) {
    while (true) {
        const std::string_view offen = std::string_view(puffer).substr(pos);
        if (offen.empty())
            return;
        if (im_denken) {
            const size_t k = offen.find(DENKEN_ENDE);
            if (k != std::string_view::npos) {
                std::string_view teil = offen.substr(0, k);
                if (teil.substr(0, DENKEN_AUF.size()) == DENKEN_AUF)
                    teil.remove_prefix(DENKEN_AUF.size());
                if (!teil.empty())
                    aus.push_back({Stueck::Art::Denken, std::string(teil)});
                pos += k + DENKEN_ENDE.size();
                im_denken = false;
                while (pos < puffer.size() && puffer[pos] == '\n')
                    ++pos;
                continue;
            }
            size_t halt = 0;
            if (!endgueltig)
                halt = rueckhalt(offen, DENKEN_ENDE.size(),
                                 [](std::string_view k) { return praefixVon(k, DENKEN_ENDE); });
            std::string_view teil = offen.substr(0, offen.size() - halt);
            const size_t laenge = teil.size();
            if (teil.substr(0, DENKEN_AUF.size()) == DENKEN_AUF)
                teil.remove_prefix(DENKEN_AUF.size());
            if (!teil.empty())
                aus.push_back({Stueck::Art::Denken, std::string(teil)});
            pos += laenge;
            return;
        }
        if (!werkzeuge) {
            aus.push_back({Stueck::Art::Inhalt, std::string(offen)});
            pos = puffer.size();
            return;
        }
        const size_t k = offen.find(AUFRUF);
        if (k == 0)
            return;
        if (k != std::string_view::npos) {
            aus.push_back({Stueck::Art::Inhalt, std::string(offen.substr(0, k))});
            pos += k;
            return;
        }
        size_t halt = 0;
        if (!endgueltig)
            halt = rueckhalt(offen, AUFRUF.size(), [](std::string_view k) {
                return k.size() <= DENKEN_ENDE.size() ? praefixVon(k, DENKEN_ENDE) || praefixVon(k, AUFRUF)
                                                      : praefixVon(k, AUFRUF);
            });
        if (halt < offen.size()) {
            aus.push_back({Stueck::Art::Inhalt, std::string(offen.substr(0, offen.size() - halt))});
            pos += offen.size() - halt;
        }
        return;
    }
}

std::vector<chat_vorlage::WerkzeugAufruf> MarkenLeser::abschliessen(std::vector<Stueck>& aus) {
    const std::string_view offen = std::string_view(puffer).substr(pos);
    if (werkzeuge && offen.size() >= AUFRUF.size() && offen.substr(0, AUFRUF.size()) == AUFRUF) {
        chat_vorlage::ZerlegteAntwort z = chat_vorlage::antwort_zerlegen(std::string(offen), false);
        if (!z.inhalt.empty())
            aus.push_back({Stueck::Art::Inhalt, z.inhalt});
        pos = puffer.size();
        return z.werkzeug_aufrufe;
    }
    weiter(true, aus);
    return {};
}

} // namespace engine::text_anfrage
