// The connector tools an agent calls: the choice of the tool by its exact name, the argument
// readers the families share, and the GitHub and calendar tools. Mail and file tools live in
// mail_dateien.cpp.
#include "konnektoren/ausfuehren_intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <charconv>

#include <fmt/format.h>
#include <re2/re2.h>

namespace konnektoren {

namespace werkzeug {

const json& feld(const json& objekt, std::string_view schluessel) {
    static const json nichts;
    if (!objekt.is_object())
        return nichts;
    auto it = objekt.find(schluessel);
    return it == objekt.end() ? nichts : *it;
}

std::string text_von(const json& objekt, std::string_view schluessel) {
    const json& wert = feld(objekt, schluessel);
    return wert.is_string() ? wert.get<std::string>() : std::string();
}

std::string zeiger_text(const json& objekt, std::string_view zeiger) {
    const json* hier = &objekt;
    while (!zeiger.empty()) {
        zeiger.remove_prefix(1); // the "/"
        size_t ende = zeiger.find('/');
        hier = &feld(*hier, zeiger.substr(0, ende));
        zeiger = ende == std::string_view::npos ? std::string_view() : zeiger.substr(ende);
    }
    return hier->is_string() ? hier->get<std::string>() : std::string();
}

std::string json_text(const json& objekt, std::string_view schluessel) {
    return feld(objekt, schluessel).dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* liste(const json& antwort, std::string_view schluessel) {
    const json& wert = schluessel.empty() ? antwort : feld(antwort, schluessel);
    return wert.is_array() ? &wert : nullptr;
}

std::string zeilen(const json* elemente, const std::function<std::string(const json&)>& zeile,
                   std::string_view leer) {
    if (!elemente || elemente->empty())
        return std::string(leer);
    std::string aus;
    for (const json& element : *elemente) {
        if (!aus.empty())
            aus += '\n';
        aus += zeile(element);
    }
    return aus;
}

std::string id_oder_fragezeichen(const json& antwort) {
    const json& id = feld(antwort, "id");
    return id.is_string() ? id.get<std::string>() : "?";
}

} // namespace werkzeug

using namespace werkzeug;

namespace {

constexpr const char* NUMMER_FEHLT = "Feld „nummer“ fehlt.";
constexpr const char* REPO_UNGUELTIG = "Feld „repo“ ungültig (owner/name).";

// owner/name only: the value becomes two path segments, and a "." or ".." segment would let the
// client's path normalisation send the token to another API path of the account.
bool repo_gueltig(const std::string& repo) {
    static const re2::RE2 muster("^[A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+$");
    if (!re2::RE2::FullMatch(repo, muster))
        return false;
    size_t strich = repo.find('/');
    std::string_view besitzer(repo.data(), strich);
    std::string_view name = std::string_view(repo).substr(strich + 1);
    auto nur_punkte = [](std::string_view teil) { return teil == "." || teil == ".."; };
    return !nur_punkte(besitzer) && !nur_punkte(name);
}

std::string login(const json& element) {
    return zeiger_text(element, "/user/login");
}

TextOderFehler github_repos(const Aufruf& a) {
    auto r = a.anfrage("GET", "/user/repos?per_page=30&sort=updated");
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json& antwort = std::get<json>(r);
    return zeilen(
        liste(antwort, ""),
        [](const json& e) {
            return fmt::format("- {} · {} · {}", text_von(e, "full_name"), text_von(e, "description"),
                               text_von(e, "html_url"));
        },
        "Keine Repositories.");
}

TextOderFehler github_liste(const Aufruf& a, std::string_view wort) {
    const std::string repo = text_lesen(a.argumente, "repo");
    if (!repo_gueltig(repo))
        return Fehlertext{REPO_UNGUELTIG};
    auto r = a.anfrage("GET", fmt::format("/repos/{}/{}?state=open&per_page=20", repo, wort));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return zeilen(
        liste(std::get<json>(r), ""),
        [](const json& e) {
            return fmt::format("- #{} {} ({}) · {}", json_text(e, "number"), text_von(e, "title"), login(e),
                               text_von(e, "html_url"));
        },
        "Keine offenen Einträge.");
}

// `nummer` first, then `repo`: the two arguments of the tools on one issue or pull request.
std::optional<Fehlertext> nummer_und_repo(const Aufruf& a, std::optional<int64_t>& nummer,
                                          std::string& repo) {
    nummer = nummer_lesen(a.argumente);
    if (!nummer)
        return Fehlertext{NUMMER_FEHLT};
    repo = text_lesen(a.argumente, "repo");
    if (!repo_gueltig(repo))
        return Fehlertext{REPO_UNGUELTIG};
    return std::nullopt;
}

TextOderFehler github_lesen(const Aufruf& a, bool pull) {
    std::optional<int64_t> nummer;
    std::string repo;
    if (auto fehler = nummer_und_repo(a, nummer, repo))
        return *fehler;
    auto kopf = a.anfrage("GET", fmt::format("/repos/{}/{}/{}", repo, pull ? "pulls" : "issues", *nummer));
    if (auto* f = std::get_if<Fehlertext>(&kopf))
        return *f;
    const json& eintrag = std::get<json>(kopf);
    std::string text = fmt::format("#{} {}\nvon {} · {}\n\n{}", *nummer, text_von(eintrag, "title"),
                                   login(eintrag), text_von(eintrag, "state"), text_von(eintrag, "body"));
    if (pull) {
        auto dateien = a.anfrage("GET", fmt::format("/repos/{}/pulls/{}/files", repo, *nummer));
        if (auto* f = std::get_if<Fehlertext>(&dateien))
            return *f;
        text += "\n\nGeänderte Dateien:";
        if (const json* l = liste(std::get<json>(dateien), ""))
            for (const json& d : *l)
                text += fmt::format("\n- {} (+{} −{})", text_von(d, "filename"), json_text(d, "additions"),
                                    json_text(d, "deletions"));
    }
    auto kommentare = a.anfrage("GET", fmt::format("/repos/{}/issues/{}/comments", repo, *nummer));
    if (auto* f = std::get_if<Fehlertext>(&kommentare))
        return *f;
    if (const json* l = liste(std::get<json>(kommentare), ""))
        for (const json& k : *l)
            text += fmt::format("\n\n— {}: {}", login(k), text_von(k, "body"));
    return werkzeuge::ausgabe_kuerzen(std::move(text));
}

TextOderFehler github_kommentieren(const Aufruf& a) {
    std::optional<int64_t> nummer;
    std::string repo;
    if (auto fehler = nummer_und_repo(a, nummer, repo))
        return *fehler;
    auto r = a.anfrage("POST", fmt::format("/repos/{}/issues/{}/comments", repo, *nummer),
                       json_koerper(json{{"body", text_lesen(a.argumente, "text")}}));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json& adresse = feld(std::get<json>(r), "html_url");
    return fmt::format("Kommentar geschrieben: {}", adresse.is_string() ? adresse.get<std::string>() : "ok");
}

// The start or end of a Google event: dateTime when present (a null one stays empty), else date.
std::string google_zeit(const json& ereignis, std::string_view welche) {
    const json& teil = feld(ereignis, welche);
    if (teil.is_object() && teil.contains("dateTime"))
        return text_von(teil, "dateTime");
    return text_von(teil, "date");
}

TextOderFehler kalender_termine(const Aufruf& a, bool google) {
    auto [von, bis] = zeitraum_lesen(a.argumente);
    const std::string pfad =
        google ? fmt::format("/calendar/v3/calendars/primary/events?singleEvents=true&orderBy=startTime&"
                             "maxResults=20&timeMin={}&timeMax={}",
                             url_kodieren(von), url_kodieren(bis))
               : fmt::format("/me/calendarView?$top=20&startDateTime={}&endDateTime={}", url_kodieren(von),
                             url_kodieren(bis));
    auto r = a.anfrage("GET", pfad);
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json& antwort = std::get<json>(r);
    if (google)
        return zeilen(
            liste(antwort, "items"),
            [](const json& e) {
                std::string zeile = fmt::format("- {} – {}: {}", google_zeit(e, "start"),
                                                google_zeit(e, "end"), text_von(e, "summary"));
                const json& ort = feld(e, "location");
                if (ort.is_string())
                    zeile += fmt::format(" ({})", ort.get<std::string>());
                return zeile;
            },
            "Keine Termine im Zeitraum.");
    return zeilen(
        liste(antwort, "value"),
        [](const json& e) {
            return fmt::format("- {} – {}: {}", zeiger_text(e, "/start/dateTime"),
                               zeiger_text(e, "/end/dateTime"), text_von(e, "subject"));
        },
        "Keine Termine im Zeitraum.");
}

TextOderFehler termin_anlegen(const Aufruf& a, bool google) {
    const std::string titel = text_lesen(a.argumente, "titel");
    const std::string start = text_lesen(a.argumente, "start");
    const std::string ende = text_lesen(a.argumente, "ende");
    json koerper;
    if (google) {
        koerper = {{"summary", titel},
                   {"location", feld(a.argumente, "ort")},
                   {"start", {{"dateTime", start}}},
                   {"end", {{"dateTime", ende}}}};
    } else {
        koerper = {{"subject", titel},
                   {"location", {{"displayName", text_lesen(a.argumente, "ort")}}},
                   {"start", {{"dateTime", start}, {"timeZone", "UTC"}}},
                   {"end", {{"dateTime", ende}, {"timeZone", "UTC"}}}};
    }
    auto r = a.anfrage("POST", google ? "/calendar/v3/calendars/primary/events" : "/me/events",
                       json_koerper(koerper));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return fmt::format("Termin angelegt: {} (id {}).", titel, id_oder_fragezeichen(std::get<json>(r)));
}

using Zweig = TextOderFehler (*)(const Aufruf&);

struct Eintrag {
    std::string_view name;
    Zweig zweig;
};

// The twenty tools, by length of name and then in a fixed order, as the catalogue names them.
constexpr Eintrag TOOLS[] = {
    {"github__prs", [](const Aufruf& a) { return github_liste(a, "pulls"); }},
    {"github__repos", github_repos},
    {"github__issues", [](const Aufruf& a) { return github_liste(a, "issues"); }},
    {"github__pr_lesen", [](const Aufruf& a) { return github_lesen(a, true); }},
    {"google__mail_lesen", mail::google_lesen},
    {"google__mail_suchen", mail::google_suchen},
    {"github__issue_lesen", [](const Aufruf& a) { return github_lesen(a, false); }},
    {"google__drive_suchen", dateien::google_suchen},
    {"google__mail_entwurf", mail::google_entwurf},
    {"github__kommentieren", github_kommentieren},
    {"microsoft__mail_lesen", mail::microsoft_lesen},
    {"google__termin_anlegen", [](const Aufruf& a) { return termin_anlegen(a, true); }},
    {"microsoft__mail_suchen", mail::microsoft_suchen},
    {"google__drive_hochladen", dateien::google_hochladen},
    {"microsoft__mail_entwurf", mail::microsoft_entwurf},
    {"google__kalender_termine", [](const Aufruf& a) { return kalender_termine(a, true); }},
    {"microsoft__termin_anlegen", [](const Aufruf& a) { return termin_anlegen(a, false); }},
    {"microsoft__onedrive_suchen", dateien::microsoft_suchen},
    {"microsoft__kalender_termine", [](const Aufruf& a) { return kalender_termine(a, false); }},
    {"microsoft__onedrive_hochladen", dateien::microsoft_hochladen},
};

} // namespace

JsonOderFehler Aufruf::anfrage(const std::string& methode, const std::string& pfad,
                               const std::optional<Koerper>& koerper) const {
    return api_anfrage(zustand, konto_id, art, methode, pfad, koerper);
}

std::string text_lesen(const json& argumente, std::string_view schluessel) {
    return text_von(argumente, schluessel);
}

std::optional<int64_t> nummer_lesen(const json& argumente) {
    const json& wert = feld(argumente, "nummer");
    if (wert.is_number_integer()) {
        if (wert.is_number_unsigned() && wert.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return wert.get<int64_t>();
    }
    if (!wert.is_string())
        return std::nullopt;
    std::string_view text = wert.get_ref<const std::string&>();
    bool plus = !text.empty() && text.front() == '+';
    if (plus)
        text.remove_prefix(1);
    // from_chars takes a "-" but no "+"; a sign after the "+" would be a second sign.
    if (text.empty() || (plus && text.front() == '-') || (text.front() == '-' && text.size() == 1))
        return std::nullopt;
    int64_t zahl = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), zahl);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return zahl;
}

Koerper json_koerper(const json& objekt) {
    return Koerper{"application/json", objekt.dump(-1, ' ', false, json::error_handler_t::replace)};
}

std::pair<std::string, std::string> zeitraum_lesen(const json& argumente) {
    const json& von = feld(argumente, "von");
    const json& bis = feld(argumente, "bis");
    return {von.is_string() ? von.get<std::string>() : lib::jetzt_text(),
            bis.is_string() ? bis.get<std::string>() : lib::zeitpunkt_in_sekunden(604800)};
}

TextOderFehler werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& name, const json& argumente) {
    size_t trenner = name.find("__");
    if (trenner == std::string::npos)
        return Fehlertext{"Werkzeug unbekannt."};
    for (const Eintrag& eintrag : TOOLS) {
        if (eintrag.name != name)
            continue;
        const Aufruf aufruf{zustand, konto_id, name.substr(0, trenner), argumente};
        try {
            return eintrag.zweig(aufruf);
        } catch (const std::exception& e) {
            return Fehlertext{fmt::format("Werkzeug „{}“ fehlgeschlagen: {}", name, e.what())};
        }
    }
    return Fehlertext{fmt::format("Werkzeug „{}“ gibt es nicht.", name)};
}

} // namespace konnektoren
