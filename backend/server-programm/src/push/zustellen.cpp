// Delivery of bus events as Web Push messages: the filter and texts on the publishing thread, the
// database and network work in a job of the worker pool, so a slow push service never holds up the
// publisher or the event stream.
#include "push/push.hpp"

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace push {

namespace {

using json = nlohmann::json;

// The contact of the token when `push.kontakt` is not set.
constexpr const char* KONTAKT_VORGABE = "https://zelta-os.de";
// The whole exchange with one push service.
constexpr std::chrono::seconds SENDE_GRENZE{10};

const std::string* text_von(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::string text_oder_leer(const json& objekt, const char* name) {
    const std::string* t = text_von(objekt, name);
    return t ? *t : std::string();
}

const json* teil_von(const json& ereignis) {
    auto it = ereignis.find("teil");
    return it != ereignis.end() && it->is_object() ? &*it : nullptr;
}

std::string ohne_gleich(std::string text) {
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return text;
}

std::string agent_name(const ereignisse::ServerZustand& zustand, const json& ereignis) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name FROM agenten WHERE id=?1 AND eltern_id IS NULL");
        s.bind(1, text_oder_leer(ereignis, "agent"));
        std::string name;
        if (s.executeStep() && s.getColumn(0).isText())
            name = s.getColumn(0).getString();
        s.reset();
        return name;
    } catch (const std::exception&) {
        return {};
    }
}

} // namespace

bool push_wuerdig(const json& ereignis) {
    const std::string* art = text_von(ereignis, "art");
    if (!art)
        return false;
    if (*art == "freigabe" || *art == "meldung_abo" || *art == "pool_rechnung" || *art == "abo_abgelaufen")
        return true;
    if (*art == "laufzeit") {
        const json* teil = teil_von(ereignis);
        const std::string* teil_art = teil ? text_von(*teil, "art") : nullptr;
        return teil_art && *teil_art == "ende";
    }
    return false;
}

std::optional<PushText> push_text(const json& ereignis, const std::string& name) {
    const std::string art = text_oder_leer(ereignis, "art");
    if (art == "freigabe") {
        auto r = ereignis.is_object() ? ereignis.find("rueckfrage") : ereignis.end();
        if (ereignis.is_object() && r != ereignis.end() && r->is_boolean() && r->get<bool>())
            return PushText{"Frage an dich", text_oder_leer(ereignis, "kurz")};
        std::string text = text_oder_leer(ereignis, "name") + " " + text_oder_leer(ereignis, "kurz");
        return PushText{"Braucht dich: Freigabe", std::string(lib::trimmen(text))};
    }
    if (art == "meldung_abo")
        return PushText{"Abo-Fenster leer", "Der Agent wartet, bis das Abo wieder frei ist."};
    if (art == "pool_rechnung") {
        const std::string* t = text_von(ereignis, "text");
        return PushText{"Pool-Rechnung weicht ab",
                        t ? *t : "Die Pool-Rechnung weicht von der echten Abo-Auslastung ab."};
    }
    if (art == "abo_abgelaufen") {
        const std::string* b = text_von(ereignis, "bezeichnung");
        return PushText{
            "Abo neu anmelden",
            fmt::format("{}: Anmeldung abgelaufen – der Pool überspringt es, bis du es unter Abos "
                        "neu anmeldest.",
                        b ? *b : "Claude-Abo")};
    }
    if (name.empty())
        return std::nullopt;
    const json* teil = ereignis.is_object() ? teil_von(ereignis) : nullptr;
    if (!teil)
        return std::nullopt;
    const std::string zustand = text_oder_leer(*teil, "zustand");
    const std::string fehler = lib::zeichen_anfang(text_oder_leer(*teil, "fehler"), 140);
    if (zustand == "braucht_dich")
        return PushText{name + " braucht dich", fehler};
    if (zustand == "fertig")
        return PushText{name + " ist fertig", ""};
    if (zustand == "fehler")
        return PushText{name + ": Fehler", fehler};
    return std::nullopt;
}

std::vector<PushAbo> abos_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    std::vector<PushAbo> abos;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT id, endpunkt, p256dh, auth FROM push_abos WHERE konto_id=?1");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            bool texte = true;
            for (int i = 0; i < 4; ++i)
                texte = texte && s.getColumn(i).isText();
            if (texte)
                abos.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                s.getColumn(2).getString(), s.getColumn(3).getString()});
        }
        s.reset();
    } catch (const std::exception&) {
        abos.clear();
    }
    return abos;
}

int64_t geraete_zaehlen(SQLite::Database& verbindung, const std::string& konto_id) {
    SQLite::Statement s(verbindung, "SELECT COUNT(*) FROM push_abos WHERE konto_id=?1");
    s.bind(1, konto_id);
    s.executeStep();
    return s.getColumn(0).getInt64();
}

Zustellung einzeln_senden(const ereignisse::ServerZustand& zustand, const PushAbo& abo,
                          const VapidSchluessel& schluessel, const std::string& kontakt,
                          const std::string& nutzlast) {
    auto p256dh = b64url_lesen(ohne_gleich(abo.p256dh));
    auto auth = b64url_lesen(ohne_gleich(abo.auth));
    if (!p256dh || !auth)
        return Zustellung::nicht;
    auto koerper = verschluesseln(*p256dh, *auth, nutzlast);
    if (koerper.index() != 0)
        return Zustellung::nicht;
    auto kopf = vapid_kopf(schluessel, abo.endpunkt, kontakt);
    if (kopf.index() != 0)
        return Zustellung::nicht;
    bool intern_erlaubt = false;
    {
        auto db = zustand.db();
        intern_erlaubt =
            db::einstellung_lesen(db.verbindung(), "push.http_erlaubt") == std::optional<std::string>("1");
    }
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "POST";
    anfrage.url = abo.endpunkt;
    anfrage.kopf = {{"TTL", "86400"},
                    {"Urgency", "high"},
                    {"Content-Encoding", "aes128gcm"},
                    {"Content-Type", "application/octet-stream"},
                    {"Authorization", std::move(std::get<0>(kopf))}};
    anfrage.koerper = std::move(std::get<0>(koerper));
    anfrage.ohne_proxy = true;
    // A browser names the push service; without the switch for local services it must lie outside
    // this machine and its networks.
    anfrage.intern_sperren = !intern_erlaubt;
    auto antwort = modelle::http_holen(anfrage, SENDE_GRENZE, 64 * 1024);
    if (antwort.status >= 200 && antwort.status <= 299)
        return Zustellung::zugestellt;
    if (antwort.status == 404 || antwort.status == 410) {
        try {
            auto db = zustand.db();
            auto& s = db.sql("DELETE FROM push_abos WHERE id=?1");
            s.bind(1, abo.id);
            s.exec();
        } catch (const std::exception&) {
        }
        return Zustellung::weg;
    }
    return Zustellung::nicht;
}

std::string kontakt_lesen(const ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    return db::einstellung_lesen(db.verbindung(), "push.kontakt").value_or(KONTAKT_VORGABE);
}

std::string nutzlast_bauen(const PushText& text, const char* ziel) {
    return json{{"text", text.text}, {"titel", text.titel}, {"ziel", ziel}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

void an_konto_senden(ereignisse::ServerZustand zustand, std::string konto_id, json ereignis) {
    try {
        // Without subscriptions there is nothing to look up, and no key is made.
        auto abos = abos_lesen(zustand, konto_id);
        if (abos.empty())
            return;
        std::string name;
        if (text_oder_leer(ereignis, "art") == "laufzeit")
            name = agent_name(zustand, ereignis);
        auto text = push_text(ereignis, name);
        if (!text)
            return;
        auto schluessel = vapid_schluessel(zustand);
        if (schluessel.index() != 0)
            return;
        const std::string kontakt = kontakt_lesen(zustand);
        const std::string nutzlast = nutzlast_bauen(*text, "#cowork");
        for (const auto& abo : abos)
            einzeln_senden(zustand, abo, std::get<0>(schluessel), kontakt, nutzlast);
    } catch (const std::exception&) {
        // Push work reports nothing: a failed delivery is lost.
    }
}

void ereignis_pushen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const json& ereignis) {
    if (!push_wuerdig(ereignis))
        return;
    lib::im_hintergrund([zustand, konto_id, ereignis]() mutable {
        an_konto_senden(std::move(zustand), std::move(konto_id), std::move(ereignis));
    });
}

} // namespace push
