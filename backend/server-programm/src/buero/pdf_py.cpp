// The runner of the embedded PDF script and the tool body around it: argument checks, target and
// backup, the script's result as German text.
#include "buero/pdf_py.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/datei.hpp"
#include "buero/listen.hpp"
#include "buero/pdf_skript.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

namespace buero::pdf_py {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::mutex laufdaten_sperre;
Laufdaten laufdaten_wert;

bool sicher_ausfuehrbar(const std::string& pfad) {
    struct stat st {};
    return ::stat(pfad.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) &&
           !(st.st_mode & (S_IWGRP | S_IWOTH));
}

std::optional<std::string> interpreter_waehlen(const Laufdaten& d) {
    if (sicher_ausfuehrbar(d.interpreter))
        return d.interpreter;
    std::string_view rest = d.suchpfad;
    while (!rest.empty()) {
        const size_t doppel = rest.find(':');
        const std::string ordner(rest.substr(0, doppel));
        rest = doppel == std::string_view::npos ? std::string_view() : rest.substr(doppel + 1);
        const std::string kandidat = ordner + "/python3";
        if (!ordner.empty() && ::access(kandidat.c_str(), X_OK) == 0)
            return kandidat;
    }
    return std::nullopt;
}

std::string utf8_sauber(std::string_view t) {
    return lib::utf8_gueltig(t) ? std::string(t) : utf8_text(code_punkte(t));
}

std::string letzte_zeile(const std::string& text) {
    std::string t = utf8_sauber(text);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    const size_t p = t.rfind('\n');
    return p == std::string::npos ? t : t.substr(p + 1);
}

std::string text_von(const json& o, const char* name) {
    if (!o.is_object())
        return {};
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> ganz_nicht_negativ(const json& o, const char* name) {
    if (!o.is_object())
        return std::nullopt;
    auto it = o.find(name);
    if (it == o.end() || !(it->is_number_integer() || it->is_number_unsigned()))
        return std::nullopt;
    if (it->is_number_unsigned())
        return static_cast<int64_t>(it->get<uint64_t>());
    const int64_t v = it->get<int64_t>();
    return v >= 0 ? std::optional<int64_t>(v) : std::nullopt;
}

std::string stamm_von(const fs::path& pfad) {
    const std::string name = pfad.filename().string();
    if (name.empty() || !lib::utf8_gueltig(name))
        return "formular";
    const size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return name;
    return name.substr(0, punkt);
}

std::string markdown(const std::vector<std::vector<std::string>>& zeilen) {
    size_t n = 0;
    for (const auto& z : zeilen)
        n = std::max(n, z.size());
    auto zeile = [&](const std::vector<std::string>& z) {
        std::string aus = "| ";
        const auto zellen = markdown_zeile(z, n);
        for (size_t i = 0; i < zellen.size(); ++i)
            aus += (i ? " | " : "") + zellen[i];
        return aus + " |";
    };
    std::string aus = zeile(zeilen.front()) + "\n|";
    for (size_t i = 0; i < n; ++i)
        aus += "---|";
    for (size_t i = 1; i < zeilen.size(); ++i)
        aus += "\n" + zeile(zeilen[i]);
    return aus;
}

} // namespace

Laufdaten laufdaten() {
    std::lock_guard sperre(laufdaten_sperre);
    return laufdaten_wert;
}

void laufdaten_setzen(Laufdaten neu) {
    std::lock_guard sperre(laufdaten_sperre);
    laufdaten_wert = std::move(neu);
}

Ergebnis<json> python_starten(const std::string& aktion, const json& argumente) {
    const Laufdaten d = laufdaten();
    const auto interpreter = interpreter_waehlen(d);
    if (!interpreter)
        return Fehler{fmt::format("Python nicht startbar: {}", "kein Interpreter gefunden")};
    // Form values stay out of the process list: the argument object goes through a file only
    // this user can read.
    PrivatOrdner ordner;
    if (ordner.pfad().empty())
        return Fehler{fmt::format("PDF-Werkzeug abgebrochen: {}", std::strerror(errno))};
    const std::string datei = ordner.pfad() + "/argumente.json";
    {
        const int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0)
            return Fehler{fmt::format("PDF-Werkzeug abgebrochen: {}", std::strerror(errno))};
        const std::string text = argumente.dump(-1, ' ', false, json::error_handler_t::replace);
        const bool gut = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!gut)
            return Fehler{fmt::format("PDF-Werkzeug abgebrochen: {}", std::strerror(errno))};
    }
    lib::ProzessAuftrag auftrag;
    auftrag.programm = *interpreter;
    auftrag.argumente = {"-I", "-", aktion, datei};
    auftrag.umgebung = {"PATH=" + d.suchpfad, "LANG=C.UTF-8", "PYTHONIOENCODING=utf-8"};
    auftrag.eingabe = std::string(skript);
    auftrag.zeitlimit = d.zeitlimit;
    std::optional<std::string> ergebnis_zeile;
    auto ende = lib::prozess_ausfuehren(
        auftrag,
        [&](std::string_view zeile) {
            if (!ergebnis_zeile && zeile.starts_with("@@JSON@@"))
                ergebnis_zeile = std::string(zeile);
            return true;
        },
        std::stop_token());
    if (ende.ende == lib::ProzessEnde::nicht_gestartet)
        return Fehler{fmt::format("Python nicht startbar: {}", ende.fehler)};
    if (ende.ende == lib::ProzessEnde::zeitlimit)
        return Fehler{fmt::format("PDF-Werkzeug abgebrochen: nach {} s beendet",
                                  std::chrono::duration<double>(d.zeitlimit).count())};
    if (ende.ende != lib::ProzessEnde::beendet)
        return Fehler{"PDF-Werkzeug abgebrochen: gestoppt"};
    if (!ergebnis_zeile) {
        const std::string zeile = letzte_zeile(ende.fehlerausgabe);
        return Fehler{
            fmt::format("PDF-Werkzeug ohne Ergebnis: {}", zeile.empty() ? "kein Protokoll" : zeile)};
    }
    std::string_view rest = *ergebnis_zeile;
    while (rest.starts_with("@@JSON@@"))
        rest.remove_prefix(8);
    if (!rest.empty() && rest.back() == '\r')
        rest.remove_suffix(1);
    json wert;
    try {
        wert = json::parse(utf8_sauber(rest));
    } catch (const std::exception& e) {
        return Fehler{fmt::format("PDF-Ergebnis unlesbar: {}", e.what())};
    }
    if (wert.is_object())
        if (auto it = wert.find("fehler"); it != wert.end() && it->is_string())
            return Fehler{it->get<std::string>()};
    return wert;
}

Ergebnis<fs::path> ziel_pfad(const json& argumente, const werkzeuge::Werkzeugumgebung& u,
                             const fs::path& standard) {
    const std::string ziel = lib::trimmen_unicode(text_von(argumente, "ziel"));
    if (ziel.empty())
        return standard;
    auto r = werkzeuge::pfad_aufloesen(u, ziel);
    if (auto* f = std::get_if<std::string>(&r))
        return Fehler{*f};
    return std::get<fs::path>(r);
}

Ergebnis<double> y_mm_lesen(const json& argumente) {
    if (!argumente.is_object() || !argumente.contains("y_mm") || !argumente["y_mm"].is_number())
        return Fehler{"Feld „y_mm“ fehlt."};
    return argumente["y_mm"].get<double>();
}

std::vector<std::string> tabellenzeile(const json& zeile) {
    std::vector<std::string> aus;
    if (zeile.is_array())
        for (const auto& z : zeile)
            aus.push_back(z.is_string() ? z.get<std::string>() : std::string());
    return aus;
}

std::vector<std::string> markdown_zeile(const std::vector<std::string>& zellen, size_t n) {
    std::vector<std::string> aus;
    for (size_t i = 0; i < n; ++i) {
        std::string z;
        if (i < zellen.size())
            for (char c : zellen[i]) {
                if (c == '|')
                    z += "\\";
                z.push_back(c);
            }
        aus.push_back(std::move(z));
    }
    return aus;
}

std::string csv_feld(const std::string& text) {
    if (text.find_first_of("\";\n") == std::string::npos)
        return text;
    std::string aus = "\"";
    for (char c : text) {
        if (c == '"')
            aus.push_back('"');
        aus.push_back(c);
    }
    return aus + "\"";
}

std::string feld_zeile(const json& feld) {
    const std::string w = text_von(feld, "wert");
    return fmt::format("- {} ({}): {}", text_von(feld, "name"), text_von(feld, "typ"),
                       w.empty() ? "(leer)" : w);
}

Ergebnis<std::string> ausfuehren(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    const std::string aktion = text_von(argumente, "aktion");
    const std::string datei = lib::trimmen_unicode(text_von(argumente, "datei"));
    if (!argumente.is_object() || datei.empty())
        return Fehler{"Feld „datei“ fehlt."};
    auto gelesen = datei_lesen(u, datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    const fs::path quelle = std::get<GeleseneDatei>(gelesen).pfad;
    const fs::path standard = quelle.parent_path() / (stamm_von(quelle) + "-ausgefuellt.pdf");
    const std::string quelle_text = utf8_sauber(quelle.string());

    if (aktion == "pdf_felder") {
        auto r = python_starten(aktion, json{{"datei", quelle_text}});
        if (auto* f = fehler_von(r))
            return *f;
        const json& felder =
            std::get<json>(r).is_object() ? std::get<json>(r).value("felder", json()) : json();
        if (!felder.is_array() || felder.empty())
            return fmt::format("{}: keine Formularfelder. Zum Beschriften „pdf_text_setzen“ nutzen.", datei);
        std::string zeilen;
        for (const auto& f : felder)
            zeilen += (zeilen.empty() ? "" : "\n") + feld_zeile(f);
        return fmt::format("{} Feld(er) in {}:\n{}", felder.size(), datei, zeilen);
    }
    if (aktion == "pdf_tabellen") {
        const std::string seiten = lib::trimmen_unicode(text_von(argumente, "seiten"));
        auto r = python_starten(
            aktion, json{{"datei", quelle_text}, {"seiten", seiten.empty() ? json() : json(seiten)}});
        if (auto* f = fehler_von(r))
            return *f;
        const json& e = std::get<json>(r);
        if (e.is_object() && e.value("ohne_text", json()) == json(true))
            return std::string("PDF hat keinen Text – mit bild_text_lesen (OCR) lesen");
        const bool csv = argumente.value("csv", json()) == json(true);
        std::vector<std::string> bloecke, dateien;
        const json seiten_liste = e.is_object() ? e.value("seiten", json()) : json();
        if (seiten_liste.is_array())
            for (const auto& s : seiten_liste) {
                const int64_t nr = ganz_nicht_negativ(s, "seite").value_or(0);
                const json tabs = s.is_object() ? s.value("tabellen", json()) : json();
                if (!tabs.is_array())
                    continue;
                size_t zaehler = 0;
                for (const auto& t : tabs) {
                    ++zaehler;
                    std::vector<std::vector<std::string>> zeilen;
                    if (t.is_array())
                        for (const auto& z : t)
                            zeilen.push_back(tabellenzeile(z));
                    if (zeilen.empty())
                        continue;
                    bloecke.push_back(
                        fmt::format("Tabelle {} auf Seite {}:\n{}", zaehler, nr, markdown(zeilen)));
                    if (!csv)
                        continue;
                    std::string inhalt = "\xEF\xBB\xBF";
                    for (const auto& z : zeilen) {
                        for (size_t i = 0; i < z.size(); ++i)
                            inhalt += (i ? ";" : "") + csv_feld(z[i]);
                        inhalt += "\r\n";
                    }
                    const fs::path ziel =
                        quelle.parent_path() / fmt::format("{}-s{}-t{}.csv", stamm_von(quelle), nr, zaehler);
                    auto w = ergebnis_schreiben(u, ziel, inhalt);
                    if (auto* f = fehler_von(w))
                        return *f;
                    dateien.push_back(anzeige_pfad(u, ziel));
                }
            }
        if (bloecke.empty())
            return std::string("Keine Tabelle gefunden (auf den gewählten Seiten).");
        std::string aus = fmt::format("{} Tabelle(n) aus {}.\n\n", bloecke.size(), datei);
        for (size_t i = 0; i < bloecke.size(); ++i)
            aus += (i ? "\n\n" : "") + bloecke[i];
        if (!dateien.empty()) {
            std::string liste;
            for (const auto& d : dateien)
                liste += (liste.empty() ? "" : ", ") + d;
            aus += "\n\nCSV: " + liste;
        }
        return aus;
    }
    if (aktion == "pdf_ausfuellen" || aktion == "pdf_text_setzen") {
        json skript_argumente{{"datei", quelle_text}};
        int64_t seite = 1;
        if (aktion == "pdf_ausfuellen") {
            if (!argumente.contains("werte") || !argumente["werte"].is_object())
                return Fehler{"Feld „werte“ fehlt (Objekt: Feldname → Wert)."};
            skript_argumente["werte"] = argumente["werte"];
        } else {
            seite = ganz_nicht_negativ(argumente, "seite").value_or(1);
            const std::string text = lib::trimmen_unicode(text_von(argumente, "text"));
            if (text.empty())
                return Fehler{"Feld „text“ fehlt."};
            if (!argumente.contains("x_mm") || !argumente["x_mm"].is_number())
                return Fehler{"Feld „x_mm“ fehlt."};
            auto y = y_mm_lesen(argumente);
            if (auto* f = fehler_von(y))
                return *f;
            skript_argumente["seite"] = seite;
            skript_argumente["text"] = text;
            skript_argumente["x_mm"] = argumente["x_mm"].get<double>();
            skript_argumente["y_mm"] = std::get<double>(y);
            if (argumente.contains("groesse") && argumente["groesse"].is_number())
                skript_argumente["groesse"] = argumente["groesse"].get<double>();
        }
        auto ziel = ziel_pfad(argumente, u, standard);
        if (auto* f = fehler_von(ziel))
            return *f;
        auto sicherung = sicherung_anlegen(std::get<fs::path>(ziel));
        if (auto* f = fehler_von(sicherung))
            return *f;
        const bool gesichert = std::get<std::optional<fs::path>>(sicherung).has_value();
        skript_argumente["ziel"] = utf8_sauber(std::get<fs::path>(ziel).string());
        auto r = python_starten(aktion, skript_argumente);
        if (auto* f = fehler_von(r))
            return *f;
        const json& e = std::get<json>(r);
        const std::string anzeige = anzeige_pfad(u, std::get<fs::path>(ziel));
        const std::string hinweis = gesichert ? " Alte Fassung gesichert." : "";
        if (aktion == "pdf_text_setzen")
            return fmt::format("{} geschrieben: Text auf Seite {}.{}", anzeige, seite, hinweis);
        const int64_t gesetzt = ganz_nicht_negativ(e, "gesetzt").value_or(0);
        const auto unbekannt =
            e.is_object() ? texte_lesen(e.value("unbekannt", json())) : std::vector<std::string>{};
        std::string aus = fmt::format("{} geschrieben: {} Feld(er) gesetzt.{}", anzeige, gesetzt, hinweis);
        if (!unbekannt.empty()) {
            std::string liste;
            for (const auto& n : unbekannt)
                liste += (liste.empty() ? "" : ", ") + n;
            aus += fmt::format(" Nicht gefunden: {}.", liste);
        }
        return aus;
    }
    return Fehler{fmt::format(
        "aktion „{}“ unbekannt (pdf_tabellen, pdf_felder, pdf_ausfuellen, pdf_text_setzen).", aktion)};
}

} // namespace buero::pdf_py
