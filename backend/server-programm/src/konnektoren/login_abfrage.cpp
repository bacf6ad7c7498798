// Website sign-in requests: the login and code tools of an account's chat, the registry of open
// requests the user answers in a popup, and the answer route. Values go only from a sealed entry
// or the user's answer into the fill command of the browser extension; nothing of them reaches
// the model, an event or a log, and every plaintext copy is wiped before it is released.
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "browser/browser.hpp"
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <fstream>
#include <unordered_set>

#include <openssl/crypto.h>

namespace login_abfrage {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto WARTEZEIT = 600s;
constexpr const char* KEIN_KONTO = "Logins gibt es nur im Chat eines Kontos.";
constexpr const char* SEITE_UNGUELTIG = "seite fehlt oder ist keine gültige Domain (z. B. shop.beispiel.de).";
constexpr const char* PUBLIC_SUFFIX_LISTE = "/usr/share/publicsuffix/public_suffix_list.dat";

using intern::json_wischen;
using intern::wischen;
// A fill command carrying values: wiped when it goes.
using GeheimBefehl = intern::GeheimJson;

// The rules of the public suffix list: plain suffixes, wildcards ("*.ck" as "ck") and exceptions
// ("!www.ck" as "www.ck"). Read once; an unreadable list stays empty and `geladen` false.
struct SuffixListe {
    std::unordered_set<std::string> regeln, platzhalter, ausnahmen;
    bool geladen = false;
};

const SuffixListe& suffix_liste() {
    static const SuffixListe liste = [] {
        SuffixListe l;
        std::ifstream ein(PUBLIC_SUFFIX_LISTE);
        std::string zeile;
        while (std::getline(ein, zeile)) {
            std::string regel(lib::trimmen(zeile));
            if (auto leer = regel.find_first_of(" \t"); leer != std::string::npos)
                regel.resize(leer);
            if (regel.empty() || regel.starts_with("//"))
                continue;
            for (char& c : regel)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            if (regel.starts_with("!"))
                l.ausnahmen.insert(regel.substr(1));
            else if (regel.starts_with("*."))
                l.platzhalter.insert(regel.substr(2));
            else
                l.regeln.insert(regel);
            l.geladen = true;
        }
        return l;
    }();
    return liste;
}

bool ist_oeffentliches_suffix(const std::string& domain) {
    const SuffixListe& l = suffix_liste();
    if (l.regeln.contains(domain))
        return true;
    // "a.ck" under the wildcard "*.ck" is a suffix itself unless an exception names it.
    if (auto punkt = domain.find('.'); punkt != std::string::npos)
        return l.platzhalter.contains(domain.substr(punkt + 1)) && !l.ausnahmen.contains(domain);
    return false;
}

std::optional<std::string> text_oder_nichts(const json& argumente, const char* name) {
    if (!argumente.is_object())
        return std::nullopt;
    auto it = argumente.find(name);
    if (it == argumente.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

werkzeuge::Ausfuehrung fehler(std::string text) {
    return {std::move(text), true};
}

// Takes the request out of the registry when the waiting call ends, however it ends.
struct Austragen {
    std::string id;
    ~Austragen() {
        auto& r = offene_abfragen();
        std::lock_guard sperre(r.mutex);
        r.offen.erase(id);
    }
};

} // namespace

std::optional<std::string> domain_pruefen(std::string_view seite) {
    std::string t = lib::trimmen_unicode(seite);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    std::string_view s = t;
    if (auto p = s.rfind("://"); p != std::string_view::npos)
        s.remove_prefix(p + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    if (auto p = s.rfind('@'); p != std::string_view::npos)
        s.remove_prefix(p + 1);
    s = s.substr(0, s.find(':'));
    if (s.empty() || s.size() > 253)
        return std::nullopt;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return std::nullopt;
    // A single label or a public suffix would let the extension fill every site below it.
    std::string domain(s);
    if (domain.find('.') == std::string::npos || !suffix_liste().geladen || ist_oeffentliches_suffix(domain))
        return std::nullopt;
    return domain;
}

void Antwortkanal::senden(bool abgebrochen) {
    {
        std::lock_guard s(mutex_);
        if (wert_ || zu_)
            return;
        wert_ = abgebrochen;
    }
    wecker_.notify_all();
}

void Antwortkanal::schliessen() {
    {
        std::lock_guard s(mutex_);
        zu_ = true;
    }
    wecker_.notify_all();
}

std::optional<bool> Antwortkanal::warten(const std::shared_ptr<Antwortkanal>& kanal, lib::Uhr& uhr,
                                         std::chrono::milliseconds frist, std::stop_token stopp) {
    // The clock's job closes the channel when the time is up; a channel already gone is left alone.
    uhr.nach(frist, [schwach = std::weak_ptr<Antwortkanal>(kanal)] {
        if (auto k = schwach.lock())
            k->schliessen();
    });
    std::unique_lock s(kanal->mutex_);
    kanal->wecker_.wait(s, stopp, [&] { return kanal->wert_.has_value() || kanal->zu_; });
    return kanal->wert_;
}

Abfragen& offene_abfragen() {
    static Abfragen abfragen;
    return abfragen;
}

void abfrage_beenden(const std::string& id, bool abgebrochen) {
    std::shared_ptr<Antwortkanal> kanal;
    {
        auto& r = offene_abfragen();
        std::lock_guard sperre(r.mutex);
        auto it = r.offen.find(id);
        if (it == r.offen.end())
            return;
        kanal = std::move(it->second.antwort);
        r.offen.erase(it);
    }
    if (kanal)
        kanal->senden(abgebrochen);
}

std::variant<json, std::string> fuellen_senden(const ereignisse::ServerZustand& zustand, json befehl,
                                               const std::optional<std::string>& erweiterung_konto,
                                               const std::optional<std::string>& geraet,
                                               const std::optional<std::string>& ort) {
    GeheimBefehl b{std::move(befehl)};
    return browser_ext::befehl_ausfuehren(zustand.uhr(), std::move(b.wert), erweiterung_konto, geraet, ort);
}

werkzeuge::Ausfuehrung login_abfragen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                      const std::optional<std::string>& erweiterung_konto,
                                      const std::optional<std::string>& ort,
                                      const werkzeuge::Werkzeugumgebung& u, const json& argumente,
                                      bool code) {
    if (konto_id.empty())
        return fehler(KEIN_KONTO);
    auto domain = domain_pruefen(text_oder_nichts(argumente, "seite").value_or(""));
    if (!domain)
        return fehler(SEITE_UNGUELTIG);
    std::optional<std::string> geraet = text_oder_nichts(argumente, "geraet");
    if (geraet && lib::trimmen_unicode(*geraet).empty())
        geraet.reset();
    const char* modus = code ? "code" : "login";
    const json tab = argumente.is_object() && argumente.contains("tab") ? argumente["tab"] : json(nullptr);
    json felder = nullptr;
    if (code)
        felder = json{{"code", text_oder_nichts(argumente, "feld").value_or("")}};
    else if (argumente.is_object() && argumente.contains("felder"))
        felder = argumente["felder"];
    const json befehl{
        {"befehl", "fuellen"}, {"art", modus}, {"seite", *domain}, {"tab", tab}, {"felder", felder}};
    const auto fuellen = [&](GeheimBefehl& b) {
        return fuellen_senden(zustand, std::move(b.wert), erweiterung_konto, geraet, ort);
    };
    const auto jetzt = [&zustand] {
        return static_cast<uint64_t>(std::max<int64_t>(0, zustand.uhr().jetzt_ms() / 1000));
    };

    if (!code) {
        std::optional<std::pair<std::string, std::string>> login;
        {
            auto db = zustand.db();
            login = login_laden(db.verbindung(), *zustand.schluessel, konto_id, *domain);
        }
        if (login) {
            GeheimBefehl b{befehl};
            b.wert["benutzer"] = std::move(login->first);
            b.wert["passwort"] = std::move(login->second);
            wischen(login->first);
            wischen(login->second);
            auto r = fuellen(b);
            if (auto* text = std::get_if<std::string>(&r))
                return fehler("Eintragen fehlgeschlagen: " + *text);
            return {"Login eingetragen", false};
        }
    } else {
        std::optional<TotpSchluessel> totp;
        {
            auto db = zustand.db();
            totp = totp_laden(db.verbindung(), *zustand.schluessel, konto_id, *domain);
        }
        if (totp && totp->periode > 0) {
            for (int versuch = 0; versuch < 2; ++versuch) {
                if (versuch == 1) {
                    // The page refused the code: the next one, one second into the next time step.
                    const uint64_t t = jetzt();
                    auto kanal = std::make_shared<Antwortkanal>();
                    const auto warte = std::chrono::seconds(totp->periode - t % totp->periode + 1);
                    Antwortkanal::warten(kanal, zustand.uhr(), warte, u.stopp);
                    if (u.stopp.stop_requested())
                        return fehler("abgebrochen");
                }
                GeheimBefehl b{befehl};
                b.wert["code"] = totp_code(*totp, jetzt());
                auto r = fuellen(b);
                if (auto* text = std::get_if<std::string>(&r))
                    return fehler("Eintragen fehlgeschlagen: " + *text);
                const json& ergebnis = std::get<json>(r);
                const bool abgelehnt = ergebnis.is_object() && ergebnis.contains("abgelehnt") &&
                                       ergebnis["abgelehnt"].is_boolean() &&
                                       ergebnis["abgelehnt"].get<bool>();
                if (!abgelehnt)
                    return {"Code eingetragen", false};
            }
        }
    }

    // Ask the user.
    const std::string id = lib::zufall_kennung(16);
    auto kanal = std::make_shared<Antwortkanal>();
    {
        auto& r = offene_abfragen();
        std::lock_guard sperre(r.mutex);
        r.offen.emplace(id, OffeneAbfrage{kanal, konto_id, *domain, erweiterung_konto, geraet, ort, befehl});
    }
    Austragen austragen{id};
    ereignisse::senden(zustand, konto_id,
                       json{{"art", "login_abfrage"}, {"id", id}, {"modus", modus}, {"seite", *domain}});
    auto wert = Antwortkanal::warten(kanal, zustand.uhr(), WARTEZEIT, u.stopp);
    if (!wert)
        return fehler(u.stopp.stop_requested() ? "abgebrochen" : "Zeitüberschreitung");
    if (*wert)
        return fehler("abgebrochen");
    return {code ? "Code eingetragen" : "Login eingetragen", false};
}

namespace {

http::Antwort abfrage_fehler(uint16_t status, const char* satz) {
    return http::Antwort::json(json{{"fehler", satz}}, status);
}

bool nur_ziffern(const std::string& code) {
    if (code.size() < 6 || code.size() > 8)
        return false;
    for (char c : code)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The answer's texts, wiped once the answer is made whichever it is.
struct EinreichEin {
    std::string benutzer, passwort, code, schluessel;
    bool speichern = false, abbruch = false;
    ~EinreichEin() {
        for (std::string* t : {&benutzer, &passwort, &code, &schluessel})
            OPENSSL_cleanse(t->data(), t->size());
    }
};

http::Antwort einreichen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    EinreichEin ein;
    {
        json koerper;
        try {
            koerper = http::json_koerper(anfrage);
            OPENSSL_cleanse(anfrage.koerper.data(), anfrage.koerper.size());
            const json& o = lib::json_objekt(koerper);
            ein.benutzer = lib::text_feld_opt(o, "benutzer").value_or("");
            ein.passwort = lib::text_feld_opt(o, "passwort").value_or("");
            ein.code = lib::text_feld_opt(o, "code").value_or("");
            ein.schluessel = lib::text_feld_opt(o, "schluessel").value_or("");
            ein.speichern = lib::wahr_feld_opt(o, "speichern").value_or(false);
            ein.abbruch = lib::wahr_feld_opt(o, "abbruch").value_or(false);
        } catch (...) {
            OPENSSL_cleanse(anfrage.koerper.data(), anfrage.koerper.size());
            json_wischen(koerper);
            throw;
        }
        json_wischen(koerper);
    }
    const std::string& id = anfrage.param("id");
    OffeneAbfrage abfrage;
    {
        auto& r = offene_abfragen();
        std::lock_guard sperre(r.mutex);
        auto it = r.offen.find(id);
        if (it == r.offen.end() || wer.konto.id.empty() || it->second.konto_id != wer.konto.id)
            return abfrage_fehler(404, "Diese Abfrage gibt es nicht mehr.");
        abfrage.domain = it->second.domain;
        abfrage.erweiterung_konto = it->second.erweiterung_konto;
        abfrage.geraet = it->second.geraet;
        abfrage.ort = it->second.ort;
        abfrage.befehl = it->second.befehl;
    }
    if (ein.abbruch) {
        abfrage_beenden(id, true);
        return http::Antwort::json(json{{"ergebnis", "abgebrochen"}, {"ok", true}});
    }
    const bool code = abfrage.befehl.value("art", "") == "code";
    GeheimBefehl felder{abfrage.befehl};
    std::optional<TotpSchluessel> totp;
    if (code) {
        EinreichEin getrimmt;
        getrimmt.schluessel = lib::trimmen_unicode(ein.schluessel);
        if (!getrimmt.schluessel.empty()) {
            totp = schluessel_lesen(getrimmt.schluessel);
            if (!totp)
                return abfrage_fehler(400, "Schlüssel ungültig: Base32-Text oder otpauth-Adresse einfügen.");
            const int64_t ms = zustand.uhr().jetzt_ms();
            felder.wert["code"] = totp_code(*totp, static_cast<uint64_t>(std::max<int64_t>(0, ms / 1000)));
        } else {
            getrimmt.code = lib::trimmen_unicode(ein.code);
            if (!nur_ziffern(getrimmt.code))
                return abfrage_fehler(400, "Code eingeben (6 Ziffern).");
            felder.wert["code"] = getrimmt.code;
        }
    } else {
        if (lib::trimmen_unicode(ein.benutzer).empty() || ein.passwort.empty())
            return abfrage_fehler(400, "Benutzername und Passwort eintragen.");
        felder.wert["benutzer"] = ein.benutzer;
        felder.wert["passwort"] = ein.passwort;
    }
    auto r = fuellen_senden(zustand, std::move(felder.wert), abfrage.erweiterung_konto, abfrage.geraet,
                            abfrage.ort);
    if (std::holds_alternative<std::string>(r))
        return abfrage_fehler(502, "Die Browser-Erweiterung hat nicht eingetragen. Ist die Seite offen?");
    const json& ergebnis = std::get<json>(r);
    if (code && ergebnis.is_object() && ergebnis.contains("abgelehnt") && ergebnis["abgelehnt"] == true)
        return abfrage_fehler(422, "Der Code wurde abgelehnt. Neuen Code eingeben.");
    bool gespeichert = false;
    if (ein.speichern && (!code || totp)) {
        auto db = zustand.db();
        auto fehler =
            code ? totp_speichern(db.verbindung(), *zustand.schluessel, wer.konto.id, abfrage.domain, *totp)
                 : login_speichern(db.verbindung(), *zustand.schluessel, wer.konto.id, abfrage.domain,
                                   ein.benutzer, ein.passwort);
        gespeichert = !fehler;
    }
    abfrage_beenden(id, false);
    return http::Antwort::json(json{{"ergebnis", code ? "Code eingetragen" : "Login eingetragen"},
                                    {"gespeichert", gespeichert},
                                    {"ok", true}});
}

} // namespace

http::Router router() {
    http::Router r;
    r.route("POST", "/api/v1/browser/login/{id}", einreichen, {.blockierend = true});
    return r;
}

} // namespace login_abfrage
