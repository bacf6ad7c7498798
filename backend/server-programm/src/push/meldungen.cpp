// Fault reports: filing (with the follow-up question and the main users' notice), the list, the
// screenshot, closing and the reporter's answer.
#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "push/push.hpp"
#include "zugang/zugang.hpp"

namespace meldungen {

namespace {

using json = nlohmann::json;

constexpr size_t KOERPER_MAX = 12 * 1024 * 1024;
constexpr size_t OBJEKT_MAX = 200;
constexpr size_t TEXT_MAX = 4000;
constexpr size_t FELD_MAX = 200;

// A member of the body: absent counts as "", any other type than text (null included) refuses
// the whole body.
std::optional<std::string> text_member(const json& koerper, const char* name) {
    const auto it = koerper.find(name);
    if (it == koerper.end())
        return std::nullopt;
    if (!it->is_string())
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“: Text erwartet.", name));
    return it->get<std::string>();
}
std::string text_oder_leer(const json& koerper, const char* name) {
    return text_member(koerper, name).value_or(std::string());
}
std::string text_pflicht(const json& koerper, const char* name) {
    auto wert = text_member(koerper, name);
    if (!wert)
        throw lib::TextFehler(422, fmt::format("Ungültiger JSON-Inhalt: Feld „{}“ fehlt.", name));
    return std::move(*wert);
}

json koerper_lesen(const http::Anfrage& anfrage) {
    json koerper = http::json_koerper(anfrage);
    lib::json_objekt(koerper);
    return koerper;
}

std::string sauber(std::string_view text, size_t zeichen) {
    return lib::zeichen_anfang(lib::trimmen_unicode(text), zeichen);
}

// Only the bytes of a real PNG or JPEG are kept, so the image route never serves anything a
// browser could take for a page or a script.
bool bild_bytes(std::string_view bytes) {
    static constexpr std::string_view PNG("\x89PNG\r\n\x1a\n", 8);
    static constexpr std::string_view JPEG("\xff\xd8\xff", 3);
    return bytes.starts_with(PNG) || bytes.starts_with(JPEG);
}

// The screenshot of a data URL of a PNG or JPEG image; nothing for another form or other bytes.
// A payload of that form that is no base64 refuses the report.
std::optional<std::string> bild_lesen(std::string_view bild) {
    const size_t marke = bild.find(";base64,");
    if (marke == std::string_view::npos)
        return std::nullopt;
    const std::string_view art = bild.substr(0, marke);
    if (art != "data:image/png" && art != "data:image/jpeg")
        return std::nullopt;
    auto bytes = basis::base64_lesen(lib::trimmen_unicode(bild.substr(marke + 8)));
    if (!bytes)
        throw lib::fehler_ungueltig("meldung_bild", "Das Bildschirmfoto ist beschädigt.");
    if (!bild_bytes(*bytes))
        return std::nullopt;
    return bytes;
}

http::Antwort melden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = koerper_lesen(anfrage);
    const std::string objekt_roh = text_oder_leer(koerper, "objekt");
    const std::string text_roh = text_oder_leer(koerper, "text");
    const std::string seite = text_oder_leer(koerper, "seite");
    const std::string geraet = text_oder_leer(koerper, "geraet");
    const std::string bild_roh = text_oder_leer(koerper, "bild");

    const std::string text = sauber(text_roh, TEXT_MAX);
    const std::string objekt = sauber(objekt_roh, OBJEKT_MAX);
    if (text.empty() && objekt.empty())
        throw lib::fehler_ungueltig("meldung_leer",
                                    "Bitte ein Objekt wählen oder kurz beschreiben, was nicht stimmt.");
    const auto bild = bild_lesen(bild_roh);

    const std::string id = lib::zufall_kennung(8);
    const std::string erstellt_at = lib::jetzt_text();
    const auto frage = rueckfrage_finden(zustand, {.konto_id = wer.konto.id,
                                                   .geraet_roh = geraet,
                                                   .objekt_roh = objekt_roh,
                                                   .objekt = objekt,
                                                   .text = text,
                                                   .bild = bild.has_value()});
    std::vector<std::string> haupt;
    {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO meldungen(id, konto_id, objekt, text, seite, geraet, bild, erstellt_at, "
                   "rueckfrage) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9)");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        s.bind(3, objekt);
        s.bind(4, text);
        s.bind(5, sauber(seite, FELD_MAX));
        s.bind(6, sauber(geraet, FELD_MAX));
        if (bild)
            s.bind(7, bild->data(), static_cast<int>(bild->size()));
        else
            s.bind(7);
        s.bind(8, erstellt_at);
        if (frage.frage)
            s.bind(9, *frage.frage);
        else
            s.bind(9);
        s.exec();
        haupt = hauptnutzer_ids(db);
    }
    const json ereignis = {
        {"art", "meldung"}, {"id", id}, {"objekt", objekt}, {"von", wer.konto.anzeigename}};
    haupt.push_back(wer.konto.id);
    for (const auto& konto : haupt)
        ereignisse::senden(zustand, konto, ereignis);
    return http::Antwort::json({{"id", id},
                                {"erstellt_at", erstellt_at},
                                {"bild", bild.has_value()},
                                {"rueckfrage", frage.frage ? json(*frage.frage) : json(nullptr)},
                                {"rueckfrage_quelle", frage.quelle}},
                               201);
}

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

json zeile_lesen(SQLite::Statement& s) {
    return {{"id", s.getColumn(0).getString()},
            {"objekt", s.getColumn(1).getString()},
            {"text", s.getColumn(2).getString()},
            {"seite", s.getColumn(3).getString()},
            {"geraet", s.getColumn(4).getString()},
            {"bild", s.getColumn(5).getInt() != 0},
            {"zustand", s.getColumn(6).getString()},
            {"erstellt_at", s.getColumn(7).getString()},
            {"von", s.getColumn(8).getString()},
            {"eigene", s.getColumn(9).getInt() != 0},
            {"rueckfrage", text_oder_null(s.getColumn(10))},
            {"antwort", text_oder_null(s.getColumn(11))}};
}

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json meldungen = json::array();
    {
        auto db = zustand.db();
        auto& s = db.sql("SELECT m.id, m.objekt, m.text, m.seite, m.geraet, m.bild IS NOT NULL, m.zustand, "
                         "m.erstellt_at, k.anzeigename, m.konto_id=?1, m.rueckfrage, m.antwort\n"
                         "FROM meldungen m JOIN konten k ON k.id=m.konto_id WHERE ?2=1 OR m.konto_id=?1 "
                         "ORDER BY m.erstellt_at DESC LIMIT 200");
        s.bind(1, wer.konto.id);
        s.bind(2, wer.konto.hauptnutzer ? 1 : 0);
        while (s.executeStep())
            meldungen.push_back(zeile_lesen(s));
    }
    return http::Antwort::json({{"meldungen", std::move(meldungen)}, {"alle", wer.konto.hauptnutzer}});
}

http::Antwort bild_geben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::string bytes;
    {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT bild FROM meldungen WHERE id=?1 AND bild IS NOT NULL AND (konto_id=?2 OR ?3=1)");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        s.bind(3, wer.konto.hauptnutzer ? 1 : 0);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        const auto spalte = s.getColumn(0);
        bytes.assign(static_cast<const char*>(spalte.getBlob()), static_cast<size_t>(spalte.getBytes()));
    }
    http::Antwort a;
    const bool jpeg = bytes.size() >= 2 && bytes[0] == '\xff' && bytes[1] == '\xd8';
    a.kopf_setzen("content-type", jpeg ? "image/jpeg" : "image/png");
    a.kopf_setzen("cache-control", "private, max-age=86400");
    a.kopf_setzen("x-content-type-options", "nosniff");
    a.koerper = std::move(bytes);
    return a;
}

http::Antwort zustand_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const std::string neu = text_pflicht(koerper_lesen(anfrage), "zustand");
    if (!wer.konto.hauptnutzer)
        throw lib::fehler_verboten();
    if (neu != "offen" && neu != "erledigt")
        throw lib::fehler_ungueltig("meldung_zustand", "Zustand offen oder erledigt.");
    {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE meldungen SET zustand=?1 WHERE id=?2");
        s.bind(1, neu);
        s.bind(2, id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
    }
    return http::Antwort::json({{"id", id}, {"zustand", neu}});
}

http::Antwort antworten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const std::string antwort = sauber(text_pflicht(koerper_lesen(anfrage), "text"), TEXT_MAX);
    if (antwort.empty())
        throw lib::fehler_ungueltig("antwort_leer", "Bitte eine Antwort schreiben.");
    std::vector<std::string> haupt;
    {
        auto db = zustand.db();
        auto& s =
            db.sql("UPDATE meldungen SET antwort=?1 WHERE id=?2 AND konto_id=?3 AND rueckfrage IS NOT NULL");
        s.bind(1, antwort);
        s.bind(2, id);
        s.bind(3, wer.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
        haupt = hauptnutzer_ids(db);
    }
    const json ereignis = {{"art", "meldung"}, {"id", id}, {"antwort", true}};
    for (const auto& konto : haupt)
        ereignisse::senden(zustand, konto, ereignis);
    return http::Antwort::json({{"id", id}, {"antwort", antwort}});
}

} // namespace

http::Router router() {
    http::Router r;
    // Filing waits for the model check; a screenshot needs room beyond the general body limit.
    r.route("POST", "/api/v1/meldungen", melden, {.blockierend = true, .koerper_grenze = KOERPER_MAX});
    r.route("GET", "/api/v1/meldungen", liste, {.koerper_grenze = KOERPER_MAX});
    r.route("GET", "/api/v1/meldungen/{id}/bild", bild_geben);
    r.route("PATCH", "/api/v1/meldungen/{id}", zustand_setzen);
    r.route("POST", "/api/v1/meldungen/{id}/antwort", antworten);
    return r;
}

} // namespace meldungen
