// The PC file tools: which arguments reach the desktop app, the command and its time limit, and the
// app's answers as text for the model.
#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pc_dateien {

namespace {

using json = nlohmann::json;

const json* feld(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it == objekt.end() ? nullptr : &*it;
}

std::string text_oder_leer(const json& objekt, const char* name) {
    const auto* f = feld(objekt, name);
    return f && f->is_string() ? f->get<std::string>() : std::string();
}

std::optional<uint64_t> ganzzahl(const json& objekt, const char* name) {
    const auto* f = feld(objekt, name);
    if (!f)
        return std::nullopt;
    if (f->is_number_unsigned())
        return f->get<uint64_t>();
    if (f->is_number_integer() && f->get<int64_t>() >= 0)
        return static_cast<uint64_t>(f->get<int64_t>());
    return std::nullopt;
}

std::string zeilen(const json& eintraege) {
    std::string aus;
    for (const auto& e : eintraege) {
        if (!aus.empty())
            aus += '\n';
        aus += agent::dateieintrag_formatieren(e);
    }
    return aus;
}

std::string nicht_verbunden_text(std::string_view adresse) {
    return fmt::format(
        "Die Zelta-App ist am PC des Nutzers nicht verbunden, deshalb kann auf keine Dateien des PCs "
        "zugegriffen werden. Der Nutzer soll die Zelta-App am PC starten und anmelden (Download und "
        "Anleitung: {}) und es danach noch einmal versuchen.",
        adresse);
}

} // namespace

json argumente_filtern(std::string_view werkzeug, const json& argumente) {
    static constexpr std::array<const char*, 1> PFAD{"pfad"};
    static constexpr std::array<const char*, 6> SUCHE{"ordner", "name", "inhalt", "max", "sekunden", "tiefe"};
    std::span<const char* const> erlaubt;
    if (werkzeug == "pc_lesen" || werkzeug == "pc_liste")
        erlaubt = PFAD;
    else if (werkzeug == "pc_suchen")
        erlaubt = SUCHE;
    json aus = json::object();
    for (const char* name : erlaubt) {
        const auto* f = feld(argumente, name);
        if (!f)
            continue;
        if (f->is_string())
            aus[name] = lib::zeichen_anfang(f->get_ref<const std::string&>(), 500);
        else if (f->is_number())
            aus[name] = *f;
    }
    return aus;
}

uint64_t suchsekunden(const json& argumente) {
    return ganzzahl(argumente, "sekunden").value_or(20);
}

uint64_t frist_sekunden(std::string_view werkzeug, const json& argumente) {
    // A search may take its own time on the PC; the answer still needs the usual margin after it.
    if (werkzeug == "pc_suchen")
        return 100 + std::clamp<uint64_t>(suchsekunden(argumente), 1, 60);
    return 100;
}

std::variant<std::string, std::string> datei_zeigen(const json& antwort, const json& argumente,
                                                    const TextLeser& leser) {
    auto bytes = geheim::base64_lesen(text_oder_leer(antwort, "daten"));
    if (!bytes)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      "Die App schickte keine gültigen Daten.");
    const std::string pfad = text_oder_leer(antwort, "pfad");
    std::string name = text_oder_leer(antwort, "name");
    if (name.empty()) {
        std::string_view p = pfad;
        while (!p.empty() && p.back() == '/')
            p.remove_suffix(1);
        auto schnitt = p.rfind('/');
        name = std::string(schnitt == std::string_view::npos ? p : p.substr(schnitt + 1));
    }
    std::string text = leser ? leser(name, *bytes) : *bytes;
    uint64_t ab = ganzzahl(argumente, "ab").value_or(1);
    if (ab == 0)
        ab = 1;
    const auto* geaendert = feld(antwort, "geaendert");
    std::string kopf = fmt::format("Datei {} ({}, geändert {})\n", pfad, agent::groesse_text(bytes->size()),
                                   geaendert && geaendert->is_string() ? geaendert->get<std::string>() : "?");
    return std::variant<std::string, std::string>(
        std::in_place_index<0>,
        kopf + werkzeuge::text_ausschneiden(std::move(text), ab, ganzzahl(argumente, "anzahl")));
}

std::string liste_zeigen(const json& antwort) {
    const auto* eintraege = feld(antwort, "eintraege");
    const size_t anzahl = eintraege && eintraege->is_array() ? eintraege->size() : 0;
    const std::string ordner = text_oder_leer(antwort, "ordner");
    if (anzahl == 0)
        return fmt::format("Ordner {} ist leer.", ordner);
    const uint64_t gesamt = ganzzahl(antwort, "gesamt").value_or(anzahl);
    const auto* gekuerzt = feld(antwort, "gekuerzt");
    std::string zusatz =
        gekuerzt && *gekuerzt == true ? fmt::format(" (die ersten {} gezeigt)", anzahl) : std::string();
    return fmt::format("Ordner {} – {} Einträge{}:\n{}", ordner, gesamt, zusatz, zeilen(*eintraege));
}

std::string suchergebnis_zeigen(const json& antwort) {
    const auto* treffer = feld(antwort, "treffer");
    const size_t anzahl = treffer && treffer->is_array() ? treffer->size() : 0;
    std::string ordner;
    if (const auto* o = feld(antwort, "ordner"); o && o->is_array())
        for (const auto& e : *o)
            if (e.is_string()) {
                if (!ordner.empty())
                    ordner += ", ";
                ordner += e.get<std::string>();
            }
    const uint64_t geprueft = ganzzahl(antwort, "geprueft").value_or(0);
    std::string text = anzahl > 0
                           ? fmt::format("{} Treffer in {} ({} Einträge geprüft):\n{}", anzahl, ordner,
                                         geprueft, zeilen(*treffer))
                           : fmt::format("Keine Treffer in {} ({} Einträge geprüft).", ordner, geprueft);
    const std::string abgebrochen = text_oder_leer(antwort, "abgebrochen");
    if (abgebrochen == "treffer")
        text +=
            "\nTrefferlimit erreicht, es gibt eventuell mehr. Genauer suchen oder `max` erhöhen (höchstens "
            "200).";
    else if (abgebrochen == "zeit")
        text += fmt::format("\nDie Suche wurde nach {} s abgebrochen, das Ergebnis ist unvollständig. Einen "
                            "engeren Ordner wählen oder `sekunden` erhöhen (höchstens 60).",
                            ganzzahl(antwort, "sekunden").value_or(0));
    return text;
}

namespace {

// The checks before the app is asked (account, device, its capability), the command and the app's
// reply, or the text for the model.
bruecke::BefehlErgebnis app_fragen(std::string_view werkzeug, const json& argumente,
                                   const std::optional<std::string>& konto_id, const std::string& modus,
                                   bool voll, std::string_view adresse,
                                   const std::function<bool()>& gestoppt) {
    if (!konto_id || konto_id->empty())
        return std::string("Kein Konto für den Zugriff auf den PC.");
    std::optional<std::string> geraet;
    if (const auto* g = feld(argumente, "geraet"); g && g->is_string()) {
        std::string t = lib::trimmen_unicode(g->get_ref<const std::string&>());
        if (!t.empty())
            geraet = std::move(t);
    }
    if (!bruecke::geraet_name(*konto_id, geraet))
        return geraet ? *geraet + " ist nicht verbunden." : nicht_verbunden_text(adresse);
    if (!bruecke::geraet_kann(*konto_id, geraet, "pc_dateien"))
        return fmt::format("Die Zelta-App am PC des Nutzers ist zu alt für den Dateizugriff. Der Nutzer soll "
                           "sie aktualisieren (Download: {}) und es danach noch einmal versuchen.",
                           adresse);
    const std::string_view typ = werkzeug == "pc_lesen"    ? "pc.lesen"
                                 : werkzeug == "pc_suchen" ? "pc.suchen"
                                                           : "pc.liste";
    json nutzlast = {{"args", argumente_filtern(werkzeug, argumente)}, {"modus", modus}, {"voll", voll}};
    auto antwort =
        bruecke::befehl_senden(*konto_id, geraet, typ, std::move(nutzlast),
                               std::chrono::seconds(frist_sekunden(werkzeug, argumente)), gestoppt);
    if (auto* fehler = std::get_if<std::string>(&antwort); fehler && *fehler == bruecke::APP_NICHT_VERBUNDEN)
        return nicht_verbunden_text(adresse);
    return antwort;
}

} // namespace

std::variant<std::string, std::string> datei_holen(const std::string& konto_id, const std::string& pfad,
                                                   const std::string& modus, std::string_view adresse,
                                                   const std::function<bool()>& gestoppt) {
    using Antwort = std::variant<std::string, std::string>;
    auto antwort = app_fragen("pc_lesen", {{"pfad", pfad}}, konto_id, modus, true, adresse, gestoppt);
    if (auto* fehler = std::get_if<std::string>(&antwort))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    auto bytes = geheim::base64_lesen(text_oder_leer(std::get<json>(antwort), "daten"));
    if (!bytes)
        return Antwort(std::in_place_index<1>, "Die App schickte keine gültigen Daten.");
    return Antwort(std::in_place_index<0>, std::move(*bytes));
}

std::variant<std::vector<std::string>, std::string>
ordner_holen(const std::string& konto_id, const std::string& ordner, const std::string& modus,
             std::string_view adresse, const std::function<bool()>& gestoppt) {
    using Antwort = std::variant<std::vector<std::string>, std::string>;
    auto antwort = app_fragen("pc_liste", {{"pfad", ordner}}, konto_id, modus, true, adresse, gestoppt);
    if (auto* fehler = std::get_if<std::string>(&antwort))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    std::vector<std::string> namen;
    const auto* eintraege = feld(std::get<json>(antwort), "eintraege");
    if (eintraege && eintraege->is_array())
        for (const auto& e : *eintraege) {
            // The app names each entry by its whole path; its last part is the entry's name.
            const std::string ganz = text_oder_leer(e, "pfad");
            std::string_view p = ganz;
            while (!p.empty() && (p.back() == '/' || p.back() == '\\'))
                p.remove_suffix(1);
            const auto schnitt = p.find_last_of("/\\");
            std::string name(schnitt == std::string_view::npos ? p : p.substr(schnitt + 1));
            if (name.empty())
                continue;
            if (const auto* o = feld(e, "ordner"); o && *o == true)
                name += '/';
            namen.push_back(std::move(name));
        }
    return Antwort(std::in_place_index<0>, std::move(namen));
}

Ergebnis pc_werkzeug(std::string_view werkzeug, const json& argumente,
                     const std::optional<std::string>& konto_id, const std::string& modus, bool voll,
                     const TextLeser& leser, std::string_view adresse,
                     const std::function<bool()>& gestoppt) {
    auto antwort = app_fragen(werkzeug, argumente, konto_id, modus, voll, adresse, gestoppt);
    if (auto* fehler = std::get_if<std::string>(&antwort))
        return {std::move(*fehler), true};
    const json& a = std::get<json>(antwort);
    if (werkzeug == "pc_lesen") {
        auto d = datei_zeigen(a, argumente, leser);
        if (d.index() == 1)
            return {std::move(std::get<1>(d)), true};
        return {std::move(std::get<0>(d)), false};
    }
    if (werkzeug == "pc_suchen")
        return {suchergebnis_zeigen(a), false};
    return {liste_zeigen(a), false};
}

} // namespace pc_dateien
