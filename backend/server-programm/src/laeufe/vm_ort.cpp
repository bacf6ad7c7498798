// The places of VM runs: directly through the VM host script on the server that keeps the VM, or,
// on a local install, through the cloud's VM tool endpoint; and the place of a VM that is not
// ready, whose every tool says so instead of working elsewhere.
#include <fmt/format.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "explorer/explorer.hpp"
#include "laeufe/antwort_felder.hpp"
#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include "basis/basis.hpp"
#include "basis/http_grund.hpp"

namespace lauf_vm {

using nlohmann::json;

namespace {

constexpr const char* CLOUD_HOST = "cloud.zelta-os.de";

uint64_t sekunden_begrenzen(uint64_t sekunden) {
    return std::clamp<uint64_t>(sekunden, 1, 120);
}

class VmDirektOrt final : public werkzeuge::Werkzeugort {
  public:
    explicit VmDirektOrt(VmZiel ziel) : ziel_(std::move(ziel)) {}
    std::variant<werkzeuge::BefehlErgebnis, std::string>
    shell_ausfuehren(const std::string& befehl, uint64_t zeitlimit_s) const override {
        return vm_shell(ziel_, befehl, sekunden_begrenzen(zeitlimit_s));
    }
    std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const override {
        return vm_lesen(ziel_, std::string(pfad));
    }
    std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const override {
        return vm_schreiben(ziel_, std::string(pfad), std::string(bytes));
    }
    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const override {
        return vm_liste(ziel_, std::string(pfad));
    }
    std::variant<std::vector<std::string>, std::string> alle_dateien() const override {
        return vm_dateien(ziel_);
    }
    std::string beschreibung() const override { return "in der VM"; }
    std::string ortsname() const override { return werkzeuge::ort_benennen("vm", ""); }

  private:
    VmZiel ziel_;
};

std::string text(const json& antwort, const char* name) {
    if (!antwort.is_object())
        return {};
    auto it = antwort.find(name);
    return it != antwort.end() && it->is_string() ? it->get<std::string>() : std::string();
}

class VmCloudOrt final : public werkzeuge::Werkzeugort {
  public:
    explicit VmCloudOrt(CloudZugang zugang) : zugang_(std::move(zugang)) {}
    std::variant<werkzeuge::BefehlErgebnis, std::string>
    shell_ausfuehren(const std::string& befehl, uint64_t zeitlimit_s) const override {
        using E = std::variant<werkzeuge::BefehlErgebnis, std::string>;
        const uint64_t sekunden = sekunden_begrenzen(zeitlimit_s);
        auto r = cloud_werkzeug(zugang_, "shell", {{"befehl", befehl}, {"sekunden", sekunden}}, sekunden);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        const json& a = std::get<0>(r);
        int32_t code = -1;
        if (a.is_object())
            if (auto it = a.find("exit"); it != a.end() && it->is_number_integer() &&
                                          !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
                code = static_cast<int32_t>(static_cast<uint32_t>(it->get<int64_t>()));
        return werkzeuge::BefehlErgebnis{text(a, "stdout"), code, text(a, "stderr")};
    }
    std::variant<std::string, std::string> bytes_lesen(std::string_view pfad) const override {
        using E = std::variant<std::string, std::string>;
        auto r = cloud_werkzeug(zugang_, "lesen", {{"pfad", pfad}}, 30);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        auto bytes = basis::base64_lesen(text(std::get<0>(r), "daten"));
        if (!bytes)
            return E(std::in_place_index<1>, "VM schickte keine gültigen Daten.");
        return E(std::in_place_index<0>, std::move(*bytes));
    }
    std::optional<std::string> datei_schreiben(std::string_view pfad, std::string_view bytes) const override {
        auto r = cloud_werkzeug(zugang_, "schreiben", {{"daten", basis::base64(bytes)}, {"pfad", pfad}}, 30);
        if (r.index() == 1)
            return std::get<1>(std::move(r));
        return std::nullopt;
    }
    std::variant<std::vector<std::string>, std::string> ordner_lesen(std::string_view pfad) const override {
        using E = std::variant<std::vector<std::string>, std::string>;
        auto r = cloud_werkzeug(zugang_, "liste", {{"pfad", pfad}}, 30);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        return lauf_antwort::texte(std::get<0>(r), "eintraege");
    }
    std::variant<std::vector<std::string>, std::string> alle_dateien() const override {
        using E = std::variant<std::vector<std::string>, std::string>;
        auto r = cloud_werkzeug(zugang_, "dateien", json::object(), 30);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        return lauf_antwort::texte(std::get<0>(r), "dateien");
    }
    std::string beschreibung() const override { return "in der VM"; }
    std::string ortsname() const override { return werkzeuge::ort_benennen("vm", ""); }

  private:
    CloudZugang zugang_;
};

} // namespace

std::variant<json, std::string> cloud_werkzeug(const CloudZugang& zugang, std::string_view name,
                                               const json& argumente, uint64_t sekunden) {
    using E = std::variant<json, std::string>;
    const std::string nicht_erreichbar =
        fmt::format("Die Cloud ({}) ist nicht erreichbar – die VM liegt dort.", CLOUD_HOST);
    // The token goes over plain http only to this machine.
    if (!cloud_konto::adresse_erlaubt(zugang.basis))
        return E(std::in_place_index<1>, nicht_erreichbar);
    nlohmann::ordered_json koerper;
    koerper["args"] = argumente;
    koerper["chat"] = zugang.chat;
    koerper["name"] = name;
    modelle::HttpAnfrage a;
    a.methode = "POST";
    a.url = zugang.basis + "/api/v1/harness/vm/werkzeug";
    a.kopf.emplace_back("authorization", "Bearer " + zugang.token);
    a.kopf.emplace_back("content-type", "application/json");
    a.koerper = koerper.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto h = modelle::http_holen(a, std::chrono::seconds(sekunden + 30), 64 * 1024 * 1024);
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return E(std::in_place_index<1>, nicht_erreichbar);
    json antwort = json::parse(h.koerper, nullptr, false);
    if (antwort.is_discarded())
        antwort = nullptr;
    if (h.status >= 200 && h.status <= 299)
        return E(std::in_place_index<0>, std::move(antwort));
    if (antwort.is_object())
        if (auto it = antwort.find("meldung"); it != antwort.end() && it->is_string())
            return E(std::in_place_index<1>, it->get<std::string>());
    return E(std::in_place_index<1>, cloud_status_text(h.status));
}

std::string cloud_status_text(long status) {
    const char* grund = basis::http_grund(status);
    return fmt::format("Cloud antwortet mit Status {} {}.", status, *grund ? grund : "<unknown status code>");
}

std::shared_ptr<const werkzeuge::Werkzeugort> vm_ort(VmZiel ziel) {
    return std::make_shared<const VmDirektOrt>(std::move(ziel));
}

std::shared_ptr<const werkzeuge::Werkzeugort> vm_ort(CloudZugang zugang) {
    return std::make_shared<const VmCloudOrt>(std::move(zugang));
}

std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit(std::string meldung) {
    return explorer::fehler_ort(std::move(meldung));
}

std::variant<std::shared_ptr<const werkzeuge::Werkzeugort>, std::string>
vm_ort_bauen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
             const std::string& chat_id) {
    using E = std::variant<std::shared_ptr<const werkzeuge::Werkzeugort>, std::string>;
    if (zustand.konfig().art == "lokal") {
        const auto& basis = zustand.konfig().cloud;
        if (!basis)
            return E(std::in_place_index<1>, "Keine Cloud eingestellt – die VM liegt auf dem Server.");
        std::optional<std::string> token;
        {
            auto db = zustand.db();
            token = cloud_konto::cloud_token(zustand, db.verbindung(), konto_id);
        }
        if (!token)
            return E(
                std::in_place_index<1>,
                fmt::format("Nicht in der Cloud angemeldet – die VM braucht das Konto auf {}.", CLOUD_HOST));
        return vm_ort(CloudZugang{*basis, std::move(*token), chat_id});
    }
    const std::optional<VmEinstellungen> vm = bereite_vm(zustand);
    if (!vm)
        return E(std::in_place_index<1>, "Die VM ist nicht eingerichtet (Einstellung vm.adresse).");
    auto ziel = konto_kennung_pruefen(*vm, konto_id, chat_id);
    if (ziel.index() == 1)
        return E(std::in_place_index<1>, std::get<1>(std::move(ziel)));
    return vm_ort(std::get<0>(std::move(ziel)));
}

std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit_melden(const ereignisse::ServerZustand& zustand,
                                                                     const std::string& konto_id,
                                                                     const std::string& chat_id) {
    explorer::Dienste d;
    d.vm_ort_bauen = vm_ort_bauen;
    return explorer::vm_nicht_bereit_melden(d, zustand, konto_id, chat_id);
}

} // namespace lauf_vm
