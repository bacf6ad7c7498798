// The mail tools (Gmail and Outlook through Graph) and the file tools (Drive and OneDrive, with
// the upload of a file from the account's work folder).
#include "konnektoren/ausfuehren_intern.hpp"
#include "konnektoren/konnektoren.hpp"

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace konnektoren {

using namespace werkzeug;

namespace {

constexpr const char* KEINE_MAILS = "Keine Mails gefunden.";
constexpr const char* KEINE_DATEIEN = "Keine Dateien gefunden.";

// Strict base64url without "=": a stray character (also "+" or "/"), an impossible length or set
// bits past the last whole byte refuse the text.
std::optional<std::string> base64url_lesen(std::string_view text) {
    if (text.find_first_of("+/=") != std::string_view::npos)
        return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    standard.append((4 - standard.size() % 4) % 4, '=');
    return basis::base64_lesen(standard);
}

std::string base64url(std::string_view bytes) {
    std::string text = basis::base64(bytes);
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::string suchzeile(std::string_view id, std::string_view datum, std::string_view von,
                      std::string_view betreff, std::string_view auszug) {
    return fmt::format("- id {} · {} · {} · {}\n  {}", id, datum, von, betreff, auszug);
}

std::string lesetext(std::string_view von, std::string_view betreff, std::string_view datum,
                     std::string_view text) {
    return fmt::format("Von: {}\nBetreff: {}\nDatum: {}\n\n{}", von, betreff, datum, text);
}

// A line break in the address would start a header of the model's choosing.
bool adresse_einzeilig(const std::string& an) {
    return an.find_first_of("\r\n") == std::string::npos;
}

constexpr const char* AN_UNGUELTIG = "Feld „an“ ungültig.";

std::string ersetzen(std::string_view text, std::initializer_list<std::pair<char, std::string_view>> regeln) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        bool ersetzt = false;
        for (const auto& [zeichen, durch] : regeln)
            if (c == zeichen) {
                aus += durch;
                ersetzt = true;
                break;
            }
        if (!ersetzt)
            aus += c;
    }
    return aus;
}

std::string hochgeladen(std::string_view name, size_t groesse, const json& antwort) {
    return fmt::format("Hochgeladen: {} ({} Bytes, id {}).", name, groesse, id_oder_fragezeichen(antwort));
}

} // namespace

std::string gmail_kopf(const json& nachricht, std::string_view name) {
    const json& koepfe = feld(feld(nachricht, "payload"), "headers");
    if (!koepfe.is_array())
        return {};
    for (const json& kopf : koepfe) {
        const json& n = feld(kopf, "name");
        if (n.is_string() && basis::ascii_klein(n.get_ref<const std::string&>()) == basis::ascii_klein(name))
            return text_von(kopf, "value");
    }
    return {};
}

std::optional<std::string> mail_klartext(const json& teil) {
    const json& typ = feld(teil, "mimeType");
    if (typ.is_string() && typ.get_ref<const std::string&>() == "text/plain") {
        const json& daten = feld(feld(teil, "body"), "data");
        if (!daten.is_string())
            return std::nullopt;
        std::string_view text = daten.get_ref<const std::string&>();
        while (!text.empty() && text.back() == '=')
            text.remove_suffix(1);
        auto bytes = base64url_lesen(text);
        if (!bytes)
            return std::nullopt;
        return werkzeuge::utf8_ersetzen(*bytes);
    }
    const json& teile = feld(teil, "parts");
    if (!teile.is_array())
        return std::nullopt;
    for (const json& unter : teile)
        if (auto text = mail_klartext(unter))
            return text;
    return std::nullopt;
}

std::variant<HochladeDatei, Fehlertext> hochlade_datei_lesen(const ereignisse::ServerZustand& zustand,
                                                             const std::string& konto_id,
                                                             const json& argumente) {
    const json& pfad_wert = feld(argumente, "pfad");
    if (!pfad_wert.is_string())
        return Fehlertext{"Feld „pfad“ fehlt."};
    const std::string& pfad = pfad_wert.get_ref<const std::string&>();
    const std::filesystem::path wurzel =
        agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt) / konto_id;
    auto ziel = werkzeuge::pfad_unter_wurzel(wurzel, pfad);
    if (auto* abgelehnt = std::get_if<std::string>(&ziel))
        return Fehlertext{std::move(*abgelehnt)};
    const std::filesystem::path& datei = std::get<std::filesystem::path>(ziel);
    // The system's text through strerror_r: several tool calls may fail at once.
    auto fehler = [&pfad](int nummer) {
        return Fehlertext{fmt::format("Datei {}: {}", pfad, std::generic_category().message(nummer))};
    };
    constexpr const char* ZU_GROSS = "Datei zu groß zum Hochladen (höchstens 50 MB).";

    int fd = ::open(datei.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fehler(errno);
    struct Schliessen {
        int fd;
        ~Schliessen() { ::close(fd); }
    } schliessen{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return fehler(errno);
    if (S_ISDIR(info.st_mode))
        return fehler(EISDIR);
    // A link swapped in after the guard's check would lead out of the work folder.
    if (!werkzeuge::geoeffnet_unter_wurzel(fd, wurzel))
        return fehler(EACCES);
    // Refused before anything is read: the file and the request body are each held whole.
    if (info.st_size > static_cast<off_t>(HOCHLADEN_MAX))
        return Fehlertext{ZU_GROSS};

    HochladeDatei aus;
    aus.inhalt.resize(static_cast<size_t>(info.st_size) + 1);
    size_t gelesen = 0;
    for (;;) {
        if (gelesen == aus.inhalt.size()) {
            if (aus.inhalt.size() > HOCHLADEN_MAX)
                return Fehlertext{ZU_GROSS}; // grew while being read
            aus.inhalt.resize(std::min(aus.inhalt.size() * 2, HOCHLADEN_MAX + 1));
        }
        ssize_t n = ::read(fd, aus.inhalt.data() + gelesen, aus.inhalt.size() - gelesen);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fehler(errno);
        }
        if (n == 0)
            break;
        gelesen += static_cast<size_t>(n);
    }
    aus.inhalt.resize(gelesen);

    aus.name = text_lesen(argumente, "name");
    if (aus.name.empty())
        aus.name = werkzeuge::utf8_ersetzen(datei.filename().string());
    if (aus.name.empty())
        aus.name = "datei";
    return aus;
}

namespace werkzeug::mail {

TextOderFehler google_suchen(const Aufruf& a) {
    auto r = a.anfrage("GET", "/gmail/v1/users/me/messages?maxResults=10&q=" +
                                  url_kodieren(text_lesen(a.argumente, "frage")));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json* nachrichten = liste(std::get<json>(r), "messages");
    if (!nachrichten || nachrichten->empty())
        return std::string(KEINE_MAILS);
    std::string aus;
    size_t zahl = 0;
    for (const json& element : *nachrichten) {
        if (zahl++ == 10)
            break;
        const std::string id = text_von(element, "id");
        auto m =
            a.anfrage("GET", fmt::format("/gmail/v1/users/me/messages/{}?format=metadata&"
                                         "metadataHeaders=Subject&metadataHeaders=From&metadataHeaders=Date",
                                         url_kodieren(id)));
        if (auto* f = std::get_if<Fehlertext>(&m))
            return *f;
        const json& nachricht = std::get<json>(m);
        if (!aus.empty())
            aus += '\n';
        aus += suchzeile(id, gmail_kopf(nachricht, "Date"), gmail_kopf(nachricht, "From"),
                         gmail_kopf(nachricht, "Subject"), text_von(nachricht, "snippet"));
    }
    return aus;
}

TextOderFehler google_lesen(const Aufruf& a) {
    auto r = a.anfrage("GET", fmt::format("/gmail/v1/users/me/messages/{}?format=full",
                                          url_kodieren(text_lesen(a.argumente, "id"))));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json& nachricht = std::get<json>(r);
    auto text = mail_klartext(feld(nachricht, "payload"));
    return lesetext(gmail_kopf(nachricht, "From"), gmail_kopf(nachricht, "Subject"),
                    gmail_kopf(nachricht, "Date"), text ? *text : text_von(nachricht, "snippet"));
}

TextOderFehler google_entwurf(const Aufruf& a) {
    const std::string an = text_lesen(a.argumente, "an");
    if (!adresse_einzeilig(an))
        return Fehlertext{AN_UNGUELTIG};
    const std::string roh =
        fmt::format("To: {}\r\nSubject: =?UTF-8?B?{}?=\r\nContent-Type: text/plain; "
                    "charset=UTF-8\r\n\r\n{}",
                    an, basis::base64(text_lesen(a.argumente, "betreff")), text_lesen(a.argumente, "text"));
    auto r = a.anfrage("POST", "/gmail/v1/users/me/drafts",
                       json_koerper(json{{"message", {{"raw", base64url(roh)}}}}));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return fmt::format("Entwurf angelegt (id {}), nicht gesendet.", id_oder_fragezeichen(std::get<json>(r)));
}

TextOderFehler microsoft_suchen(const Aufruf& a) {
    // A quote or backslash of the model's text would end or bend the quoted search term.
    const std::string begriff =
        "\"" + ersetzen(text_lesen(a.argumente, "frage"), {{'\\', "\\\\"}, {'"', "\\\""}}) + "\"";
    auto r = a.anfrage("GET",
                       "/me/messages?$top=10&$select=id,subject,from,receivedDateTime,bodyPreview&$search=" +
                           url_kodieren(begriff));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return zeilen(
        liste(std::get<json>(r), "value"),
        [](const json& e) {
            return suchzeile(text_von(e, "id"), text_von(e, "receivedDateTime"),
                             zeiger_text(e, "/from/emailAddress/address"), text_von(e, "subject"),
                             text_von(e, "bodyPreview"));
        },
        KEINE_MAILS);
}

TextOderFehler microsoft_lesen(const Aufruf& a) {
    auto r = a.anfrage("GET", fmt::format("/me/messages/{}?$select=subject,from,receivedDateTime,body",
                                          url_kodieren(text_lesen(a.argumente, "id"))));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    const json& nachricht = std::get<json>(r);
    std::string inhalt = zeiger_text(nachricht, "/body/content");
    if (zeiger_text(nachricht, "/body/contentType") == "html")
        inhalt = werkzeuge::netz::html_zu_text(inhalt);
    return lesetext(zeiger_text(nachricht, "/from/emailAddress/address"), text_von(nachricht, "subject"),
                    text_von(nachricht, "receivedDateTime"), inhalt);
}

TextOderFehler microsoft_entwurf(const Aufruf& a) {
    const std::string an = text_lesen(a.argumente, "an");
    if (!adresse_einzeilig(an))
        return Fehlertext{AN_UNGUELTIG};
    json koerper = {{"body", {{"content", text_lesen(a.argumente, "text")}, {"contentType", "Text"}}},
                    {"subject", text_lesen(a.argumente, "betreff")},
                    {"toRecipients", json::array({{{"emailAddress", {{"address", an}}}}})}};
    auto r = a.anfrage("POST", "/me/messages", json_koerper(koerper));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return fmt::format("Entwurf angelegt (id {}), nicht gesendet.", id_oder_fragezeichen(std::get<json>(r)));
}

} // namespace werkzeug::mail

namespace werkzeug::dateien {

TextOderFehler google_suchen(const Aufruf& a) {
    // Backslash first, so the escape before an apostrophe is not doubled again.
    const std::string frage = ersetzen(text_lesen(a.argumente, "frage"), {{'\\', "\\\\"}, {'\'', "\\'"}});
    auto r = a.anfrage(
        "GET", "/drive/v3/files?pageSize=20&fields=files(id,name,mimeType,modifiedTime,webViewLink)&q=" +
                   url_kodieren(fmt::format("name contains '{}' and trashed=false", frage)));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return zeilen(
        liste(std::get<json>(r), "files"),
        [](const json& e) {
            return fmt::format("- {} ({}) · {} · {}", text_von(e, "name"), text_von(e, "mimeType"),
                               text_von(e, "modifiedTime"), text_von(e, "webViewLink"));
        },
        KEINE_DATEIEN);
}

TextOderFehler microsoft_suchen(const Aufruf& a) {
    const std::string frage = ersetzen(text_lesen(a.argumente, "frage"), {{'\'', "''"}});
    auto r = a.anfrage("GET", fmt::format("/me/drive/root/search(q='{}')", url_kodieren(frage)));
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return zeilen(
        liste(std::get<json>(r), "value"),
        [](const json& e) {
            return fmt::format("- {} · {} · {}", text_von(e, "name"), text_von(e, "lastModifiedDateTime"),
                               text_von(e, "webUrl"));
        },
        KEINE_DATEIEN);
}

TextOderFehler google_hochladen(const Aufruf& a) {
    auto gelesen = hochlade_datei_lesen(a.zustand, a.konto_id, a.argumente);
    if (auto* f = std::get_if<Fehlertext>(&gelesen))
        return *f;
    const HochladeDatei& datei = std::get<HochladeDatei>(gelesen);
    const std::string grenze = "zelta" + lib::zufall_kennung(6);
    const std::string metadaten =
        json{{"name", datei.name}}.dump(-1, ' ', false, json::error_handler_t::replace);
    Koerper koerper{"multipart/related; boundary=" + grenze, {}};
    std::string& k = koerper.daten;
    k.reserve(datei.inhalt.size() + metadaten.size() + 200);
    k += "--" + grenze + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    k += metadaten;
    k += "\r\n--" + grenze + "\r\nContent-Type: application/octet-stream\r\n\r\n";
    k += datei.inhalt;
    k += "\r\n--" + grenze + "--\r\n";
    auto r = a.anfrage("POST", "/upload/drive/v3/files?uploadType=multipart", koerper);
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return hochgeladen(datei.name, datei.inhalt.size(), std::get<json>(r));
}

TextOderFehler microsoft_hochladen(const Aufruf& a) {
    auto gelesen = hochlade_datei_lesen(a.zustand, a.konto_id, a.argumente);
    if (auto* f = std::get_if<Fehlertext>(&gelesen))
        return *f;
    HochladeDatei& datei = std::get<HochladeDatei>(gelesen);
    Koerper koerper{"application/octet-stream", std::move(datei.inhalt)};
    const size_t groesse = koerper.daten.size();
    auto r = a.anfrage("PUT", fmt::format("/me/drive/root:/{}:/content", url_kodieren(datei.name)), koerper);
    if (auto* f = std::get_if<Fehlertext>(&r))
        return *f;
    return hochgeladen(datei.name, groesse, std::get<json>(r));
}

} // namespace werkzeug::dateien

} // namespace konnektoren
