// A research run: the row and its progress, the sub-question tasks, the report stage, the
// pipeline, the run with its stop, and the publishing of the report as an artefact page.
#include <fstream>
#include <thread>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"
#include "recherche/intern.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace recherche {

// ---------------------------------------------------------------- registry of running runs

namespace {

struct Register {
    std::mutex sperre;
    std::unordered_map<std::string, std::shared_ptr<Stoppsignal>> laeufe;
};
Register& laufend() {
    static Register r;
    return r;
}

} // namespace

void laufend_eintragen(const std::string& id, std::shared_ptr<Stoppsignal> signal) {
    auto& r = laufend();
    std::lock_guard l(r.sperre);
    r.laeufe[id] = std::move(signal);
}

bool laufend_stoppen(const std::string& id) {
    auto& r = laufend();
    std::lock_guard l(r.sperre);
    auto it = r.laeufe.find(id);
    if (it == r.laeufe.end())
        return false;
    it->second->geben();
    return true;
}

void laufend_entfernen(const std::string& id, bool stoppen) {
    auto& r = laufend();
    std::lock_guard l(r.sperre);
    auto it = r.laeufe.find(id);
    if (it == r.laeufe.end())
        return;
    if (stoppen)
        it->second->geben();
    r.laeufe.erase(it);
}

// ---------------------------------------------------------------- the row

namespace {

json json_spalte(const SQLite::Column& c) {
    json w = json::parse(c.getString(), nullptr, false);
    return w.is_discarded() ? json::array() : w;
}

json text_oder_null(const SQLite::Column& c) {
    return c.isNull() ? json(nullptr) : json(c.getString());
}

std::string text_spalte(const SQLite::Column& c) {
    if (c.isNull())
        throw SQLite::Exception("NULL in einer Textspalte");
    return c.getString();
}

} // namespace

json recherche_laden(SQLite::Database& verbindung, const std::string& id, const std::string& konto_id) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, frage, dauer, anbieter, modell, zustand, schritt, teilfragen, "
                            "quellen, bericht, artefakt, meldung, tokens, erstellt_at, ende_at FROM "
                            "recherchen WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
        return json{
            {"id", text_spalte(s.getColumn(0))},           {"frage", text_spalte(s.getColumn(1))},
            {"dauer", text_spalte(s.getColumn(2))},        {"anbieter", text_spalte(s.getColumn(3))},
            {"modell", text_spalte(s.getColumn(4))},       {"zustand", text_spalte(s.getColumn(5))},
            {"schritt", text_spalte(s.getColumn(6))},      {"teilfragen", json_spalte(s.getColumn(7))},
            {"quellen", json_spalte(s.getColumn(8))},      {"bericht", text_oder_null(s.getColumn(9))},
            {"artefakt", text_oder_null(s.getColumn(10))}, {"meldung", text_oder_null(s.getColumn(11))},
            {"tokens", s.getColumn(12).getInt64()},        {"erstellt_at", text_spalte(s.getColumn(13))},
            {"ende_at", text_oder_null(s.getColumn(14))}};
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

void fortschritt_schreiben(const ereignisse::ServerZustand& zustand, const std::string& id,
                           const RechercheFortschritt& f, const std::string& schritt) {
    const std::string teilfragen = json(f.teilfragen).dump();
    const std::string quellen = json(f.quellen).dump();
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE recherchen SET teilfragen=?1, quellen=?2, schritt=?3 WHERE id=?4");
        s.bind(1, teilfragen);
        s.bind(2, quellen);
        s.bind(3, schritt);
        s.bind(4, id);
        s.exec();
    } catch (const std::exception&) {
        // A lost progress write is made good by the next one or the run's end.
    }
}

void ereignis_senden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::string& id, const std::string& schritt, const std::string& stand) {
    ereignisse::senden(zustand, konto_id,
                       {{"art", "recherche"}, {"id", id}, {"schritt", schritt}, {"zustand", stand}});
}

// ---------------------------------------------------------------- sub-question task

namespace {

std::string_view ohne_schraegstriche(std::string_view u) {
    while (!u.empty() && u.back() == '/')
        u.remove_suffix(1);
    return u;
}

// The number of the source with this address, when there is one.
std::optional<int64_t> quelle_finden(const std::vector<json>& quellen, std::string_view url) {
    const auto ziel = ohne_schraegstriche(url);
    for (const auto& q : quellen) {
        if (!q.is_object())
            continue;
        auto u = q.find("url");
        auto n = q.find("nr");
        if (u == q.end() || !u->is_string() || n == q.end() || !n->is_number_integer())
            continue;
        if (ohne_schraegstriche(u->get_ref<const std::string&>()) == ziel)
            return n->get<int64_t>();
    }
    return std::nullopt;
}

std::string code_punkte_kuerzen(std::string_view t, size_t n) {
    size_t i = 0, zaehl = 0;
    while (i < t.size() && zaehl < n) {
        size_t l = lib::utf8_folge(t.substr(i));
        i += l == 0 ? 1 : l;
        ++zaehl;
    }
    return std::string(t.substr(0, std::min(i, t.size())));
}

struct Aufgabe {
    std::string frage;
    size_t stelle;
    ereignisse::ServerZustand zustand;
    std::string id, konto_id;
    werkzeuge::Werkzeugumgebung suche;
    size_t lesen;
    std::shared_ptr<RechercheFortschritt> f;
};

void teilfrage_bearbeiten(Aufgabe a, std::stop_token stopp) {
    auto& f = *a.f;
    auto ergebnis = werkzeuge::netz::web_suchen(a.suche, a.frage);
    if (auto* fehler = std::get_if<std::string>(&ergebnis)) {
        std::lock_guard l(f.sperre);
        f.teilfragen[a.stelle]["zustand"] = "fehler";
        f.teilfragen[a.stelle]["meldung"] = *fehler;
        fortschritt_schreiben(a.zustand, a.id, f, "lesen");
        return;
    }
    auto treffer = std::move(std::get<werkzeuge::netz::SuchErgebnis>(ergebnis).treffer);
    // Only web pages are sources: a "javascript:" or "file:" hit would become a link in the report.
    std::erase_if(treffer, [](const auto& t) { return !buero::exportieren::web_adresse(t.url); });
    {
        std::lock_guard l(f.sperre);
        f.teilfragen[a.stelle]["zustand"] = "liest";
        f.teilfragen[a.stelle]["treffer"] = treffer.size();
        fortschritt_schreiben(a.zustand, a.id, f, "lesen");
    }
    ereignis_senden(a.zustand, a.konto_id, a.id, "lesen", "laeuft");
    size_t erledigt = 0;
    for (const auto& t : treffer) {
        if (erledigt >= a.lesen || stopp.stop_requested())
            break;
        {
            std::lock_guard l(f.sperre);
            if (auto nr = quelle_finden(f.quellen, t.url)) {
                f.teilfragen[a.stelle]["quellen"].push_back(*nr);
                ++erledigt;
                continue;
            }
        }
        std::string text;
        auto gelesen = werkzeuge::netz::seite_lesen(t.url, a.frage, a.suche.netz_ausnahmen);
        if (stopp.stop_requested())
            return;
        if (gelesen.index() == 0)
            text = std::move(std::get<0>(gelesen));
        else if (t.auszug.empty())
            continue;
        else
            text = fmt::format("Quelle: {}\n\n{}", t.url, t.auszug);
        const size_t trenner = text.find("\n\n");
        const std::string auszug =
            code_punkte_kuerzen(trenner == std::string::npos ? std::string_view(text)
                                                             : std::string_view(text).substr(trenner + 2),
                                3500);
        std::string titel = t.titel;
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t e = text.find('\n', pos);
            std::string_view z =
                std::string_view(text).substr(pos, e == std::string::npos ? std::string::npos : e - pos);
            if (z.starts_with("# ")) {
                if (z.size() > 2)
                    titel = std::string(z.substr(2));
                break;
            }
            if (e == std::string::npos)
                break;
            pos = e + 1;
        }
        {
            std::lock_guard l(f.sperre);
            if (auto nr = quelle_finden(f.quellen, t.url)) {
                f.teilfragen[a.stelle]["quellen"].push_back(*nr);
                ++erledigt;
                continue;
            }
            const int64_t nr = static_cast<int64_t>(f.quellen.size()) + 1;
            f.quellen.push_back(
                {{"nr", nr}, {"titel", titel}, {"url", t.url}, {"auszug", auszug}, {"teilfrage", a.stelle}});
            f.teilfragen[a.stelle]["quellen"].push_back(nr);
            fortschritt_schreiben(a.zustand, a.id, f, "lesen");
        }
        ereignis_senden(a.zustand, a.konto_id, a.id, "lesen", "laeuft");
        ++erledigt;
    }
    std::lock_guard l(f.sperre);
    f.teilfragen[a.stelle]["zustand"] = "fertig";
    fortschritt_schreiben(a.zustand, a.id, f, "lesen");
}

// ---------------------------------------------------------------- report stage

constexpr const char* BERICHT_ANWEISUNG =
    "Du bist der RECHERCHE-BERICHT-Schreiber. Du bekommst die Frage und nummerierte Quellen ([n] Titel, "
    "Adresse, "
    "Auszug). Schreibe einen kurzen Bericht in Markdown: Überschrift, dann Aussagen als Absätze oder "
    "Listenpunkte. "
    "JEDE Aussage endet mit ihrem Beleg [n] aus den Quellen. Nichts ohne Beleg. Widersprechen sich Quellen, "
    "nenne "
    "beide Seiten mit Beleg unter „## Abgleich“. Keine Quellenliste am Ende (kommt automatisch).";

struct Lauf {
    LaufStart start;
    std::shared_ptr<RechercheFortschritt> f = std::make_shared<RechercheFortschritt>();
    size_t max_teilfragen = 3;
    size_t lesen = 2;
    std::atomic<uint64_t> tokens{0};
};

std::variant<std::string, std::string> bericht_erstellen(Lauf& l, std::stop_token stopp) {
    auto& f = *l.f;
    const auto& s = l.start;
    std::string quellen;
    size_t anzahl = 0;
    {
        std::lock_guard g(f.sperre);
        fortschritt_schreiben(s.zustand, s.id, f, "abgleich");
        quellen = quellen_text(f.quellen);
        anzahl = f.quellen.size();
    }
    ereignis_senden(s.zustand, s.konto_id, s.id, "abgleich", "laeuft");
    const bool en = s.sprache == "en";
    if (anzahl == 0)
        return gut(en ? "# No sources found\n\nNot found – no information"
                      : "# Keine Quellen gefunden\n\nNicht gefunden – keine Auskunft");
    const std::string system =
        std::string(BERICHT_ANWEISUNG) + (en ? " Write the report in English." : " Schreibe auf Deutsch.");
    auto antwort = modell_fragen(s.zugang, s.modell, system,
                                 fmt::format("Frage: {}\n\nQuellen:\n{}", s.frage, quellen), l.tokens, stopp);
    if (antwort.index() == 1)
        return antwort;
    auto p = belege_pruefen(std::get<0>(antwort), anzahl);
    bool aussage = false;
    size_t pos = 0;
    while (pos <= p.text.size() && !aussage) {
        size_t e = p.text.find('\n', pos);
        auto z = lib::trimmen(
            std::string_view(p.text).substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        aussage = !z.empty() && !z.starts_with('#');
        if (e == std::string::npos)
            break;
        pos = e + 1;
    }
    std::string text =
        aussage ? std::move(p.text) : fmt::format("# {}\n\nNicht gefunden – keine Auskunft", s.frage);
    if (p.gestrichen > 0)
        text += fmt::format("\n\nHinweis: {} Aussage(n) ohne Beleg gestrichen.", p.gestrichen);
    return gut(std::move(text));
}

// ---------------------------------------------------------------- pipeline

std::variant<std::string, std::string> ablauf(Lauf& l, std::stop_token stopp) {
    const auto& s = l.start;
    auto plan = modell_fragen(
        s.zugang, s.modell,
        fmt::format(
            "Du bist der RECHERCHE-PLANER. Zerlege die Frage des Nutzers in höchstens {} kurze, voneinander "
            "unabhängige Teilfragen, die man jeweils mit einer Websuche beantworten kann. Antworte NUR mit "
            "einer JSON-Liste von Strings, ohne Kommentar.",
            l.max_teilfragen),
        s.frage, l.tokens, stopp);
    if (plan.index() == 1)
        return plan;
    if (stopp.stop_requested())
        return std::variant<std::string, std::string>(std::in_place_index<1>, "abgebrochen");
    auto teilfragen = teilfragen_lesen(std::get<0>(plan));
    if (teilfragen.empty())
        teilfragen.push_back(s.frage);
    if (teilfragen.size() > l.max_teilfragen)
        teilfragen.resize(l.max_teilfragen);
    {
        std::lock_guard g(l.f->sperre);
        l.f->teilfragen.clear();
        for (const auto& t : teilfragen)
            l.f->teilfragen.push_back({{"frage", t}, {"quellen", json::array()}, {"zustand", "wartet"}});
        fortschritt_schreiben(s.zustand, s.id, *l.f, "lesen");
    }
    ereignis_senden(s.zustand, s.konto_id, s.id, "lesen", "laeuft");
    auto suche = workflows::suche_vorbereiten(s.zustand, s.konto_id);
    {
        // Every task ends (at its next wait when stopped) before the pipeline goes on: the run's
        // final write must come after the last write of its tasks.
        std::vector<std::jthread> aufgaben;
        for (size_t i = 0; i < teilfragen.size(); ++i)
            aufgaben.emplace_back(
                [stopp](Aufgabe a) {
                    try {
                        teilfrage_bearbeiten(std::move(a), stopp);
                    } catch (const std::exception& e) {
                        fmt::print(stderr, "recherche {}: Teilfrage: {}\n", "", e.what());
                    }
                },
                Aufgabe{teilfragen[i], i, s.zustand, s.id, s.konto_id, suche, l.lesen, l.f});
    }
    if (stopp.stop_requested())
        return std::variant<std::string, std::string>(std::in_place_index<1>, "abgebrochen");
    return bericht_erstellen(l, stopp);
}

} // namespace

// ---------------------------------------------------------------- run

void lauf(LaufStart start) {
    Lauf l{std::move(start)};
    auto& s = l.start;
    const bool gruendlich = s.dauer == "gruendlich";
    l.max_teilfragen = gruendlich ? 5 : 3;
    l.lesen = gruendlich ? 4 : 2;
    const std::stop_token stopp = s.signal->quelle.get_token();
    std::variant<std::string, std::string> ergebnis(std::in_place_index<1>, std::string());
    try {
        ergebnis = ablauf(l, stopp);
    } catch (const std::exception& e) {
        ergebnis = std::variant<std::string, std::string>(std::in_place_index<1>, std::string(e.what()));
    }
    // Leaving the registry before reading the stop flag makes the two agree: a stop
    // answered with "ok" was given before this point and so turns into "abgebrochen";
    // one coming later finds no running run and is refused.
    laufend_entfernen(s.id, false);
    std::string zustand;
    std::optional<std::string> bericht, meldung, artefakt;
    if (stopp.stop_requested()) {
        zustand = "abgebrochen";
        meldung = "Abgebrochen – Zwischenstand.";
        std::lock_guard g(l.f->sperre);
        if (!l.f->quellen.empty())
            bericht = zwischenstand(s.frage, l.f->teilfragen, l.f->quellen, s.sprache);
    } else if (ergebnis.index() == 0) {
        zustand = "fertig";
        bericht = std::get<0>(ergebnis);
    } else {
        zustand = "fehler";
        meldung = std::get<1>(ergebnis);
    }
    {
        std::lock_guard g(l.f->sperre);
        fortschritt_schreiben(s.zustand, s.id, *l.f, zustand == "fertig" ? "fertig" : "abgleich");
    }
    if (bericht) {
        auto name = bericht_veroeffentlichen(s.zustand, s.konto_id, s.id, s.frage, *bericht);
        if (name.index() == 0)
            artefakt = std::get<0>(name);
        else
            fmt::print(stderr, "recherche {}: Artefakt: {}\n", s.id, std::get<1>(name));
    }
    try {
        auto db = s.zustand.db();
        auto& st = db.sql("UPDATE recherchen SET zustand=?1, bericht=?2, meldung=?3, artefakt=?4, tokens=?5, "
                          "ende_at=?6 WHERE id=?7");
        st.bind(1, zustand);
        auto text_binden = [&](int i, const std::optional<std::string>& w) {
            if (w)
                st.bind(i, *w);
            else
                st.bind(i);
        };
        text_binden(2, bericht);
        text_binden(3, meldung);
        text_binden(4, artefakt);
        st.bind(5, static_cast<int64_t>(l.tokens.load()));
        st.bind(6, lib::jetzt_text());
        st.bind(7, s.id);
        st.exec();
    } catch (const std::exception&) {
        // A row deleted meanwhile takes no final write.
    }
    ereignis_senden(s.zustand, s.konto_id, s.id, "fertig", zustand);
}

// ---------------------------------------------------------------- publishing

std::variant<std::string, std::string>
bericht_veroeffentlichen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& id, const std::string& frage, const std::string& bericht) {
    using Aus = std::variant<std::string, std::string>;
    std::string email, quellen_text;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT k.email, r.quellen FROM recherchen r JOIN konten k ON k.id=r.konto_id WHERE "
                         "r.id=?1 AND r.konto_id=?2");
        s.bind(1, id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            return Aus(std::in_place_index<1>, "Recherche nicht gefunden.");
        email = text_spalte(s.getColumn(0));
        quellen_text = text_spalte(s.getColumn(1));
    } catch (const std::exception& e) {
        return Aus(std::in_place_index<1>, std::string(e.what()));
    }
    json quellen = json::parse(quellen_text, nullptr, false);
    const std::string titel = titel_kuerzen(frage);
    const std::string seite = buero::exportieren::html_erstellen(titel, bericht, quellen_eintraege(quellen));
    std::error_code ec;
    const fs::path ordner = fs::temp_directory_path(ec) / ("zelta-recherche-" + lib::zufall_kennung(5));
    fs::create_directories(ordner, ec);
    if (ec)
        return Aus(std::in_place_index<1>, ec.message());
    {
        std::ofstream aus(ordner / "index.html", std::ios::binary);
        aus << seite;
        if (!aus.good()) {
            fs::remove_all(ordner, ec);
            return Aus(std::in_place_index<1>, std::string("index.html nicht schreibbar"));
        }
    }
    const std::string name = "recherche-" + id;
    auto r = ergebnisse::fassung_veroeffentlichen(
        zustand, name, ordner, "Recherche: " + titel, std::nullopt, std::nullopt,
        ergebnisse::Herkunft{"recherche", email, {}, {}, {}, {}, {}}, "Recherche-Bericht");
    fs::remove_all(ordner, ec);
    if (auto* fehler = std::get_if<std::string>(&r))
        return Aus(std::in_place_index<1>, *fehler);
    return Aus(std::in_place_index<0>, name);
}

} // namespace recherche
