// Office files read by agents: the whole text when it fits, else an overview that says which
// argument fetches more, and windows of rows, pages or characters. Every answer stays within
// 20,000 characters.
#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

using nlohmann::json;

namespace buero {

namespace {

constexpr size_t ANTWORT_MAX = 20'000;
constexpr size_t MAPPE_BUDGET = 19'000;
constexpr size_t FENSTER_MAX = 19'700;
constexpr size_t SPALTEN_MAX = 40;
constexpr size_t VORSCHAU_ZEILEN = 20;
constexpr std::string_view GEKUERZT = "\n… gekürzt: Bereich kleiner wählen (zeilen, seiten oder ab_zeichen).";

struct TabellenBlatt {
    std::string name;
    std::vector<std::vector<std::string>> zeilen;
    size_t formeln = 0;
};

size_t zeichen(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

// A string member, trimmed; blank or of another kind counts as absent.
std::optional<std::string> textwert(const json& argumente, const char* name) {
    if (!argumente.is_object())
        return std::nullopt;
    const auto it = argumente.find(name);
    if (it == argumente.end() || !it->is_string())
        return std::nullopt;
    std::string t = lib::trimmen_unicode(it->get<std::string>());
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<uint64_t> ab_zeichen_lesen(const json& argumente) {
    if (!argumente.is_object())
        return std::nullopt;
    const auto it = argumente.find("ab_zeichen");
    if (it == argumente.end())
        return std::nullopt;
    uint64_t wert = 0;
    if (it->is_number_unsigned())
        wert = it->get<uint64_t>();
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
        wert = static_cast<uint64_t>(it->get<int64_t>());
    else
        return std::nullopt;
    return std::max<uint64_t>(wert, 1);
}

std::vector<TabellenBlatt> blaetter_aus_json(const json& mappe) {
    std::vector<TabellenBlatt> aus;
    if (!mappe.is_array())
        return aus;
    for (const auto& b : mappe) {
        TabellenBlatt blatt;
        if (b.is_object()) {
            if (auto it = b.find("name"); it != b.end() && it->is_string())
                blatt.name = it->get<std::string>();
            if (auto it = b.find("zeilen"); it != b.end() && it->is_array()) {
                bool passt = true;
                for (const auto& zeile : *it) {
                    if (!zeile.is_array()) {
                        passt = false;
                        break;
                    }
                    std::vector<std::string> zellen;
                    for (const auto& z : zeile) {
                        if (!z.is_string()) {
                            passt = false;
                            break;
                        }
                        zellen.push_back(z.get<std::string>());
                    }
                    if (!passt)
                        break;
                    blatt.zeilen.push_back(std::move(zellen));
                }
                if (!passt)
                    blatt.zeilen.clear();
            }
            if (auto it = b.find("formeln"); it != b.end() && it->is_object())
                blatt.formeln = it->size();
        }
        aus.push_back(std::move(blatt));
    }
    return aus;
}

Ergebnis<const TabellenBlatt*> blatt_waehlen(const std::vector<TabellenBlatt>& blaetter,
                                             const std::optional<std::string>& blatt) {
    if (!blatt) {
        if (blaetter.empty())
            return Fehler{"Die Datei hat kein Blatt."};
        return &blaetter.front();
    }
    std::string namen;
    for (const auto& b : blaetter) {
        if (b.name == *blatt)
            return &b;
        namen += (namen.empty() ? "" : ", ") + b.name;
    }
    return Fehler{fmt::format("Blatt „{}“ gibt es nicht. Vorhanden: {}", *blatt, namen)};
}

std::string kuerzen(std::string_view text, size_t n) {
    const std::string t = lib::trimmen_unicode(text);
    if (zeichen(t) <= n)
        return t;
    return lib::zeichen_anfang(t, n) + "…";
}

std::string blatt_uebersicht(const TabellenBlatt& blatt, size_t budget) {
    size_t breite = 0;
    for (const auto& z : blatt.zeilen)
        breite = std::max(breite, z.size());
    // The header is the first row holding a cell that is not blank.
    size_t kopf = 0;
    for (size_t i = 0; i < blatt.zeilen.size(); ++i)
        if (std::any_of(blatt.zeilen[i].begin(), blatt.zeilen[i].end(),
                        [](const std::string& z) { return !lib::trimmen_unicode(z).empty(); })) {
            kopf = i;
            break;
        }
    std::string aus = fmt::format(
        "## Blatt {} · {} Zeilen, {} Spalten{}\nSpalten (Name · Typ · Beispiele):\n", blatt.name,
        blatt.zeilen.size(), breite, blatt.formeln > 0 ? fmt::format(", {} Formeln", blatt.formeln) : "");
    for (size_t c = 0; c < std::min(breite, SPALTEN_MAX); ++c) {
        std::string name;
        if (!blatt.zeilen.empty() && c < blatt.zeilen[kopf].size())
            name = lib::trimmen_unicode(blatt.zeilen[kopf][c]);
        if (name.empty())
            name = fmt::format("Spalte {}", c + 1);
        std::vector<std::string> werte;
        for (size_t i = kopf + 1; i < blatt.zeilen.size(); ++i)
            if (c < blatt.zeilen[i].size())
                if (std::string w = lib::trimmen_unicode(blatt.zeilen[i][c]); !w.empty())
                    werte.push_back(std::move(w));
        const char* typ = werte.empty() ? "leer" : "Zahl";
        for (const auto& w : werte)
            if (!lib::gleitzahl_lesen(w)) {
                typ = "Text";
                break;
            }
        std::vector<std::string> beispiele;
        for (const auto& w : werte) {
            if (beispiele.size() == 3)
                break;
            std::string b = zeichen(w) >= 31 ? lib::zeichen_anfang(w, 30) + "…" : w;
            if (std::find(beispiele.begin(), beispiele.end(), b) == beispiele.end())
                beispiele.push_back(std::move(b));
        }
        std::string liste;
        for (const auto& b : beispiele)
            liste += (liste.empty() ? "" : "; ") + b;
        aus += fmt::format("- {} · {} · {}\n", name, typ, liste);
    }
    if (breite > SPALTEN_MAX)
        aus += fmt::format("… {} weitere Spalten\n", breite - SPALTEN_MAX);
    aus += "Erste 20 Zeilen:\n";
    size_t laenge = zeichen(aus);
    for (size_t i = 0; i < blatt.zeilen.size() && i < VORSCHAU_ZEILEN; ++i) {
        std::string zellen;
        for (size_t k = 0; k < blatt.zeilen[i].size(); ++k)
            zellen += (k ? " | " : "") + kuerzen(blatt.zeilen[i][k], 20);
        std::string zeile = fmt::format("Zeile {}: | {} |\n", i + 1, zellen);
        const size_t n = zeichen(zeile);
        if (laenge + n > budget) {
            aus += "…\n";
            break;
        }
        aus += zeile;
        laenge += n;
    }
    return aus;
}

std::string mappe_uebersicht(const std::vector<const TabellenBlatt*>& blaetter) {
    const size_t teiler = std::max<size_t>(blaetter.size(), 1);
    const size_t budget = teiler > MAPPE_BUDGET ? 0 : MAPPE_BUDGET / teiler;
    std::string namen;
    for (const auto* b : blaetter)
        namen += (namen.empty() ? "" : ", ") + b->name;
    std::string aus =
        fmt::format("Excel-Datei mit {} Blatt/Blättern. Mehr laden mit blatt=<Name>, zeilen=von-bis "
                    "(z. B. zeilen=1-200). Blätter: {}\n",
                    blaetter.size(), namen);
    for (size_t i = 0; i < blaetter.size(); ++i)
        aus += (i ? "\n" : "") + blatt_uebersicht(*blaetter[i], budget);
    return aus;
}

Ergebnis<std::string> pdf_fenster(const std::string& inhalt, const VonBis& bereich) {
    auto r = pdf_seiten_lesen(inhalt);
    if (auto* f = fehler_von(r))
        return *f;
    const auto& seiten = std::get<std::vector<std::string>>(r);
    if (seiten.size() < bereich.von)
        return Fehler{fmt::format("Das PDF hat nur {} Seiten.", seiten.size())};
    std::string aus;
    for (uint64_t i = bereich.von; i <= std::min<uint64_t>(bereich.bis, seiten.size()); ++i)
        aus += fmt::format("{}--- Seite {} ---\n{}", i == bereich.von ? "" : "\n", i,
                           lib::trimmen_unicode(seiten[i - 1]));
    return aus;
}

Ergebnis<std::string> pdf_uebersicht(const std::string& inhalt) {
    auto r = pdf_seiten_lesen(inhalt);
    if (auto* f = fehler_von(r))
        return *f;
    const auto& seiten = std::get<std::vector<std::string>>(r);
    std::vector<std::string> eintraege;
    for (size_t s = 0; s < seiten.size() && eintraege.size() < 30; ++s) {
        size_t von_seite = 0;
        for (std::string_view z : textzeilen(seiten[s])) {
            if (von_seite == 5 || eintraege.size() == 30)
                break;
            const std::string t = lib::trimmen_unicode(z);
            const size_t n = zeichen(t);
            if (n < 3 || n > 80 || t.ends_with('.'))
                continue;
            eintraege.push_back(fmt::format("S. {}: {}", s + 1, t));
            ++von_seite;
        }
    }
    std::string liste;
    for (const auto& e : eintraege)
        liste += (liste.empty() ? "" : "\n") + e;
    const std::string erste =
        seiten.empty() ? std::string() : lib::zeichen_anfang(lib::trimmen_unicode(seiten.front()), 1500);
    return fmt::format("PDF · {} Seiten. Mehr laden mit seiten=von-bis (z. B. seiten=1-3).\nÜberschriften "
                       "(Auswahl):\n{}\n--- Erste Seite ---\n{}",
                       seiten.size(), liste, erste);
}

std::string text_uebersicht(const std::string& text, size_t n) {
    return fmt::format("Text · {} Zeichen, {} Zeilen. Mehr laden mit ab_zeichen=<Zahl> (z. B. "
                       "ab_zeichen=2001).\n--- Anfang ---\n{}",
                       n, textzeilen(text).size(), lib::zeichen_anfang(text, 2000));
}

std::string text_fenster(const std::string& text, size_t n, uint64_t ab) {
    // The byte where character number `ab` begins.
    size_t pos = text.size();
    for (size_t i = 0, k = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && ++k == ab) {
            pos = i;
            break;
        }
    const std::string fenster = lib::zeichen_anfang(std::string_view(text).substr(pos), FENSTER_MAX);
    const size_t m = zeichen(fenster);
    const uint64_t ende = ab - 1 + m;
    const std::string mehr = ende < n ? fmt::format("\nMehr laden mit ab_zeichen={}.", ab + m) : "";
    return fmt::format("Zeichen {}–{} von {}.\n{}{}", ab, ende, n, fenster, mehr);
}

} // namespace

Ergebnis<VonBis> von_bis_lesen(std::string_view text) {
    const size_t strich = text.find('-');
    const std::string_view a = strich == std::string_view::npos ? text : text.substr(0, strich);
    const std::string_view b = strich == std::string_view::npos ? text : text.substr(strich + 1);
    const auto von = lib::dezimal_lesen(lib::trimmen_unicode(a));
    const auto bis = lib::dezimal_lesen(lib::trimmen_unicode(b));
    if (!von || !bis || *von < 1 || *bis < *von)
        return Fehler{fmt::format("Bereich „{}“ ungültig – z. B. 100-120.", text)};
    return VonBis{*von, *bis};
}

std::string grenze_anwenden(std::string text) {
    if (zeichen(text) <= ANTWORT_MAX)
        return text;
    std::string aus = lib::zeichen_anfang(text, ANTWORT_MAX - zeichen(GEKUERZT));
    aus += GEKUERZT;
    return aus;
}

Ergebnis<std::string> lesen_werkzeug(const std::filesystem::path& pfad, const std::string& inhalt,
                                     const json& argumente) {
    const auto zeilen_text = textwert(argumente, "zeilen");
    std::optional<VonBis> zeilen, seiten;
    if (zeilen_text) {
        auto r = von_bis_lesen(*zeilen_text);
        if (auto* f = fehler_von(r))
            return *f;
        zeilen = std::get<VonBis>(r);
    }
    if (const auto s = textwert(argumente, "seiten")) {
        auto r = von_bis_lesen(*s);
        if (auto* f = fehler_von(r))
            return *f;
        seiten = std::get<VonBis>(r);
    }
    const auto ab = ab_zeichen_lesen(argumente);
    const auto blatt = textwert(argumente, "blatt");
    const std::string name = pfad.filename().string();
    // Measured whole: a table is not cut here, so a large sheet is answered by its overview.
    auto ganz = datei_als_text(name, inhalt, SIZE_MAX);
    if (ganz.fehler)
        return Fehler{*ganz.fehler};
    const size_t n = zeichen(ganz.text);
    const std::string endung = datei_endung(name);

    std::optional<std::vector<TabellenBlatt>> blaetter;
    if (endung == "xlsx" || endung == "xlsm" || endung == "xls" || endung == "ods") {
        auto r = xlsx::lesen(inhalt);
        if (auto* f = fehler_von(r))
            return *f;
        blaetter = blaetter_aus_json(std::get<json>(r));
    } else if (endung == "csv") {
        blaetter.emplace();
        blaetter->push_back({"Tabelle", csv_lesen(utf8_text(code_punkte(inhalt))), 0});
    }

    std::string antwort;
    if (blaetter) {
        if (zeilen) {
            auto r = blatt_waehlen(*blaetter, blatt);
            if (auto* f = fehler_von(r))
                return *f;
            const TabellenBlatt& b = *std::get<const TabellenBlatt*>(r);
            std::string fenster;
            if (zeilen->von <= b.zeilen.size())
                fenster =
                    blattzeilen_text(b.zeilen, zeilen->von - 1,
                                     std::min<uint64_t>(zeilen->bis, b.zeilen.size()) - zeilen->von + 1);
            antwort = fmt::format("## Blatt {} · Zeilen {}-{} von {}\n{}", b.name, zeilen->von, zeilen->bis,
                                  b.zeilen.size(), fenster);
        } else if (n <= ANTWORT_MAX) {
            antwort = std::move(ganz.text);
        } else if (blatt) {
            auto r = blatt_waehlen(*blaetter, blatt);
            if (auto* f = fehler_von(r))
                return *f;
            antwort = mappe_uebersicht({std::get<const TabellenBlatt*>(r)});
        } else {
            std::vector<const TabellenBlatt*> alle;
            for (const auto& b : *blaetter)
                alle.push_back(&b);
            antwort = mappe_uebersicht(alle);
        }
    } else if (endung == "pdf") {
        Ergebnis<std::string> r = std::string();
        if (seiten)
            r = pdf_fenster(inhalt, *seiten);
        else if (n <= ANTWORT_MAX)
            r = std::move(ganz.text);
        else
            r = pdf_uebersicht(inhalt);
        if (auto* f = fehler_von(r))
            return *f;
        antwort = std::move(std::get<std::string>(r));
    } else if (ab) {
        antwort = text_fenster(ganz.text, n, *ab);
    } else if (n <= ANTWORT_MAX) {
        antwort = std::move(ganz.text);
    } else {
        antwort = text_uebersicht(ganz.text, n);
    }
    return grenze_anwenden(std::move(antwort));
}

} // namespace buero
