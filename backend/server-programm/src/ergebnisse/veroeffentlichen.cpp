// The publish step: resolve and check the source, find the known result of the same source or a
// free name, read the file and write a page or a file version; and the tool around it.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"

namespace ergebnisse {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> text_arg(const nlohmann::json& args, const char* schluessel) {
    if (!args.is_object())
        return std::nullopt;
    auto it = args.find(schluessel);
    if (it == args.end() || !it->is_string())
        return std::nullopt;
    std::string t = lib::trimmen_unicode(it->get<std::string>());
    if (t.empty())
        return std::nullopt;
    return t;
}

bool ascii_endet(std::string_view text, std::string_view ende) {
    if (text.size() < ende.size())
        return false;
    for (size_t i = 0; i < ende.size(); ++i) {
        char c = text[text.size() - ende.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != ende[i])
            return false;
    }
    return true;
}

constexpr size_t BEGLEITDATEIEN_MAX = 200;
constexpr int ORDNER_TIEFE_MAX = 3; // folders of this depth still have their sub-folders walked

// A page on the node or the PC as a local folder: the page as index.html and its picture folders, walked one
// listing at a time, within 200 files and 25 MB together. The folder, or the system's error text.
std::variant<fs::path, std::string> seite_kopieren(const ErgebnisQuelle& q, const std::string& inhalt) {
    std::error_code f;
    const fs::path ordner = fs::temp_directory_path(f) / ("zelta-ergebnis-" + lib::zufall_kennung(6));
    if (f)
        return f.message();
    fs::create_directories(ordner, f);
    if (f)
        return f.message();
    {
        std::ofstream aus(ordner / "index.html", std::ios::binary);
        if (!aus || !aus.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()))) {
            const std::string fehler = std::error_code(errno, std::generic_category()).message();
            fs::remove_all(ordner, f);
            return fehler;
        }
    }
    const char trenner = q.ortsart == ErgebnisQuelle::pc ? '\\' : '/';
    const auto schnitt = q.fern_pfad.rfind(trenner);
    std::string seitenordner = schnitt == std::string::npos ? "" : q.fern_pfad.substr(0, schnitt);
    // A page in the root of a drive: "C:" alone would name the drive's current folder.
    if (q.ortsart == ErgebnisQuelle::pc && seitenordner.ends_with(':'))
        seitenordner += '\\';
    auto liste = ordner_lesen(q, seitenordner);
    if (liste.index() == 1)
        return ordner;
    struct Stueck {
        std::string fern;
        fs::path lokal;
        int tiefe;
    };
    std::vector<Stueck> offen;
    for (const auto& e : std::get<0>(liste))
        if (e.ends_with('/') && bilder_ordner(std::string_view(e).substr(0, e.size() - 1)) &&
            dateiname_gueltig(std::string_view(e).substr(0, e.size() - 1)))
            offen.push_back({pfad_anhaengen(seitenordner, trenner, e.substr(0, e.size() - 1)),
                             ordner / e.substr(0, e.size() - 1), 1});
    size_t dateien = 0;
    uint64_t bytes = 0;
    while (!offen.empty()) {
        const Stueck s = std::move(offen.back());
        offen.pop_back();
        auto eintraege = ordner_lesen(q, s.fern);
        if (eintraege.index() == 1)
            continue;
        for (const auto& e : std::get<0>(eintraege)) {
            if (e.ends_with('/')) {
                const std::string name = e.substr(0, e.size() - 1);
                if (s.tiefe <= ORDNER_TIEFE_MAX && dateiname_gueltig(name))
                    offen.push_back({pfad_anhaengen(s.fern, trenner, name), s.lokal / name, s.tiefe + 1});
                continue;
            }
            if (!dateiname_gueltig(e))
                continue;
            if (dateien >= BEGLEITDATEIEN_MAX)
                return ordner;
            const std::string fern = pfad_anhaengen(s.fern, trenner, e);
            // Keys and secrets on the PC stay there, also beside a page.
            if (q.ortsart == ErgebnisQuelle::pc && werkzeuge::node::ist_app_datenpfad(fern))
                continue;
            auto daten = datei_lesen(q, fern);
            if (daten.index() == 1)
                continue;
            const std::string& d = std::get<0>(daten);
            if (bytes + d.size() > GROESSE_GRENZE)
                return ordner;
            fs::create_directories(s.lokal, f);
            if (f)
                continue;
            std::ofstream aus(s.lokal / e, std::ios::binary);
            if (!aus || !aus.write(d.data(), static_cast<std::streamsize>(d.size())))
                continue;
            ++dateien;
            bytes += d.size();
        }
    }
    return ordner;
}

} // namespace

std::optional<std::string> speichern_pruefen(const Laufbezug& bezug, const std::string& konto) {
    if (!bezug.speichern_erlaubt || bezug.speichern_erlaubt(konto))
        return std::nullopt;
    return std::string("Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App.");
}

Ergebnis artefakt_veroeffentlichen(const Laufbezug& bezug, std::string_view pfad,
                                   const ErgebnisWunsch& wunsch) {
    auto aufgeloest = quelle_aufloesen(bezug, freigegebene_ordner(bezug.umgebung), pfad);
    if (auto* fehler = std::get_if<std::string>(&aufgeloest))
        return std::move(*fehler);
    const ErgebnisQuelle& q = std::get<ErgebnisQuelle>(aufgeloest);
    if (!bezug.konto || bezug.konto->empty())
        return std::string("Ergebnisse gibt es nur in einem Lauf mit Konto.");
    const std::string& konto = *bezug.konto;
    auto& datenbank = *bezug.zustand.datenbank;

    std::optional<BekanntesErgebnis> bekannt;
    if (q.quelle && !wunsch.name_gegeben)
        if (auto b = ergebnis_zur_quelle(datenbank, konto, *q.quelle);
            b && (wunsch.nur_bekannte || b->art == wunsch.art))
            bekannt = std::move(b);
    if (!bekannt && wunsch.nur_bekannte)
        return NichtsVeroeffentlicht{};
    if (!dateiname_gueltig(q.dateiname))
        return fmt::format("Datei „{}“: kein gültiger Dateiname", pfad);
    if (auto nein = speichern_pruefen(bezug, konto))
        return std::move(*nein);
    auto herkunft = herkunft_ermitteln(bezug, wunsch.herkunft, q.quelle);
    if (!herkunft)
        return std::string("Ergebnisse gibt es nur in einem Lauf mit Konto.");

    std::string name, art;
    if (bekannt) {
        name = bekannt->name;
        art = bekannt->art;
        // A new version never moves the result to another project.
        if (bekannt->projekt && bekannt->projekt != herkunft->projekt)
            herkunft->projekt.reset();
    } else {
        auto frei = freien_namen_finden(datenbank, wunsch.name, wunsch.art, *herkunft, wunsch.name_gegeben);
        if (frei.index() == 1)
            return std::move(std::get<1>(frei));
        name = std::move(std::get<0>(frei));
        art = wunsch.art;
    }

    const std::string& notiz = bekannt ? wunsch.notiz_wieder : wunsch.notiz;
    std::variant<int64_t, std::string> geschrieben;
    if (q.ortsart != ErgebnisQuelle::lokal) {
        auto gelesen = datei_lesen(q, q.fern_pfad);
        // The node words its own failures; the app's answers name no file, so the path is added.
        if (gelesen.index() == 1)
            return q.ortsart == ErgebnisQuelle::pc
                       ? fmt::format("Kann {} nicht lesen: {}", pfad, std::get<1>(gelesen))
                       : std::move(std::get<1>(gelesen));
        const std::string& inhalt = std::get<0>(gelesen);
        if (inhalt.size() > GROESSE_GRENZE)
            return fmt::format("{} ist größer als {} MB", pfad, 25);
        if (art == "seite") {
            auto kopie = seite_kopieren(q, inhalt);
            if (auto* fehler = std::get_if<std::string>(&kopie))
                return std::move(*fehler);
            const fs::path& ordner = std::get<fs::path>(kopie);
            geschrieben = fassung_veroeffentlichen(bezug.zustand, name, ordner / "index.html", wunsch.titel,
                                                   std::nullopt, std::nullopt, *herkunft, notiz);
            std::error_code egal;
            fs::remove_all(ordner, egal);
        } else {
            geschrieben = datei_fassung_veroeffentlichen(bezug.zustand, name, inhalt, q.dateiname,
                                                         wunsch.titel, *herkunft, notiz);
        }
    } else {
        std::error_code f;
        const auto status = fs::symlink_status(q.pfad, f);
        if (f)
            return fmt::format("Kann {} nicht lesen: {}", pfad, f.message());
        if (!fs::is_regular_file(status))
            return fmt::format("{} ist keine Datei", pfad);
        const auto groesse = fs::file_size(q.pfad, f);
        if (f)
            return fmt::format("Kann {} nicht lesen: {}", pfad, f.message());
        if (groesse > GROESSE_GRENZE)
            return fmt::format("{} ist größer als {} MB", pfad, 25);
        if (art == "seite") {
            // The file itself is the source: the version copies it as index.html with its picture folders.
            geschrieben = fassung_veroeffentlichen(bezug.zustand, name, q.pfad, wunsch.titel, std::nullopt,
                                                   std::nullopt, *herkunft, notiz);
        } else {
            const auto inhalt = lib::datei_lesen(q.pfad);
            if (!inhalt)
                return fmt::format("Kann {} nicht lesen: {}", pfad, "Lesefehler");
            if (inhalt->size() > GROESSE_GRENZE)
                return fmt::format("{} ist größer als {} MB", pfad, 25);
            geschrieben = datei_fassung_veroeffentlichen(bezug.zustand, name, *inhalt, q.dateiname,
                                                         wunsch.titel, *herkunft, notiz);
        }
    }
    if (auto* fehler = std::get_if<std::string>(&geschrieben))
        return std::move(*fehler);
    ereignisse::senden(bezug.zustand, konto, {{"art", "artefakte"}, {"name", name}});
    return Veroeffentlicht{name, std::get<int64_t>(geschrieben)};
}

std::pair<std::string, bool> werkzeug_veroeffentlichen(const Laufbezug& bezug, const nlohmann::json& args) {
    const auto pfad = text_arg(args, "pfad");
    if (!pfad)
        return {"Feld „pfad“ fehlt.", true};
    if (!herkunft_ermitteln(bezug, "werkzeug", std::nullopt))
        return {"Veröffentlichen geht nur in einem Lauf mit Konto.", true};
    const auto titel = text_arg(args, "titel");
    const auto name = text_arg(args, "name");
    const std::string dateiname = dateiname_holen(*pfad);
    const bool seite = ascii_endet(dateiname, ".html") || ascii_endet(dateiname, ".htm");
    ErgebnisWunsch w;
    if (name)
        w.name = *name;
    else if (titel)
        w.name = *titel;
    else if (seite) {
        const auto punkt = dateiname.rfind('.');
        w.name = punkt == std::string::npos ? dateiname : dateiname.substr(0, punkt);
    } else {
        w.name = dateiname;
        std::replace(w.name.begin(), w.name.end(), '.', '-');
    }
    w.art = seite ? "seite" : "datei";
    w.herkunft = "werkzeug";
    w.notiz = w.notiz_wieder = "Werkzeug artefakt_veroeffentlichen";
    w.titel = titel;
    w.name_gegeben = name.has_value();
    auto e = artefakt_veroeffentlichen(bezug, *pfad, w);
    if (auto* fehler = std::get_if<std::string>(&e))
        return {std::move(*fehler), true};
    if (std::holds_alternative<NichtsVeroeffentlicht>(e))
        return {"Nichts veröffentlicht.", true};
    const auto& v = std::get<Veroeffentlicht>(e);
    if (auto projekt = artefakt_projekt_name(*bezug.zustand.datenbank, v.name))
        return {
            fmt::format(
                "Veröffentlicht: /{}/ (Fassung {}). Steht in „Mein Plan“ beim Projekt {} unter Ergebnisse.",
                v.name, v.fassung, *projekt),
            false};
    return {fmt::format("Veröffentlicht: /{}/ (Fassung {}). Steht in „Mein Plan“ unter „Ohne Projekt“.",
                        v.name, v.fassung),
            false};
}

std::optional<std::string> bildpfad_aus_meldung(std::string_view text) {
    constexpr std::string_view ANFANG = "Bild gespeichert: ";
    if (text.size() < ANFANG.size() || !text.starts_with(ANFANG))
        return std::nullopt;
    std::string_view rest = text.substr(ANFANG.size());
    if (auto klammer = rest.find(" ("); klammer != std::string_view::npos)
        rest = rest.substr(0, klammer);
    std::string pfad = lib::trimmen_unicode(rest);
    if (pfad.empty())
        return std::nullopt;
    return pfad;
}

} // namespace ergebnisse
