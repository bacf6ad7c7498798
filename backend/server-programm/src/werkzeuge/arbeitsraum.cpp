// Mounted folders of the workspace view.
#include "werkzeuge/werkzeuge.hpp"

#include <fmt/format.h>

#include <set>

namespace werkzeuge::arbeitsraum {

namespace {

constexpr std::string_view VIRTUELL = "eingebunden";

// The text after the last "/" (one trailing "/" ignored); only "/" separates.
std::string anzeigename(std::string_view pfad) {
    if (pfad.ends_with('/'))
        pfad.remove_suffix(1);
    if (size_t p = pfad.rfind('/'); p != std::string_view::npos)
        pfad.remove_prefix(p + 1);
    return pfad.empty() ? std::string("ordner") : std::string(pfad);
}

} // namespace

std::vector<std::pair<std::string, EingebundenerOrdner>> eingebundene_ordner(const Arbeitsraum& raum) {
    std::vector<std::pair<std::string, EingebundenerOrdner>> liste;
    liste.reserve(raum.einbindungen.size());
    std::set<std::string, std::less<>> vergeben;
    for (const auto& e : raum.einbindungen) {
        const std::string basis = anzeigename(e.pfad);
        std::string name = basis;
        for (size_t n = 2; vergeben.contains(name); ++n)
            name = fmt::format("{}-{}", basis, n);
        vergeben.insert(name);
        liste.emplace_back(std::move(name), e);
    }
    return liste;
}

ArbeitsraumOrt eingebundenen_ordner_finden(const Arbeitsraum& raum, std::string_view pfad) {
    while (pfad.starts_with('/'))
        pfad.remove_prefix(1);
    while (pfad.ends_with('/'))
        pfad.remove_suffix(1);
    if (!raum.einbindungen.empty()) {
        if (pfad == VIRTUELL)
            return EinbindungsListe{};
        if (pfad.starts_with(VIRTUELL) && pfad.size() > VIRTUELL.size() && pfad[VIRTUELL.size()] == '/') {
            std::string_view rest = pfad.substr(VIRTUELL.size() + 1);
            std::string_view name = rest;
            std::string_view unten;
            if (size_t p = rest.find('/'); p != std::string_view::npos) {
                name = rest.substr(0, p);
                unten = rest.substr(p + 1);
            }
            for (auto& [anzeige, ordner] : eingebundene_ordner(raum))
                if (anzeige == name)
                    return EingebundenerOrt{unten.empty() ? ordner.pfad
                                                          : fmt::format("{}/{}", ordner.pfad, unten),
                                            ordner.schreiben, unten.empty()};
            return OrtAbgelehnt{
                fmt::format("Kein eingebundener Ordner „{0}“. / No mounted folder „{0}“.", name)};
        }
    }
    if (pfad.empty())
        return NormalerOrt{raum.wurzel};
    return NormalerOrt{fmt::format("{}/{}", raum.wurzel, pfad)};
}

} // namespace werkzeuge::arbeitsraum
