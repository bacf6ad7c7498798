// Paths of the workspace view with mounted folders: names, the virtual folder and plain places.
#include <gtest/gtest.h>

#include "werkzeuge/werkzeuge.hpp"

using namespace werkzeuge::arbeitsraum;

namespace {

Arbeitsraum raum_mit_fotos() {
    return {"/home/anna/ws",
            {{"/daten/Fotos", true}, {"/backup/Fotos/", false}, {"/mnt/x/Fotos", true}, {"/", false}}};
}

// The outcome as one comparable line.
std::string zeigen(const ArbeitsraumOrt& ort) {
    if (std::holds_alternative<EinbindungsListe>(ort))
        return "liste";
    if (auto* e = std::get_if<EingebundenerOrt>(&ort))
        return "eingebunden " + e->pfad + (e->schreiben ? " rw" : " ro") + (e->ist_wurzel ? " wurzel" : "");
    if (auto* n = std::get_if<NormalerOrt>(&ort))
        return "normal " + n->pfad;
    return "abgelehnt " + std::get<OrtAbgelehnt>(ort).text;
}

} // namespace

TEST(Arbeitsraum, NamenWerdenInListenfolgeEindeutig) {
    auto r = raum_mit_fotos();
    // A later mount whose own name is already the numbered form of an earlier one.
    r.einbindungen.push_back({"/a/Fotos-2", true});
    r.einbindungen.push_back({"C:\\Daten\\Bilder", true});
    std::vector<std::string> namen;
    for (const auto& [name, ordner] : eingebundene_ordner(r))
        namen.push_back(name);
    EXPECT_EQ(namen, (std::vector<std::string>{"Fotos", "Fotos-2", "Fotos-3", "ordner", "Fotos-2-2",
                                               "C:\\Daten\\Bilder"}));
}

TEST(Arbeitsraum, PfadeDerAnsicht) {
    struct Fall {
        std::string pfad;
        std::string erwartet;
    };
    const std::vector<Fall> faelle = {
        {"/eingebunden/", "liste"},
        {"eingebunden", "liste"},
        {"eingebunden/Fotos", "eingebunden /daten/Fotos rw wurzel"},
        {"//eingebunden/Fotos//", "eingebunden /daten/Fotos rw wurzel"},
        {"eingebunden/Fotos-2/2024/a.jpg", "eingebunden /backup/Fotos//2024/a.jpg ro"},
        {"eingebunden/ordner/etc", "eingebunden //etc ro"},
        {"eingebunden/Unbekannt/x",
         "abgelehnt Kein eingebundener Ordner „Unbekannt“. / No mounted folder „Unbekannt“."},
        {"eingebunden/fotos", "abgelehnt Kein eingebundener Ordner „fotos“. / No mounted folder „fotos“."},
        {"eingebundenX/a", "normal /home/anna/ws/eingebundenX/a"},
        {"eingebunden\\Fotos", "normal /home/anna/ws/eingebunden\\Fotos"},
        {"", "normal /home/anna/ws"},
        {"///", "normal /home/anna/ws"},
        {"notizen/a.md", "normal /home/anna/ws/notizen/a.md"},
    };
    const auto r = raum_mit_fotos();
    for (const auto& f : faelle)
        EXPECT_EQ(zeigen(eingebundenen_ordner_finden(r, f.pfad)), f.erwartet) << f.pfad;
}

TEST(Arbeitsraum, OhneEinbindungenIstDerVirtuelleOrdnerEinGewoehnlicher) {
    const Arbeitsraum r{"/ws", {}};
    EXPECT_EQ(zeigen(eingebundenen_ordner_finden(r, "eingebunden/x")), "normal /ws/eingebunden/x");
    EXPECT_EQ(zeigen(eingebundenen_ordner_finden(r, "eingebunden")), "normal /ws/eingebunden");
    EXPECT_TRUE(eingebundene_ordner(r).empty());
}
