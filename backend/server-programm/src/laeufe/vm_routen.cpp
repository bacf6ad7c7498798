// The harness routes: the state of the main PC and the VM, the VM's stop, and the VM tool endpoint
// that runs one workspace tool in a chat's run folder. A local install asks its cloud for the VM.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include "basis/basis.hpp"

namespace lauf_vm {

using nlohmann::json;

namespace {

constexpr auto CLOUD_GRENZE = std::chrono::seconds(25);
constexpr uint64_t STOPP_GRENZE_S = 20;

bool ist_lokal(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "lokal";
}

lib::Fehler nicht_eingerichtet() {
    return lib::Fehler(409, "vm_nicht_eingerichtet", "Die VM ist nicht eingerichtet.");
}

std::string maskiert(std::string_view text) {
    return geheim::persoenliches_schwaerzen(geheim::geheimnisse_schwaerzen(text));
}

int64_t zaehlen(db::Datenbank::Sperre& db, const char* sql, const std::string& konto_id) {
    try {
        auto& s = db.sql(sql);
        s.bind(1, konto_id);
        int64_t n = s.executeStep() ? s.getColumn(0).getInt64() : 0;
        s.reset();
        return n;
    } catch (const std::exception&) {
        return 0;
    }
}

// The account's cloud address and sign-in of a local install, read under the lock; none when one
// of them is missing. A cloud reached over plain http beyond this machine would carry the token in
// the clear, so such an address counts as missing too.
std::optional<std::pair<std::string, std::string>> cloud_zugang(ereignisse::ServerZustand& zustand,
                                                                const std::string& konto_id) {
    const auto& adresse = zustand.konfig().cloud;
    if (!adresse)
        return std::nullopt;
    std::optional<std::string> token;
    {
        auto db = zustand.db();
        token = cloud_konto::cloud_token(zustand, db.verbindung(), konto_id);
    }
    if (!token)
        return std::nullopt;
    return std::make_pair(*adresse, std::move(*token));
}

modelle::HttpHolen cloud_rufen(const std::string& methode, const std::string& adresse,
                               const std::string& pfad, const std::string& token,
                               std::chrono::milliseconds grenze, const std::string& koerper = {}) {
    if (!cloud_konto::adresse_erlaubt(adresse)) {
        modelle::HttpHolen h;
        h.ausgang = modelle::HttpHolen::Ausgang::netz_fehler;
        h.fehler = "Adresse ohne https";
        return h;
    }
    modelle::HttpAnfrage a;
    a.methode = methode;
    a.url = adresse + pfad;
    a.kopf.emplace_back("authorization", "Bearer " + token);
    if (!koerper.empty()) {
        a.kopf.emplace_back("content-type", "application/json");
        a.koerper = koerper;
    }
    return modelle::http_holen(a, grenze, 16 * 1024 * 1024);
}

// The VM part of a local install's status: from the cloud, remembering what it said.
json cloud_vm_teil(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    auto zugang = cloud_zugang(zustand, konto_id);
    if (!zugang) {
        cloud_bereit_merken(zustand, false);
        return {{"zustand", "nicht_angemeldet"}, {"kerne_max", 4}};
    }
    auto h = cloud_rufen("GET", zugang->first, "/api/v1/harness/vm", zugang->second, CLOUD_GRENZE);
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig) {
        cloud_bereit_merken(zustand, false);
        return {{"zustand", "cloud_weg"}, {"kerne_max", 4}};
    }
    if (h.status < 200 || h.status > 299) {
        cloud_bereit_merken(zustand, false);
        return fehler_zustand(cloud_status_text(h.status));
    }
    json teil = json::parse(h.koerper, nullptr, false);
    if (teil.is_discarded())
        teil = nullptr;
    const bool bereit = teil.is_object() && teil.contains("zustand") &&
                        (teil["zustand"] == "bereit" || teil["zustand"] == "laeuft");
    cloud_bereit_merken(zustand, bereit);
    const bool online = teil.is_object() && teil.contains("haupt_online") &&
                        teil["haupt_online"].is_boolean() && teil["haupt_online"].get<bool>();
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "harness.haupt_online", online ? "ja" : "nein");
    } catch (const std::exception&) {
    }
    return teil;
}

http::Antwort harness_stand(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& konto = wer.konto.id;
    const bool lokal = ist_lokal(zustand);
    json geraet;
    int64_t laeufe_vm = 0;
    {
        auto db = zustand.db();
        const int64_t regeln = zaehlen(db, "SELECT COUNT(*) FROM rechte_regeln WHERE konto_id=?1", konto);
        laeufe_vm = zaehlen(db,
                            "SELECT COUNT(*) FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
                            "n.zustand='laeuft' AND n.ort='vm' AND c.konto_id=?1",
                            konto);
        const auto& konfig = zustand.konfig();
        std::string ordner =
            (lokal && konfig.workspace ? *konfig.workspace
                                       : agent::arbeitsordner_wurzel(konfig, std::nullopt) / konto)
                .string();
        std::replace(ordner.begin(), ordner.end(), '\\', '/');
        // Database lock first, the device registry's second.
        const auto pc = bruecke::geraet_name(konto, std::nullopt);
        const bool fremd = lokal && fremd_pruefen(db.verbindung());
        const auto last = lokal ? chats::pc_lasttest_lesen(db) : std::nullopt;
        geraet = {{"bereit", lokal || pc.has_value()},
                  {"lokal", lokal},
                  {"pc", pc ? json(*pc) : json(nullptr)},
                  {"regeln", regeln},
                  {"fremd", fremd},
                  {"last", last ? json(*last) : json(nullptr)},
                  {"last_grenze", 70},
                  {"ordner", lokal ? json(ordner) : json(nullptr)}};
    }
    json vm = lokal ? cloud_vm_teil(zustand, konto) : vm_zustand(zustand, konto);
    return http::Antwort::json({{"art", zustand.konfig().art},
                                {"geraet", std::move(geraet)},
                                {"vm", std::move(vm)},
                                {"laeufe_vm", laeufe_vm},
                                {"laeufe_max", 4},
                                {"kerne_max", 4}});
}

http::Antwort vm_abfragen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json stand = vm_zustand(zustand, wer.konto.id);
    stand["haupt_online"] = bruecke::geraet_name(wer.konto.id, std::nullopt).has_value();
    return http::Antwort::json(stand);
}

http::Antwort vm_stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (ist_lokal(zustand)) {
        auto zugang = cloud_zugang(zustand, wer.konto.id);
        if (!zugang)
            throw lib::Fehler(409, "nicht_angemeldet", "Nicht in der Cloud angemeldet.");
        auto h = cloud_rufen("POST", zugang->first, "/api/v1/harness/vm/stopp", zugang->second, CLOUD_GRENZE);
        if (h.ausgang != modelle::HttpHolen::Ausgang::fertig || h.status < 200 || h.status > 299)
            throw lib::Fehler(502, "cloud_nicht_erreichbar", "Die Cloud ist nicht erreichbar.");
        return http::Antwort::json({{"gestoppt", true}});
    }
    const std::optional<VmEinstellungen> vm = bereite_vm(zustand);
    if (!vm)
        throw nicht_eingerichtet();
    const std::string schluessel = konto_schluessel(wer.konto.id);
    if (schluessel.empty())
        throw lib::fehler_verboten();
    auto r = werkzeuge::node::vm_ausfuehren(std::nullopt, *vm, {"stop", schluessel}, STOPP_GRENZE_S);
    if (r.index() == 1)
        throw lib::Fehler(502, "vm_fehler", maskiert(std::get<1>(r)));
    // A stop the VM host refused did not stop anything: saying "gestoppt" would be wrong.
    const auto& aus = std::get<0>(r);
    if (aus.code != 0)
        throw lib::Fehler(502, "vm_fehler",
                          maskiert(fmt::format("VM-Host antwortet mit Fehler ({}): {}", aus.code,
                                               lib::trimmen_unicode(aus.fehlerausgabe))));
    return http::Antwort::json({{"gestoppt", true}});
}

std::string text_feld(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return {};
    auto it = objekt.find(name);
    return it != objekt.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool hat_sicheres_zeichen(std::string_view text) {
    return !konto_schluessel(text).empty();
}

template <class T> T oder_vm_fehler(std::variant<T, std::string> r) {
    if (r.index() == 1)
        throw lib::Fehler(502, "vm_fehler", std::get<1>(std::move(r)));
    return std::get<0>(std::move(r));
}

http::Antwort werkzeug_ausfuehren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    // Shell commands in the account's VM are for people signed in (and a local install's cloud
    // sign-in, which is a sign-in session too), not for programs holding a key or token of the
    // account.
    if (auto zugang = sitzung::token_aus_anfrage(anfrage.kopfzeilen);
        zugang && zugang->token.starts_with("zxapi_"))
        throw lib::fehler_verboten();
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (wer.sitzung_id.starts_with("programm:"))
        throw lib::fehler_verboten();
    const json koerper = http::json_koerper(anfrage);
    const std::optional<VmEinstellungen> vm = bereite_vm(zustand);
    if (!vm)
        throw nicht_eingerichtet();
    const std::string chat = text_feld(koerper, "chat");
    if (!hat_sicheres_zeichen(chat))
        throw lib::fehler_ungueltig("chat_fehlt", "Chat-Kennung fehlt.");
    auto ziel_r = konto_kennung_pruefen(*vm, wer.konto.id, chat);
    if (ziel_r.index() == 1)
        throw lib::fehler_ungueltig("vm_konto", std::get<1>(ziel_r));
    const VmZiel& ziel = std::get<0>(ziel_r);
    const std::string name = text_feld(koerper, "name");
    const json args = koerper.is_object() && koerper.contains("args") ? koerper["args"] : json(nullptr);

    if (name == "dateien")
        return http::Antwort::json({{"dateien", oder_vm_fehler(vm_dateien(ziel))}});
    if (name == "shell") {
        const std::string befehl = text_feld(args, "befehl");
        if (lib::trimmen_unicode(befehl).empty())
            throw lib::fehler_ungueltig("befehl_fehlt", "befehl fehlt");
        uint64_t sekunden = 90;
        if (args.is_object())
            if (auto it = args.find("sekunden"); it != args.end()) {
                if (it->is_number_unsigned())
                    sekunden = it->get<uint64_t>();
                else if (it->is_number_integer() && it->get<int64_t>() >= 0)
                    sekunden = static_cast<uint64_t>(it->get<int64_t>());
            }
        {
            // Recorded before it runs, so a command that never comes back is on record too.
            auto db = zustand.db();
            verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "vm_shell",
                                       fmt::format("{}: {}", chat, befehl), std::nullopt);
        }
        const auto aus = oder_vm_fehler(vm_shell(ziel, befehl, sekunden));
        return http::Antwort::json(
            {{"exit", aus.code}, {"stderr", aus.fehlerausgabe}, {"stdout", aus.ausgabe}});
    }
    if (name == "lesen") {
        const std::string pfad = pfad_argument(args);
        return http::Antwort::json({{"daten", basis::base64(oder_vm_fehler(vm_lesen(ziel, pfad)))}});
    }
    if (name == "liste") {
        const std::string pfad = pfad_argument(args);
        return http::Antwort::json({{"eintraege", oder_vm_fehler(vm_liste(ziel, pfad))}});
    }
    if (name == "schreiben") {
        const std::string daten = daten_pruefen(basis::base64_lesen(text_feld(args, "daten")));
        const std::string pfad = pfad_argument(args);
        if (auto fehler = vm_schreiben(ziel, pfad, daten))
            throw lib::Fehler(502, "vm_fehler", *fehler);
        return http::Antwort::json({{"geschrieben", true}});
    }
    throw lib::fehler_ungueltig("werkzeug_unbekannt",
                                fmt::format("Werkzeug „{}“ gibt es in der VM nicht.", name));
}

} // namespace

http::Router routen() {
    http::Router r;
    // Each waits for the VM host or the cloud, up to 20 or 25 s, and a shell up to 135 s.
    r.route("GET", "/api/v1/harness", harness_stand, {.blockierend = true});
    r.route("GET", "/api/v1/harness/vm", vm_abfragen, {.blockierend = true});
    r.route("POST", "/api/v1/harness/vm/stopp", vm_stoppen, {.blockierend = true});
    r.route("POST", "/api/v1/harness/vm/werkzeug", werkzeug_ausfuehren,
            {.blockierend = true, .koerper_grenze = 16 * 1024 * 1024});
    return r;
}

} // namespace lauf_vm
