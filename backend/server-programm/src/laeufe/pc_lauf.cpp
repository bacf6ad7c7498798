// A run's place on the user's PC: each tool operation is one command to the desktop app over the
// bridge, which carries it out in the run's folder there and answers with its result.
#include "laeufe/antwort_felder.hpp"
#include "laeufe/laeufe.hpp"

#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lauf_pc {

namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* NUR_MAIN = "Absolute Pfade gibt es nur für Main auf dem Owner-PC.";
constexpr const char* UNGUELTIGE_DATEN = "Gerät schickte keine gültigen Daten.";

std::string text_von(const json& antwort, const char* name) {
    if (!antwort.is_object())
        return {};
    auto it = antwort.find(name);
    return it != antwort.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// `exit` as the PC reports it: an integer kept to its low 32 bits, anything else -1.
int32_t exit_von(const json& antwort) {
    if (!antwort.is_object())
        return -1;
    auto it = antwort.find("exit");
    if (it == antwort.end())
        return -1;
    if (it->is_number_unsigned()) {
        const uint64_t u = it->get<uint64_t>();
        if (u > uint64_t(std::numeric_limits<int64_t>::max()))
            return -1;
        return static_cast<int32_t>(static_cast<uint32_t>(u));
    }
    if (it->is_number_integer())
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(it->get<int64_t>())));
    return -1;
}

std::variant<std::string, std::string> daten_lesen(const json& antwort) {
    using Antwort = std::variant<std::string, std::string>;
    auto bytes = geheim::base64_lesen(text_von(antwort, "daten"));
    if (!bytes)
        return Antwort(std::in_place_index<1>, UNGUELTIGE_DATEN);
    return Antwort(std::in_place_index<0>, std::move(*bytes));
}

std::variant<std::string, std::string> fehler_text(std::string text) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, std::move(text));
}

} // namespace

PcLauf::PcLauf(std::string konto_id, std::string lauf_id, std::string modus_text)
    : konto(std::move(konto_id)), lauf(std::move(lauf_id)), modus(std::move(modus_text)) {}

std::string PcLauf::ordner() const {
    std::lock_guard sperre(ordner_mutex_);
    return ordner_;
}

void PcLauf::ordner_setzen(std::string neu) const {
    std::lock_guard sperre(ordner_mutex_);
    ordner_ = std::move(neu);
}

void ordner_merken(const PcLauf& ort, const json& antwort) {
    std::string ordner = text_von(antwort, "ordner");
    if (!ordner.empty())
        ort.ordner_setzen(std::move(ordner));
}

void auf_pc_warten(const PcLauf& ort) {
    const auto& zeiten = lauf_extern::wartezeiten();
    const auto frist = std::chrono::steady_clock::now() + zeiten.pc_warten;
    while (!bruecke::geraet_name(ort.konto, ort.geraet)) {
        if (std::chrono::steady_clock::now() >= frist)
            return;
        std::this_thread::sleep_for(zeiten.pc_takt);
    }
}

PcErgebnis pc_befehl(json args, const PcLauf& ort, std::string_view name, uint64_t sekunden) {
    if (args.is_object() && !ort.modus.empty())
        args["modus"] = ort.modus;
    const auto frist = std::chrono::seconds(sekunden) + std::chrono::seconds(20) +
                       std::chrono::seconds(name == "shell" ? 60 : 0);
    if (ort.nachstarten)
        auf_pc_warten(ort);
    const json nutzlast = {
        {"lauf", ort.lauf}, {"name", name}, {"args", std::move(args)}, {"bereich", ort.bereich}};
    auto ergebnis = bruecke::befehl_senden(ort.konto, ort.geraet, "lauf.werkzeug", nutzlast, frist);
    auto* fehler = std::get_if<std::string>(&ergebnis);
    if (!fehler || !ort.nachstarten || fehler->find("lauf.start fehlt") == std::string::npos)
        return ergebnis;
    // The app forgot the run (restarted in between): announce it once more and try once again.
    bruecke::an_geraet_senden(ort.konto, ort.geraet, "lauf.start", {{"lauf", ort.lauf}, {"auftrag", ""}});
    std::this_thread::sleep_for(lauf_extern::wartezeiten().pc_nachstart);
    return bruecke::befehl_senden(ort.konto, ort.geraet, "lauf.werkzeug", nutzlast, frist);
}

std::variant<werkzeuge::BefehlErgebnis, std::string> PcLauf::shell_ausfuehren(const std::string& befehl,
                                                                              uint64_t zeitlimit_s) const {
    const uint64_t sekunden = std::clamp<uint64_t>(zeitlimit_s, 1, std::max<uint64_t>(1, max_sekunden));
    auto r = pc_befehl({{"befehl", befehl}, {"sekunden", sekunden}}, *this, "shell", sekunden);
    if (auto* fehler = std::get_if<std::string>(&r))
        return std::move(*fehler);
    const json& antwort = std::get<json>(r);
    ordner_merken(*this, antwort);
    return werkzeuge::BefehlErgebnis{text_von(antwort, "stdout"), exit_von(antwort),
                                     text_von(antwort, "stderr")};
}

std::variant<std::string, std::string> PcLauf::bytes_lesen(std::string_view pfad) const {
    auto r = pc_befehl({{"pfad", pfad}}, *this, "lesen", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return fehler_text(std::move(*fehler));
    return daten_lesen(std::get<json>(r));
}

std::optional<std::string> PcLauf::datei_schreiben(std::string_view pfad, std::string_view bytes) const {
    auto r = pc_befehl({{"pfad", pfad}, {"daten", geheim::base64(bytes)}}, *this, "schreiben", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return std::move(*fehler);
    return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> PcLauf::ordner_lesen(std::string_view pfad) const {
    using Antwort = std::variant<std::vector<std::string>, std::string>;
    auto r = pc_befehl({{"pfad", pfad}}, *this, "liste", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    ordner_merken(*this, std::get<json>(r));
    return Antwort(std::in_place_index<0>, lauf_antwort::texte(std::get<json>(r), "eintraege"));
}

std::variant<std::vector<std::string>, std::string> PcLauf::alle_dateien() const {
    using Antwort = std::variant<std::vector<std::string>, std::string>;
    auto r = pc_befehl(json::object(), *this, "dateien", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    return Antwort(std::in_place_index<0>, lauf_antwort::texte(std::get<json>(r), "dateien"));
}

std::optional<std::string> PcLauf::ordner_erstellen(std::string_view pfad) const {
    auto r = pc_befehl({{"pfad", pfad}}, *this, "ordner", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return std::move(*fehler);
    return std::nullopt;
}

void PcLauf::lauf_beenden() const {
    bruecke::an_geraet_senden(konto, geraet, "lauf.ende", {{"lauf", lauf}});
}

std::string PcLauf::ortsname() const {
    return werkzeuge::ort_benennen("pc", lib::trimmen_unicode(ordner()));
}

std::variant<nlohmann::json, std::string> PcLauf::werkzeug_einrichten(const json& argumente) const {
    json args = argumente;
    if (args.is_object() && (!args.contains("konto") || args["konto"].is_null()))
        args["konto"] = konto;
    return pc_befehl(std::move(args), *this, "werkzeug_einrichten", 900);
}

std::variant<nlohmann::json, std::string> PcLauf::bildschirm_aktion(const json& aktion) const {
    // Never carried out on this machine: the run's screen is the PC's.
    return bruecke::bedienen_aktion_senden(
        bruecke::LaufZiel{konto, lauf, geraet, lauf_extern::wartezeiten().bildschirm}, aktion,
        [](const json&) -> bruecke::BefehlErgebnis { return std::string(bruecke::APP_NICHT_VERBUNDEN); });
}

std::variant<nlohmann::json, std::string> PcLauf::bildschirm_foto(const json& bereich) const {
    return bruecke::bedienen_foto_senden(
        bruecke::LaufZiel{konto, lauf, geraet, lauf_extern::wartezeiten().bildschirm}, bereich);
}

std::shared_ptr<const werkzeuge::Werkzeugort> ort_bauen(const chats::PcOrt& start) {
    auto ort = std::make_shared<PcLauf>(start.konto, start.lauf, start.modus);
    ort->geraet = start.geraet;
    ort->bereich = start.ordnername;
    ort->max_sekunden = std::max<uint64_t>(1, start.shell_grenze_s);
    ort->nachstarten = true;
    ort->absolute_pfade = start.haupt_pc;
    return ort;
}

std::variant<std::string, std::string> pc_lesen(const std::string& konto, const std::string& pfad) {
    auto r = bruecke::pc_pfad_befehl(konto, "pc.lesen", pfad);
    if (auto* fehler = std::get_if<std::string>(&r))
        return fehler_text(std::move(*fehler));
    return daten_lesen(std::get<json>(r));
}

std::variant<std::string, std::string> PcLauf::windows_lesen(std::string_view pfad) const {
    if (!absolute_pfade)
        return fehler_text(NUR_MAIN);
    auf_pc_warten(*this);
    return pc_lesen(konto, std::string(pfad));
}

std::variant<std::vector<std::string>, std::string>
PcLauf::windows_ordner_lesen(std::string_view pfad) const {
    using Antwort = std::variant<std::vector<std::string>, std::string>;
    if (!absolute_pfade)
        return Antwort(std::in_place_index<1>, NUR_MAIN);
    auf_pc_warten(*this);
    auto r = bruecke::pc_pfad_befehl(konto, "pc.liste", std::string(pfad));
    if (auto* fehler = std::get_if<std::string>(&r))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    std::vector<std::string> namen;
    const json& antwort = std::get<json>(r);
    if (auto it = antwort.find("eintraege"); it != antwort.end() && it->is_array())
        for (const auto& e : *it)
            if (auto name = eintrag_name(e))
                namen.push_back(std::move(*name));
    return Antwort(std::in_place_index<0>, std::move(namen));
}

std::optional<std::string> gesperrt_grund(std::string_view pfad) {
    std::string t(pfad);
    std::replace(t.begin(), t.end(), '\\', '/');
    const std::string l = lib::klein_unicode(t);
    std::string_view letzter;
    for (size_t a = 0; a <= l.size();) {
        const size_t e = std::min(l.find('/', a), l.size());
        const std::string_view teil = std::string_view(l).substr(a, e - a);
        if (teil == ".ssh" || teil == ".gnupg" || teil == ".aws" || teil == ".azure" || teil == ".kube")
            return std::string("Schlüsselordner (.ssh, .gnupg, .aws, .azure, .kube)");
        letzter = teil;
        a = e + 1;
    }
    if (l.find("/system32/config") != std::string::npos)
        return std::string("Windows-Systemdatenbank");
    for (const char* anfang : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})
        if (letzter.starts_with(anfang))
            return std::string("Schlüsseldatei");
    if (const size_t punkt = letzter.rfind('.'); punkt != std::string_view::npos) {
        const std::string_view endung = letzter.substr(punkt + 1);
        if (endung == "pfx" || endung == "ppk" || endung == "kdbx")
            return std::string("Schlüsseldatei");
    }
    return std::nullopt;
}

std::optional<std::string> PcLauf::windows_schreiben(std::string_view pfad, std::string_view bytes) const {
    if (!absolute_pfade)
        return std::string(NUR_MAIN);
    if (bytes.size() > PC_DATEI_MAX)
        return std::string("Datei ist größer als 5 MB.");
    // The PC's file tools never read these places; a write through the shell must not reach them either.
    if (auto grund = gesperrt_grund(pfad))
        return fmt::format("[gesperrt] {} wird nie beschrieben: {}.", pfad, *grund);
    // One piece after the other: a later piece only makes sense once the earlier one has arrived.
    for (const auto& zeile : schreib_befehle(pfad, bytes)) {
        auto r = pc_befehl({{"befehl", zeile}, {"sekunden", 60}}, *this, "shell", 60);
        if (auto* fehler = std::get_if<std::string>(&r))
            return std::move(*fehler);
        const json& antwort = std::get<json>(r);
        auto it = antwort.find("exit");
        if (it == antwort.end() || !it->is_number_integer() || it->get<int64_t>() != 0)
            return fmt::format("Kann {} nicht schreiben: {}", pfad,
                               lib::trimmen_unicode(text_von(antwort, "stderr")));
    }
    return std::nullopt;
}

std::variant<std::pair<std::vector<std::string>, std::string>, std::string>
ordner_liste(const std::string& konto, const std::string& lauf, const std::string& pfad) {
    using Antwort = std::variant<std::pair<std::vector<std::string>, std::string>, std::string>;
    const PcLauf ort(konto, lauf, "");
    auto r = pc_befehl({{"pfad", pfad}}, ort, "liste", 30);
    if (auto* fehler = std::get_if<std::string>(&r))
        return Antwort(std::in_place_index<1>, std::move(*fehler));
    const json& antwort = std::get<json>(r);
    return Antwort(std::in_place_index<0>,
                   std::pair(lauf_antwort::texte(antwort, "eintraege"), text_von(antwort, "ordner")));
}

std::variant<std::string, std::string> datei_lesen(const std::string& konto, const std::string& lauf,
                                                   const std::string& pfad) {
    const PcLauf ort(konto, lauf, "");
    return ort.bytes_lesen(pfad);
}

} // namespace lauf_pc
