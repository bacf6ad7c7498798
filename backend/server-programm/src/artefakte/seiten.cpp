// The pages host "af.<host>": every request for it is answered here (frame, files, sandbox links,
// scripts, the session carry-over) except the artefact JSON routes, the engine status and the
// design tokens, which go on to the router from the page's own origin.
#include "artefakte/artefakte.hpp"

#include <charconv>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

namespace {

SeitenDienste& dienste() {
    static SeitenDienste d;
    return d;
}

bool kopf_gleich(const http::Anfrage& anfrage, std::string_view name, std::string_view wert) {
    const std::string* k = anfrage.kopf(name);
    if (!k || !lib::sichtbar(*k) || k->size() != wert.size())
        return false;
    for (size_t i = 0; i < wert.size(); ++i)
        if (std::tolower(static_cast<unsigned char>((*k)[i])) != wert[i])
            return false;
    return true;
}

http::Antwort umleiten(uint16_t status, std::string ziel) {
    http::Antwort a = http::Antwort::leer(status);
    a.kopf_setzen("location", std::move(ziel));
    return a;
}

http::Antwort fehler_antwort(const lib::Fehler& f) {
    return http::Antwort::json(nlohmann::json{{"fehler", f.kennung}, {"meldung", f.meldung}}, f.status);
}

// ---------------------------------------------------------------- session carry-over codes

struct Uebergabe {
    std::string token, konto_id, ziel;
    int64_t ablauf_ms = 0;
};

struct Uebergaben {
    std::mutex mutex;
    std::unordered_map<std::string, Uebergabe> codes;
};

Uebergaben& uebergaben() {
    static Uebergaben u;
    return u;
}

constexpr int64_t CODE_GUELTIG_MS = 60'000;

std::string code_ausgeben(Uebergabe u) {
    std::string code = lib::zufall_kennung(24);
    const int64_t jetzt = lib::jetzt_ms();
    u.ablauf_ms = jetzt + CODE_GUELTIG_MS;
    auto& alle = uebergaben();
    std::lock_guard sperre(alle.mutex);
    std::erase_if(alle.codes, [jetzt](const auto& e) { return e.second.ablauf_ms < jetzt; });
    alle.codes.emplace(code, std::move(u));
    return code;
}

std::optional<Uebergabe> code_einloesen(const std::string& code) {
    auto& alle = uebergaben();
    std::lock_guard sperre(alle.mutex);
    const auto it = alle.codes.find(code);
    if (it == alle.codes.end())
        return std::nullopt;
    Uebergabe u = std::move(it->second);
    alle.codes.erase(it);
    if (u.ablauf_ms < lib::jetzt_ms())
        return std::nullopt;
    return u;
}

std::optional<std::string> abfrage_wert(const http::Anfrage& anfrage, std::string_view name, bool& doppelt) {
    std::optional<std::string> wert;
    doppelt = false;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == name) {
            if (wert)
                doppelt = true;
            wert = std::move(w);
        }
    return wert;
}

int64_t sitzung_sekunden(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    auto db = zustand.db();
    if (dienste().sitzung_stunden_lesen)
        return dienste().sitzung_stunden_lesen(db.verbindung(), konto_id, 30);
    return 30 * 86400;
}

std::string schema(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().https ? "https" : "http";
}

// The pages host's half of the sign-in: the code of the app host's redirect becomes the session
// cookie of this host alone, then the browser goes on to the page.
http::Antwort uebernehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    bool doppelt = false;
    const auto code = abfrage_wert(anfrage, "code", doppelt);
    const auto u = code && !doppelt ? code_einloesen(*code) : std::nullopt;
    if (!u)
        return fehler_antwort(lib::Fehler(400, "code_ungueltig", "Anmeldecode ungültig oder abgelaufen."));
    // Lax, not Strict: "localhost" and "af.localhost" are two sites, so every way from the app's host
    // (this very redirect chain among them) is a cross-site navigation. Writes still need the
    // x-zelta header, which no other site can send.
    const std::string cookie = anmeldung::sitzungs_cookie(
        u->token, zustand.konfig().https, sitzung_sekunden(zustand, u->konto_id), std::nullopt, "Lax");
    http::Antwort a = umleiten(303, u->ziel);
    a.kopf_setzen("set-cookie", cookie);
    a.kopf_setzen("cache-control", "no-store");
    return a;
}

// A sandbox link: /<name>/@<nr>/_s/<token>[/<file>]. Nothing when the path is none.
struct SandkastenPfad {
    std::string name;
    int64_t nr = 0;
    std::string token;
    std::optional<std::string> datei;
};

std::optional<SandkastenPfad> sandkasten_pfad(std::string_view pfad) {
    if (pfad.empty() || pfad.front() != '/')
        return std::nullopt;
    pfad.remove_prefix(1);
    auto segment = [&pfad]() -> std::optional<std::string_view> {
        const auto s = pfad.find('/');
        if (s == std::string_view::npos)
            return std::nullopt;
        std::string_view teil = pfad.substr(0, s);
        pfad.remove_prefix(s + 1);
        return teil;
    };
    const auto name = segment();
    const auto version = segment();
    const auto s = segment();
    if (!name || !version || !s || *s != "_s" || version->empty() || version->front() != '@')
        return std::nullopt;
    const auto nr = ganzzahl_lesen(version->substr(1));
    if (!nr)
        return std::nullopt;
    SandkastenPfad p{std::string(*name), *nr, "", std::nullopt};
    const auto ende = pfad.find('/');
    if (ende == std::string_view::npos) {
        p.token = std::string(pfad);
    } else {
        p.token = std::string(pfad.substr(0, ende));
        p.datei = std::string(pfad.substr(ende + 1));
    }
    return p;
}

http::Antwort sandkasten_ausliefern(ereignisse::ServerZustand& zustand, const SandkastenPfad& p) {
    std::optional<Artefakt> a;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql(ARTEFAKT_SQL);
            a = artefakt_abfragen(s, p.name);
            s.reset();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    if (!a)
        throw lib::fehler_nicht_gefunden();
    std::string_view token = p.token;
    std::string thema = "dunkel";
    if (token.size() >= 2 && token[token.size() - 2] == '.' && (token.back() == 'h' || token.back() == 'd')) {
        thema = token.back() == 'h' ? "hell" : "dunkel";
        token.remove_suffix(2);
    }
    if (p.nr < 1 || p.nr > a->fassung || !sandkasten_pruefen(zustand, p.name, p.nr, token))
        throw lib::fehler_nicht_gefunden();
    if (!p.datei)
        return umleiten(308, "/" + p.name + "/@" + std::to_string(p.nr) + "/_s/" + p.token + "/");
    return datei_ausliefern(zustand, *a, p.nr, *p.datei, thema);
}

http::Antwort seite_bedienen(ereignisse::ServerZustand& zustand, http::Anfrage& anfrage,
                             const std::string& haupt) {
    const std::string& pfad_roh = anfrage.pfad.empty() ? std::string("/") : anfrage.pfad;
    const std::string_view pfad = pfad_roh;
    if (pfad == "/_zelta/daten.js") {
        http::Antwort a = http::Antwort::text(200, std::string(daten_skript()));
        a.kopf_setzen("content-type", "text/javascript; charset=utf-8");
        a.kopf_setzen("cache-control", "no-cache");
        return a;
    }
    if (pfad == "/_zelta/mein-plan.js") {
        if (!dienste().mein_plan_skript)
            throw lib::fehler_nicht_gefunden();
        http::Antwort a = http::Antwort::text(200, std::string(dienste().mein_plan_skript()));
        a.kopf_setzen("content-type", "text/javascript; charset=utf-8");
        a.kopf_setzen("cache-control", "no-cache");
        return a;
    }
    if (pfad == "/_zelta/uebersicht.js") {
        http::Antwort a = http::Antwort::text(200, std::string(uebersicht_skript()));
        a.kopf_setzen("content-type", "text/javascript; charset=utf-8");
        a.kopf_setzen("cache-control", "no-cache");
        return a;
    }
    if (pfad == "/_zelta/anmelden")
        return uebernehmen(anfrage, zustand);
    if (auto s = sandkasten_pfad(pfad))
        return sandkasten_ausliefern(zustand, *s);
    if (fremder_abruf(anfrage))
        throw lib::fehler_nicht_gefunden();
    const std::string sch = schema(zustand);
    std::optional<sitzung::Angemeldet> wer;
    try {
        wer = sitzung::sitzung_pruefen(anfrage, zustand);
    } catch (const std::exception&) {
        // Every refusal counts as not signed in here.
    }
    if (!wer) {
        const std::string* accept = anfrage.kopf("accept");
        if (accept && lib::sichtbar(*accept) && accept->find("text/html") != std::string::npos) {
            const std::string zurueck =
                sch + "://af." + haupt + pfad_roh + (anfrage.abfrage.empty() ? "" : "?" + anfrage.abfrage);
            return umleiten(303, sch + "://" + haupt + "/?weiter=" + prozent_kodieren(zurueck));
        }
        throw sitzung::fehler_nicht_angemeldet();
    }
    if (pfad == "/_zelta/uebersicht.json") {
        if (dienste().uebersicht_daten)
            return dienste().uebersicht_daten(zustand, *wer, anfrage);
        throw lib::fehler_nicht_gefunden();
    }
    if (pfad == "/plan" || pfad == "/plan/") {
        if (wer->konto.rolle == "staff" && wer->konto.hauptnutzer && dienste().plan_seite)
            return dienste().plan_seite(zustand, *wer, anfrage.abfrage);
        throw lib::fehler_nicht_gefunden();
    }
    const bool dokument = kopf_gleich(anfrage, "sec-fetch-dest", "document");
    std::string_view rest = pfad;
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    const auto trenner = rest.find('/');
    const std::string_view erstes = rest.substr(0, trenner);
    if (erstes.empty()) {
        if (dienste().uebersicht_seite)
            return dienste().uebersicht_seite(zustand, *wer, haupt, sch);
        throw lib::fehler_nicht_gefunden();
    }
    if (erstes == "_mein-plan") {
        if (dienste().mein_plan_seite)
            return dienste().mein_plan_seite(zustand, *wer, anfrage.abfrage, haupt, sch);
        throw lib::fehler_nicht_gefunden();
    }
    if (trenner == std::string_view::npos)
        return umleiten(308, "/" + std::string(erstes) + "/");
    std::string_view teil = rest.substr(trenner + 1);
    Artefakt a;
    int64_t nr = 0;
    std::string datei(teil);
    // Whether a page file runs in the sandbox, read in the same hold as the artefact.
    bool fremd = true;
    {
        // Only reads: a read connection, so that pages do not queue behind the writer.
        auto db = zustand.lesen();
        a = artefakt_laden(db, std::string(erstes), *wer);
        nr = a.fassung;
        if (!teil.empty() && teil.front() == '@') {
            const auto s = teil.find('/');
            if (auto n = ganzzahl_lesen(teil.substr(1, s == std::string_view::npos ? teil.npos : s - 1))) {
                nr = *n;
                datei = s == std::string_view::npos ? std::string() : std::string(teil.substr(s + 1));
            }
        }
        if (a.art != "datei" && a.art != "plan" && nr >= 1 && nr <= a.fassung && wer->konto.id == a.konto_id)
            fremd = fassung_fremd(db, a.id, nr, zustand.konfig().art == "lokal");
    }
    if (a.art == "plan")
        return umleiten(303, "/_mein-plan/#p-" + a.projekt_id.value_or(""));
    if (nr < 1 || nr > a.fassung)
        throw lib::fehler_nicht_gefunden();
    if (a.art == "datei") {
        if (datei.empty())
            return datei_seite(zustand, *wer, a, nr, haupt, sch);
        if (datei == "_herunterladen")
            return datei_ergebnis_ausliefern(zustand, a, nr, false);
        if (datei.starts_with("_inhalt/"))
            return datei_ergebnis_ausliefern(zustand, a, nr, true);
        throw lib::fehler_nicht_gefunden();
    }
    if (datei.empty())
        return rahmen_seite(zustand, *wer, a, nr, haupt, sch);
    if (datei == "_herunterladen")
        return seite_herunterladen(zustand, a, nr);
    if (datei.starts_with("_inhalt/"))
        datei.erase(0, 8);
    if (!fremd)
        return datei_ausliefern(zustand, a, nr, datei, std::nullopt);
    const std::string nr_text = std::to_string(nr);
    if (!dokument || !(datei.empty() || datei == "index.html"))
        return umleiten(303, "/" + a.name + "/@" + nr_text + "/_s/" +
                                 sandkasten_zeichen(zustand, a.name, nr, *wer) + "/" + datei +
                                 (anfrage.abfrage.empty() ? "" : "?" + anfrage.abfrage));
    return umleiten(303, "/" + a.name + "/@" + nr_text + "/");
}

} // namespace

void dienste_setzen(SeitenDienste d) {
    dienste() = std::move(d);
}

std::optional<std::string> seiten_host(const http::Anfrage& anfrage) {
    const std::string* host = anfrage.kopf("host");
    if (!host || !lib::sichtbar(*host) || !host->starts_with("af."))
        return std::nullopt;
    return host->substr(3);
}

bool fremder_abruf(const http::Anfrage& anfrage) {
    if (!kopf_gleich(anfrage, "sec-fetch-site", "cross-site"))
        return false;
    const std::string* modus = anfrage.kopf("sec-fetch-mode");
    return modus && lib::sichtbar(*modus) && !kopf_gleich(anfrage, "sec-fetch-mode", "navigate");
}

http::Antwort seiten_weiche(ereignisse::ServerZustand& zustand, http::Anfrage& anfrage,
                            const http::Weiter& weiter) {
    const auto haupt = seiten_host(anfrage);
    if (!haupt)
        return weiter(anfrage);
    const std::string_view pfad = anfrage.pfad;
    if (pfad == "/api/v1/artefakte" ||
        (pfad.starts_with("/api/v1/artefakte/") && pfad != "/api/v1/artefakte/anmelden") ||
        pfad == "/api/v1/engine-status" || pfad.starts_with("/design-tokens/"))
        return weiter(anfrage);
    try {
        return seite_bedienen(zustand, anfrage, *haupt);
    } catch (const lib::Fehler& f) {
        return fehler_antwort(f);
    } catch (...) {
        return http::ausnahme_antwort(std::current_exception());
    }
}

http::Schicht seiten_schicht(ereignisse::ServerZustand& zustand) {
    return [&zustand](http::Anfrage& anfrage, const http::Weiter& weiter) {
        return seiten_weiche(zustand, anfrage, weiter);
    };
}

http::Antwort anmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    bool doppelt = false;
    const auto ziel = abfrage_wert(anfrage, "ziel", doppelt);
    if (!ziel || doppelt)
        throw lib::TextFehler(400, "Abfrage ungültig: genau ein „ziel“ erwartet.");
    const std::string* host_kopf = anfrage.kopf("host");
    const std::string host = host_kopf && lib::sichtbar(*host_kopf) ? *host_kopf : std::string();
    const std::string praefix = schema(zustand) + "://af." + host + "/";
    if (!ziel->starts_with(praefix))
        throw lib::Fehler(400, "ziel_ungueltig", "Ziel gehört nicht zu diesem OS.");
    if (!lib::sichtbar(*ziel))
        throw lib::Fehler(400, "ziel_ungueltig", "Ziel gehört nicht zu diesem OS.");
    const auto zugang = sitzung::token_aus_anfrage(anfrage.kopfzeilen);
    if (!zugang)
        throw sitzung::fehler_nicht_angemeldet();
    const std::string code = code_ausgeben(Uebergabe{zugang->token, wer.konto.id, *ziel, 0});
    http::Antwort a = umleiten(303, praefix + "_zelta/anmelden?code=" + code);
    a.kopf_setzen("cache-control", "no-store");
    return a;
}

} // namespace artefakte
