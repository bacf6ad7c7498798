// The routes of the run fetch (list, manifest, piece, confirmation) and of the retention settings.
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "frist/frist.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace frist {

namespace {

using json = nlohmann::json;

constexpr size_t HOECHSTENS_DOWNLOADS = 2;

lib::Fehler nur_hauptnutzer() {
    return lib::Fehler(403, "nur_hauptnutzer", "Das darf nur der Hauptnutzer.");
}

// The downloads each account has running; a slot is held until its body has gone out.
struct Platzwart {
    std::mutex mutex;
    std::unordered_map<std::string, size_t> laufend;
};
Platzwart& platzwart() {
    static Platzwart p;
    return p;
}

class DownloadPlatz {
  public:
    explicit DownloadPlatz(std::string konto) : konto_(std::move(konto)) {}
    ~DownloadPlatz() {
        auto& p = platzwart();
        std::lock_guard sperre(p.mutex);
        if (--p.laufend[konto_] == 0)
            p.laufend.erase(konto_);
    }
    static std::shared_ptr<DownloadPlatz> nehmen(const std::string& konto) {
        auto& p = platzwart();
        std::lock_guard sperre(p.mutex);
        size_t& n = p.laufend[konto];
        if (n >= HOECHSTENS_DOWNLOADS)
            return nullptr;
        ++n;
        return std::make_shared<DownloadPlatz>(konto);
    }

  private:
    std::string konto_;
};

// Only the home-network program token of a paired PC confirms a fetch: the confirmation lets the
// server delete its copy, which no browser session may set off.
bool ist_pc_token(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer) {
    if (!wer.sitzung_id.starts_with("programm:"))
        return false;
    auto db = zustand.db();
    auto& s = db.sql("SELECT bereich FROM programm_tokens WHERE id = ?1");
    s.bind(1, wer.sitzung_id.substr(9));
    const bool pc = s.executeStep() && s.getColumn(0).getString() == "/api/v1/heimnetz/";
    s.reset();
    return pc;
}

http::Antwort einstellungen_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (!wer.konto.hauptnutzer)
        throw nur_hauptnutzer();
    auto db = zustand.db();
    return http::Antwort::json(einstellungen_objekt(einstellungen_lesen(db.verbindung())));
}

http::Antwort einstellungen_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json koerper = http::json_koerper(anfrage);
    static const char* const ZAHLEN[] = {"frist_app_tage", "frist_web_tage", "web_grosse_datei_mb",
                                         "web_konto_grenze_gb"};
    static const int64_t OBEN[] = {3650, 3650, 1000000, 1000000};
    std::optional<int64_t> zahlen[4];
    std::optional<bool> loeschen;
    auto feld = [&](size_t i) -> const json* {
        if (koerper.is_array())
            return i < koerper.size() ? &koerper[i] : nullptr;
        const char* name = i < 4 ? ZAHLEN[i] : "frist_loeschen";
        auto it = koerper.find(name);
        return it == koerper.end() ? nullptr : &*it;
    };
    if (!koerper.is_object() && !(koerper.is_array() && koerper.size() == 5))
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Objekt erwartet.");
    for (size_t i = 0; i < 5; ++i) {
        const json* w = feld(i);
        if (!w || w->is_null())
            continue;
        if (i == 4) {
            if (!w->is_boolean())
                throw lib::TextFehler(422,
                                      "Ungültiger JSON-Inhalt: „frist_loeschen“: Wahrheitswert erwartet.");
            loeschen = w->get<bool>();
        } else {
            if (!w->is_number_integer())
                throw lib::TextFehler(
                    422, fmt::format("Ungültiger JSON-Inhalt: „{}“: ganze Zahl erwartet.", ZAHLEN[i]));
            if (w->is_number_unsigned() && w->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                throw lib::TextFehler(422,
                                      fmt::format("Ungültiger JSON-Inhalt: „{}“: Zahl zu groß.", ZAHLEN[i]));
            zahlen[i] = w->get<int64_t>();
        }
    }
    if (!wer.konto.hauptnutzer)
        throw nur_hauptnutzer();
    for (size_t i = 0; i < 4; ++i)
        if (zahlen[i] && (*zahlen[i] < 1 || *zahlen[i] > OBEN[i]))
            throw lib::fehler_ungueltig("wert_ungueltig",
                                        fmt::format("{}: erlaubt sind 1 bis {}.", ZAHLEN[i], OBEN[i]));
    auto db = zustand.db();
    for (size_t i = 0; i < 4; ++i) {
        if (!zahlen[i])
            continue;
        db::einstellung_setzen(db.verbindung(), ZAHLEN[i], std::to_string(*zahlen[i]));
        verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "frist_einstellung",
                                   fmt::format("{}={}", ZAHLEN[i], *zahlen[i]), std::nullopt);
    }
    if (loeschen) {
        if (*loeschen) {
            if (!einstellungen_lesen(db.verbindung()).loeschen)
                db::einstellung_setzen(db.verbindung(), "frist_start_at", zeit_text(lib::jetzt_ms() / 1000));
            db::einstellung_setzen(db.verbindung(), "frist_loeschen", "1");
        } else {
            db::einstellung_setzen(db.verbindung(), "frist_loeschen", "0");
        }
        verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "frist_einstellung",
                                   fmt::format("frist_loeschen={}", *loeschen), std::nullopt);
    }
    return http::Antwort::json(einstellungen_objekt(einstellungen_lesen(db.verbindung())));
}

http::Antwort sync_laeufe(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& konto = wer.konto.id;
    const int64_t jetzt = lib::jetzt_ms() / 1000;
    FristEinstellungen e;
    {
        auto db = zustand.db();
        erfassen(db.verbindung());
        e = einstellungen_lesen(db.verbindung());
    }
    auto orte = lauf_orte_bauen(zustand);
    if (auto f = orte->vorbereiten(konto))
        throw lib::Fehler(400, "sync_fehler", *f);
    const bool app = ist_app_konto(*zustand.datenbank, konto, jetzt, e.web_tage);
    const int64_t tage = app ? e.app_tage : e.web_tage;
    std::vector<json> laeufe;
    for (const auto& l : laeufe_lesen(*zustand.datenbank, *orte, konto, jetzt, e.start_at)) {
        if (l.stuecke.empty())
            continue;
        std::string titel;
        try {
            auto db = zustand.db();
            auto& s = db.sql("SELECT titel FROM chats WHERE id = ?1");
            s.bind(1, l.chat_id);
            if (s.executeStep() && s.getColumn(0).isText())
                titel = s.getColumn(0).getString();
            s.reset();
        } catch (const std::exception&) {
        }
        int64_t bytes = 0;
        for (const auto& s : l.stuecke)
            bytes += s.groesse;
        json rest = nullptr;
        if (!l.geholt)
            rest = std::max<int64_t>(l.ende + tage * 86400 - jetzt, 0);
        laeufe.push_back(json{{"bytes", bytes},
                              {"chat_id", l.chat_id},
                              {"ende_at", zeit_text(l.ende)},
                              {"geholt", l.geholt},
                              {"laeuft", l.laeuft},
                              {"restfrist_s", rest},
                              {"stuecke", l.stuecke.size()},
                              {"titel", titel}});
    }
    std::stable_sort(laeufe.begin(), laeufe.end(), [](const json& a, const json& b) {
        return a.value("ende_at", "") > b.value("ende_at", "");
    });
    return http::Antwort::json(
        json{{"frist_tage", tage},
             {"konto_art", app ? "app" : "web"},
             {"konto_id", konto},
             {"laeufe", laeufe},
             {"loeschen_an", e.loeschen},
             {"start_at", e.start_at > 0 ? json(zeit_text(e.start_at)) : json(nullptr)}});
}

std::vector<eigen_git::ManifestPosten> manifest_oder_fehler(LaufOrte& orte, const std::string& konto,
                                                            const std::string& chat) {
    auto m = manifest_bauen(orte, konto, chat);
    if (m.index() == 1)
        throw lib::Fehler(400, "manifest_fehler", std::get<1>(m));
    return std::get<0>(std::move(m));
}

http::Antwort sync_manifest(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& chat = anfrage.param("chat");
    if (!chat_gehoert_konto(*zustand.datenbank, wer.konto.id, chat))
        throw lib::fehler_nicht_gefunden();
    auto orte = lauf_orte_bauen(zustand);
    auto posten = manifest_oder_fehler(*orte, wer.konto.id, chat);
    json liste = json::array();
    for (const auto& p : posten)
        liste.push_back(json{{"groesse", p.groesse}, {"kennung", p.kennung}, {"sha256", p.sha256}});
    return http::Antwort::json(
        json{{"posten", liste}, {"pruefsumme", eigen_git::manifest_pruefsumme(posten)}});
}

http::Antwort sync_datei(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> kennung;
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage))
        if (name == "kennung")
            kennung = std::move(wert);
    if (!kennung)
        throw lib::TextFehler(400, "Ungültige Abfrage: „kennung“ fehlt.");
    const std::string& chat = anfrage.param("chat");
    if (!chat_gehoert_konto(*zustand.datenbank, wer.konto.id, chat))
        throw lib::fehler_nicht_gefunden();
    auto platz = DownloadPlatz::nehmen(wer.konto.id);
    if (!platz)
        throw lib::Fehler(429, "zu_viele_downloads", "Höchstens zwei Downloads je Konto gleichzeitig.");
    auto orte = lauf_orte_bauen(zustand);
    auto q = orte->stueck_oeffnen(wer.konto.id, chat, *kennung);
    if (q.index() == 1)
        throw lib::Fehler(400, "datei_fehler", std::get<1>(q));
    auto& quelle = std::get<0>(q);
    http::Antwort a;
    a.kopf_setzen("content-type", "application/octet-stream");
    if (quelle.fd < 0) {
        // Read from the node already whole: the slot has done its work.
        a.koerper = std::move(quelle.bytes);
        return a;
    }
    // Sent from the open file piece by piece; the slot stays taken until the last byte went out.
    a.datei = std::make_shared<http::DateiTeil>();
    a.datei->fd = std::exchange(quelle.fd, -1);
    a.datei->laenge = quelle.groesse;
    a.datei->halter = std::move(platz);
    return a;
}

http::Antwort sync_geholt(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json koerper = http::json_koerper(anfrage);
    auto text = [&](const char* name) {
        auto it = koerper.is_object() ? koerper.find(name) : koerper.end();
        if (!koerper.is_object() || it == koerper.end() || !it->is_string())
            throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: „{}“ (Text) fehlt.", name));
        return it->get<std::string>();
    };
    const std::string geraet_roh = text("geraet"), pruefsumme = text("pruefsumme");
    if (!ist_pc_token(zustand, wer))
        throw lib::fehler_verboten();
    const std::string& konto = wer.konto.id;
    const std::string& chat = anfrage.param("chat");
    if (!chat_gehoert_konto(*zustand.datenbank, konto, chat))
        throw lib::fehler_nicht_gefunden();
    bool laeuft = false;
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT EXISTS(SELECT 1 FROM nachrichten WHERE chat_id = ?1 AND zustand = 'laeuft' AND ts > "
            "?2)");
        s.bind(1, chat);
        s.bind(2, zeit_text(lib::jetzt_ms() / 1000 - 86400));
        laeuft = s.executeStep() && s.getColumn(0).getInt64() != 0;
        s.reset();
    } catch (const std::exception&) {
    }
    if (laeuft)
        throw lib::Fehler(409, "lauf_laeuft", "Der Lauf laeuft noch; geholt wird erst nach dem Ende.");
    auto orte = lauf_orte_bauen(zustand);
    auto posten = manifest_oder_fehler(*orte, konto, chat);
    const std::string summe = eigen_git::manifest_pruefsumme(posten);
    if (!pruefsumme_gleich(summe, pruefsumme))
        throw lib::Fehler(
            409, "holung_pruefsumme_falsch",
            "Die Pruefsumme passt nicht zum Stand auf dem Server (Lauf hat sich geaendert oder die "
            "Holung war unvollstaendig).");
    std::string geraet;
    for (char c : geraet_roh)
        if (geraet.size() < 80 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            geraet += c;
    {
        auto db = zustand.db();
        const std::string at = lib::jetzt_text();
        try {
            auto& s = db.sql(
                "INSERT OR REPLACE INTO lauf_holung_summe(konto_id, chat_id, summe, at) VALUES (?1, ?2, "
                "?3, ?4)");
            s.bind(1, konto);
            s.bind(2, chat);
            s.bind(3, summe);
            s.bind(4, at);
            s.exec();
            als_geholt_markieren(db.verbindung(), konto, chat, at, geraet);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        verwaltung::protokollieren(db.verbindung(), konto, std::string("frist"), "frist_geholt",
                                   chat + " " + geraet, std::nullopt);
    }
    return http::Antwort::json(json{{"geholt", true}, {"pruefsumme", summe}, {"stuecke", posten.size()}});
}

} // namespace

http::Router routen() {
    http::Router r;
    const std::string basis = "/api/v1/heimnetz/sync";
    const http::RoutenOptionen blockierend{.blockierend = true};
    r.route("GET", basis + "/laeufe", sync_laeufe, blockierend);
    r.route("GET", basis + "/lauf/{chat}/manifest", sync_manifest, blockierend);
    r.route("GET", basis + "/lauf/{chat}/datei", sync_datei, blockierend);
    r.route("POST", basis + "/lauf/{chat}/geholt", sync_geholt, blockierend);
    r.route("GET", "/api/v1/frist/einstellungen", einstellungen_zeigen);
    r.route("PUT", "/api/v1/frist/einstellungen", einstellungen_aendern);
    return r;
}

} // namespace frist
