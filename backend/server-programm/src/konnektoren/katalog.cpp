// The agent tools a connection brings: six for GitHub, seven each for Google and Microsoft.
#include "konnektoren/konnektoren.hpp"

namespace konnektoren {

namespace {

using json = nlohmann::json;

json text_param(const char* beschreibung = nullptr) {
    json p{{"type", "string"}};
    if (beschreibung)
        p["description"] = beschreibung;
    return p;
}

json zahl_param() {
    return json{{"type", "integer"}};
}

json schema(json eigenschaften, std::vector<const char*> pflicht = {}) {
    json s{{"type", "object"}, {"properties", std::move(eigenschaften)}};
    if (!pflicht.empty())
        s["required"] = pflicht;
    return s;
}

json schema_leer() {
    return schema(json::object());
}
json schema_repo() {
    return schema({{"repo", text_param()}}, {"repo"});
}
json schema_repo_nummer() {
    return schema({{"repo", text_param()}, {"nummer", zahl_param()}}, {"repo", "nummer"});
}
json schema_kommentar() {
    return schema({{"repo", text_param()}, {"nummer", zahl_param()}, {"text", text_param()}},
                  {"repo", "nummer", "text"});
}
json schema_frage() {
    return schema({{"frage", text_param()}}, {"frage"});
}
json schema_id() {
    return schema({{"id", text_param()}}, {"id"});
}
json schema_zeitraum() {
    return schema(
        {{"von", text_param("RFC 3339, Standard jetzt")}, {"bis", text_param("RFC 3339, Standard +7 Tage")}});
}
json schema_entwurf() {
    return schema({{"an", text_param()}, {"betreff", text_param()}, {"text", text_param()}},
                  {"an", "betreff", "text"});
}
json schema_termin() {
    return schema({{"titel", text_param()},
                   {"start", text_param("RFC 3339")},
                   {"ende", text_param("RFC 3339")},
                   {"ort", text_param()}},
                  {"titel", "start", "ende"});
}
json schema_hochladen() {
    return schema({{"pfad", text_param("Datei im Arbeitsordner")}, {"name", text_param()}}, {"pfad"});
}

} // namespace

std::vector<werkzeuge::WerkzeugEintrag> werkzeuge_katalog(std::string_view art) {
    if (art == "github")
        return {
            {"github__repos", "GitHub: eigene Repositories (zuletzt geändert zuerst).", schema_leer, true},
            {"github__issues", "GitHub: offene Issues eines Repos (repo = besitzer/name).", schema_repo,
             true},
            {"github__issue_lesen", "GitHub: Issue mit Kommentaren lesen.", schema_repo_nummer, true},
            {"github__prs", "GitHub: offene Pull Requests eines Repos.", schema_repo, true},
            {"github__pr_lesen", "GitHub: Pull Request mit geänderten Dateien lesen.", schema_repo_nummer,
             true},
            {"github__kommentieren",
             "GitHub: Kommentar an Issue oder Pull Request schreiben. Braucht Freigabe.", schema_kommentar,
             false},
        };
    if (art == "google")
        return {
            {"google__mail_suchen",
             "Gmail: Mails suchen (Gmail-Suchsyntax). Liefert Id, Absender, Betreff, Datum, Auszug.",
             schema_frage, true},
            {"google__mail_lesen", "Gmail: eine Mail ganz lesen (Id aus mail_suchen).", schema_id, true},
            {"google__kalender_termine", "Google Kalender: Termine im Zeitraum.", schema_zeitraum, true},
            {"google__drive_suchen", "Google Drive: Dateien nach Namen suchen.", schema_frage, true},
            {"google__mail_entwurf", "Gmail: Mail-Entwurf anlegen (wird nicht gesendet). Braucht Freigabe.",
             schema_entwurf, false},
            {"google__termin_anlegen", "Google Kalender: Termin anlegen. Braucht Freigabe.", schema_termin,
             false},
            {"google__drive_hochladen",
             "Google Drive: Datei aus dem Arbeitsordner hochladen. Braucht Freigabe.", schema_hochladen,
             false},
        };
    if (art == "microsoft")
        return {
            {"microsoft__mail_suchen", "Outlook: Mails suchen. Liefert Id, Absender, Betreff, Datum, Auszug.",
             schema_frage, true},
            {"microsoft__mail_lesen", "Outlook: eine Mail ganz lesen (Id aus mail_suchen).", schema_id, true},
            {"microsoft__kalender_termine", "Outlook-Kalender: Termine im Zeitraum.", schema_zeitraum, true},
            {"microsoft__onedrive_suchen", "OneDrive: Dateien suchen.", schema_frage, true},
            {"microsoft__mail_entwurf",
             "Outlook: Mail-Entwurf anlegen (wird nicht gesendet). Braucht Freigabe.", schema_entwurf, false},
            {"microsoft__termin_anlegen", "Outlook-Kalender: Termin anlegen. Braucht Freigabe.",
             schema_termin, false},
            {"microsoft__onedrive_hochladen",
             "OneDrive: Datei aus dem Arbeitsordner hochladen. Braucht Freigabe.", schema_hochladen, false},
        };
    return {};
}

} // namespace konnektoren
