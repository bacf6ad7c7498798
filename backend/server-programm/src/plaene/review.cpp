// Code review runs: the row of a review, its run over the diff's files (a finding pass and a filter
// pass per file), the findings kept and the automatic review of a new commit.
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "plaene/plaene.hpp"

namespace review {

using nlohmann::json;

namespace {

constexpr size_t DIFF_GRENZE = 200000;
constexpr uint32_t AUSGABE_GRENZE = 4096;
constexpr int64_t VERTRAUEN_MIN = 40;

constexpr std::string_view ERSTER_DURCHGANG =
    "Du bist der CODE-REVIEW-Agent (erster Durchgang). Du bekommst den Diff EINER Datei (zwischen "
    "<<<DIFF und DIFF>>>). Neue Zeilen beginnen mit „+[n]“ (n = Zeile in der neuen Datei). Suche in "
    "den NEUEN Zeilen echte Probleme: Fehler, falsche Logik/Bedingungen, Sicherheit (Einschleusung, "
    "Geheimnisse im Code, unsichere Pfade). Keine Stil-Hinweise. Antworte NUR mit einer JSON-Liste, "
    "ohne Text davor oder danach: [{\"zeile\": n, \"stufe\": \"hoch|mittel|niedrig\", \"vertrauen\": "
    "0-100, \"art\": \"fehler|logik|sicherheit\", \"text\": \"kurz, was falsch ist\", \"vorschlag\": "
    "\"wie beheben\"}]. Nichts gefunden: []";
constexpr std::string_view ZWEITER_DURCHGANG =
    "Du bist der REVIEW-FILTER (zweiter Durchgang). Du bekommst den Diff einer Datei (zwischen <<<DIFF "
    "und DIFF>>>) und nummerierte Meldungen (zwischen <<<MELDUNGEN und MELDUNGEN>>>). Prüfe jede "
    "Meldung gegen den Diff: Ist sie wirklich ein Problem in diesem Code? Vermutungen, Stil und Dinge, "
    "die der Diff nicht zeigt, fallen weg. Antworte NUR mit einer JSON-Liste der Nummern, die bleiben, "
    "z. B. [0,2]. Keine bleibt: []";

constexpr std::string_view ANBIETER[] = {"claude",     "openai", "xai",        "gemini",
                                         "openrouter", "engine", "duvavazudi", "lokal"};

struct Laufdaten {
    std::string id, konto_id, modell, diff;
    modelle::ModellZugang zugang;
};

// The start number of the new file in a hunk header "@@ -a,b +c,d @@".
int64_t hunk_start(std::string_view zeile) {
    size_t plus = zeile.find(" +");
    if (plus == std::string_view::npos)
        return 1;
    int64_t n = 0;
    for (size_t i = plus + 2; i < zeile.size() && zeile[i] >= '0' && zeile[i] <= '9'; ++i)
        n = n * 10 + (zeile[i] - '0');
    return n;
}

std::variant<std::string, std::string> modell_fragen(const Laufdaten& lauf, std::string_view system,
                                                     std::string text) {
    modelle::ModellAnfrage anfrage;
    anfrage.modell = lauf.modell;
    anfrage.system = std::string(system);
    anfrage.nachrichten.emplace_back(modelle::Nutzer{std::move(text)});
    anfrage.max_tokens = AUSGABE_GRENZE;
    auto e = modelle::befehl::modell_text(lauf.zugang, anfrage);
    if (e.fehler)
        return std::variant<std::string, std::string>(std::in_place_index<1>, e.fehler->meldung);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(e.text));
}

// The accepted findings of all files, or the error text of the model call that ended the run.
std::variant<json, std::string> durchgehen(const Laufdaten& lauf) {
    json angenommen = json::array();
    for (const DiffDatei& datei : diff_aufteilen(lauf.diff)) {
        const std::string diff_teil = fmt::format("Datei: {}\n<<<DIFF\n{}DIFF>>>", datei.name, datei.text);
        auto erste = modell_fragen(lauf, ERSTER_DURCHGANG, diff_teil);
        if (erste.index() == 1)
            return std::get<1>(erste);
        std::vector<json> kandidaten;
        if (auto liste = json_liste_finden(std::get<0>(erste)))
            for (auto& k : *liste)
                if (k.is_object())
                    kandidaten.push_back(std::move(k));
        if (kandidaten.empty())
            continue;

        const json nummeriert = kandidaten_nummerieren(kandidaten);
        auto zweite =
            modell_fragen(lauf, ZWEITER_DURCHGANG,
                          fmt::format("{}\n\n<<<MELDUNGEN\n{}\nMELDUNGEN>>>", diff_teil, nummeriert.dump(2)));
        if (zweite.index() == 1)
            return std::get<1>(zweite);
        std::vector<bool> bleibt(kandidaten.size(), false);
        if (auto liste = json_liste_finden(std::get<0>(zweite)))
            for (const auto& n : *liste)
                if (n.is_number_unsigned() && n.get<uint64_t>() < kandidaten.size())
                    bleibt[n.get<uint64_t>()] = true;
        for (size_t i = 0; i < kandidaten.size(); ++i) {
            if (!bleibt[i])
                continue;
            auto meldung = meldung_bauen(datei.name, kandidaten[i], angenommen.size() + 1);
            if (meldung && (*meldung)["vertrauen"].get<int64_t>() >= VERTRAUEN_MIN)
                angenommen.push_back(std::move(*meldung));
        }
    }
    return angenommen;
}

std::mutex pflege_sperre;
ZugangPflege pflege_wert;

ZugangPflege pflege_lesen() {
    std::lock_guard l(pflege_sperre);
    return pflege_wert;
}

void review_laufen(ereignisse::ServerZustand zustand, Laufdaten lauf) {
    const ZugangPflege pflege = pflege_lesen();
    const std::optional<std::string> start = lauf.zugang.schluessel;
    std::optional<std::string> abgelehnt;
    if (pflege.erneuern)
        abgelehnt = pflege.erneuern(zustand, lauf.zugang);
    auto ergebnis =
        abgelehnt ? std::variant<json, std::string>(std::in_place_index<1>, *abgelehnt) : durchgehen(lauf);
    // Also after a failure: a command-line program may have renewed the tokens before it failed.
    if (pflege.abgleichen && lauf.zugang.abo_id && lauf.zugang.konfig_ordner)
        pflege.abgleichen(zustand, lauf.zugang, start);
    try {
        auto db = zustand.db();
        if (auto* meldungen = std::get_if<json>(&ergebnis)) {
            for (auto& m : *meldungen)
                m["ignoriert"] = ignoriert_pruefen(db.verbindung(), lauf.konto_id, ignorier_schluessel(m));
            auto& s = db.sql("UPDATE reviews SET zustand='fertig', meldungen=?1, ende_at=?2 WHERE id=?3");
            s.bind(1, meldungen->dump());
            s.bind(2, lib::jetzt_text());
            s.bind(3, lauf.id);
            s.exec();
        } else {
            auto& s = db.sql("UPDATE reviews SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3");
            s.bind(1, std::get<std::string>(ergebnis));
            s.bind(2, lib::jetzt_text());
            s.bind(3, lauf.id);
            s.exec();
        }
    } catch (const std::exception&) {
        // The row stays "laeuft"; the browsers still hear that the run ended.
    }
    ereignisse::senden(zustand, lauf.konto_id, json{{"art", "review"}, {"id", lauf.id}});
}

} // namespace

std::vector<DiffDatei> diff_aufteilen(std::string_view diff) {
    std::vector<DiffDatei> dateien;
    DiffDatei aktuell;
    bool offen = false, im_hunk = false, hinzu = false;
    int64_t n = 0;
    auto abschliessen = [&] {
        if (offen && hinzu && !aktuell.name.empty())
            dateien.push_back(std::move(aktuell));
        aktuell = {};
        offen = im_hunk = hinzu = false;
    };
    size_t pos = 0;
    while (pos < diff.size()) {
        size_t ende = diff.find('\n', pos);
        std::string_view zeile = diff.substr(pos, ende == std::string_view::npos ? ende : ende - pos);
        pos = ende == std::string_view::npos ? diff.size() : ende + 1;
        // A diff pasted from a Windows console ends its lines with CR LF.
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        if (zeile.starts_with("diff --git ")) {
            abschliessen();
            offen = true;
            size_t b = zeile.rfind(" b/");
            if (b != std::string_view::npos)
                aktuell.name = std::string(zeile.substr(b + 3));
            continue;
        }
        if (!offen)
            continue;
        if (zeile.starts_with("@@")) {
            im_hunk = true;
            n = hunk_start(zeile);
            aktuell.text.append(zeile).push_back('\n');
            continue;
        }
        if (!im_hunk) {
            // The header names the new path exactly, also when it holds " b/".
            if (zeile.starts_with("+++ b/"))
                aktuell.name = std::string(zeile.substr(6));
            continue;
        }
        if (zeile.starts_with('+')) {
            hinzu = true;
            aktuell.text += fmt::format("+[{}] {}\n", n++, zeile.substr(1));
        } else if (zeile.starts_with(' ')) {
            aktuell.text += fmt::format(" [{}] {}\n", n++, zeile.substr(1));
        } else {
            aktuell.text.append(zeile).push_back('\n');
        }
    }
    abschliessen();
    return dateien;
}

std::optional<json> json_liste_finden(std::string_view antwort) {
    size_t auf = antwort.find('[');
    size_t zu = antwort.rfind(']');
    if (auf == std::string_view::npos || zu == std::string_view::npos || zu < auf)
        return std::nullopt;
    json wert = json::parse(antwort.substr(auf, zu - auf + 1), nullptr, false);
    if (!wert.is_array())
        return std::nullopt;
    return wert;
}

std::optional<json> meldung_bauen(const std::string& datei, const json& k, uint64_t nummer) {
    auto text_it = k.find("text");
    if (text_it == k.end() || !text_it->is_string())
        return std::nullopt;
    std::string text = lib::trimmen_unicode(text_it->get<std::string>());
    if (text.empty())
        return std::nullopt;

    int64_t zeile = 0;
    if (auto it = k.find("zeile"); it != k.end() && it->is_number_integer() &&
                                   (it->is_number_unsigned() ? it->get<uint64_t>() <= INT64_MAX : true))
        zeile = it->get<int64_t>();
    std::string stufe = "mittel";
    if (auto it = k.find("stufe"); it != k.end() && it->is_string()) {
        std::string s = lib::klein_unicode(it->get<std::string>());
        if (s == "hoch" || s == "mittel" || s == "niedrig")
            stufe = s;
    }
    double v = 50;
    if (auto it = k.find("vertrauen"); it != k.end() && it->is_number())
        v = it->get<double>();
    if (v > 0 && v <= 1)
        v *= 100;
    const int64_t vertrauen = static_cast<int64_t>(std::clamp(std::round(v), 0.0, 100.0));
    std::string art = "fehler";
    if (auto it = k.find("art"); it != k.end() && it->is_string())
        art = it->get<std::string>();
    std::string vorschlag;
    if (auto it = k.find("vorschlag"); it != k.end() && it->is_string())
        vorschlag = lib::trimmen_unicode(it->get<std::string>());
    return json{{"id", fmt::format("m{}", nummer)},
                {"datei", datei},
                {"zeile", zeile},
                {"stufe", stufe},
                {"vertrauen", vertrauen},
                {"art", art},
                {"text", text},
                {"vorschlag", vorschlag},
                {"ignoriert", false}};
}

std::string ignorier_schluessel(const json& meldung) {
    auto feld = [&](const char* name) {
        auto it = meldung.find(name);
        return it != meldung.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string text = lib::einzeilig_anfang(lib::klein_unicode(feld("text")), SIZE_MAX);
    return lib::sha256_hex(feld("datei") + "|" + text);
}

void zugang_pflege_setzen(ZugangPflege pflege) {
    std::lock_guard l(pflege_sperre);
    pflege_wert = std::move(pflege);
}

json kandidaten_nummerieren(const std::vector<json>& kandidaten) {
    json liste = json::array();
    for (size_t i = 0; i < kandidaten.size(); ++i) {
        auto wert = [&](const char* schluessel) {
            if (!kandidaten[i].is_object())
                return json();
            auto it = kandidaten[i].find(schluessel);
            return it == kandidaten[i].end() ? json() : *it;
        };
        liste.push_back(
            {{"nr", i}, {"zeile", wert("zeile")}, {"stufe", wert("stufe")}, {"text", wert("text")}});
    }
    return liste;
}

bool ignoriert_pruefen(SQLite::Database& verbindung, const std::string& konto_id,
                       const std::string& schluessel) {
    try {
        SQLite::Statement s(verbindung, "SELECT 1 FROM review_ignoriert WHERE konto_id=?1 AND schluessel=?2");
        s.bind(1, konto_id);
        s.bind(2, schluessel);
        return s.executeStep();
    } catch (const SQLite::Exception&) {
        return false;
    }
}

std::string review_starten(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                           const std::string& konto_id, const std::optional<std::string>& projekt_id,
                           const std::string& quelle, const std::optional<std::string>& bezug,
                           const std::string& anbieter, const std::string& modell, std::string_view diff) {
    if (lib::trimmen_unicode(diff).empty())
        throw lib::Fehler(400, "diff_leer", "Keine Änderungen zum Prüfen.");
    Laufdaten lauf;
    lauf.modell = lib::trimmen_unicode(modell);
    if (std::find(std::begin(ANBIETER), std::end(ANBIETER), anbieter) == std::end(ANBIETER) ||
        lauf.modell.empty())
        throw lib::Fehler(400, "modell_ungueltig", "Bitte Anbieter und Modell für das Review wählen.");
    lauf.id = lib::zufall_kennung(8);
    lauf.konto_id = konto_id;
    // Secrets in the changes go neither into the row nor to the model.
    lauf.diff = geheim::geheimnisse_schwaerzen(lib::zeichen_anfang(diff, DIFF_GRENZE));
    {
        auto db = zustand.db();
        lauf.zugang = waehlen(db, konto_id, anbieter);
        try {
            auto& s = db.sql("INSERT INTO reviews(id, konto_id, projekt_id, quelle, bezug, anbieter, modell, "
                             "zustand, diff, start_at) VALUES (?1,?2,?3,?4,?5,?6,?7,'laeuft',?8,?9)");
            s.bind(1, lauf.id);
            s.bind(2, konto_id);
            projekt_id ? s.bind(3, *projekt_id) : s.bind(3);
            s.bind(4, quelle);
            bezug ? s.bind(5, *bezug) : s.bind(5);
            s.bind(6, anbieter);
            s.bind(7, lauf.modell);
            s.bind(8, lauf.diff);
            s.bind(9, lib::jetzt_text());
            s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::Fehler(500, "intern", e.what());
        }
    }
    std::string id = lauf.id;
    // Nothing waits for the run; it owns its data and ends in its row and an event.
    std::thread(review_laufen, zustand, std::move(lauf)).detach();
    return id;
}

void review_nach_commit(const ereignisse::ServerZustand& zustand, const ZugangWaehlen& waehlen,
                        const std::string& konto_id, const std::string& projekt_id,
                        const std::filesystem::path& projekt_ordner, const std::string& commit) {
    std::string anbieter, modell;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT review_anbieter, review_modell FROM projekte WHERE id=?1 AND review_auto=1");
        s.bind(1, projekt_id);
        const bool da = s.executeStep() && !s.getColumn(0).isNull() && !s.getColumn(1).isNull();
        if (da) {
            anbieter = s.getColumn(0).getString();
            modell = s.getColumn(1).getString();
        }
        s.reset();
        if (!da)
            return;
    } catch (const std::exception&) {
        return;
    }
    auto diff = commit_diff(projekt_ordner, commit);
    if (!diff.ok) {
        std::fputs(fmt::format("review (commit): {}\n", diff.text).c_str(), stderr);
        return;
    }
    if (lib::trimmen_unicode(diff.text).empty())
        return;
    const std::string bezug = lib::zeichen_anfang(commit, 10);
    try {
        review_starten(zustand, waehlen, konto_id, projekt_id, "commit", bezug, anbieter, modell, diff.text);
    } catch (const lib::Fehler& f) {
        std::fputs(fmt::format("review (commit {}): {}\n", bezug, f.meldung).c_str(), stderr);
    } catch (const std::exception& e) {
        std::fputs(fmt::format("review (commit {}): {}\n", bezug, e.what()).c_str(), stderr);
    }
}

} // namespace review
