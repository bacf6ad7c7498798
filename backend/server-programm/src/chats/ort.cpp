// The place of a run and the facts it is chosen by.
#include "chats/ort.hpp"

#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/anhaenge.hpp"
#include "chats/lauf.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

#include <re2/re2.h>

namespace chats {

namespace {

// RE2's \b, \w and \s know ASCII only; the rules need Unicode letters, digits and spaces.
#define VOR "(?:^|[^\\pL\\pN_])"
#define NACH "(?:$|[^\\pL\\pN_])"
#define WORT "[\\pL\\pN_]"
#define LEER "[\\s\\p{Z}]"

bool trifft(const re2::RE2& muster, std::string_view text) {
    return muster.ok() && re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), muster);
}

} // namespace

bool braucht_pc(std::string_view text) {
    static const re2::RE2 laufwerk("(?i)(?:^|[\\s\\p{Z}(„'`])[a-z]:[\\\\/]");
    static const re2::RE2 grafik("(?i)" VOR "(?:engine|gpu|gpus|grafikkarten?|vram|rocm|cuda|7900" LEER
                                 "*xtx)" NACH);
    static const re2::RE2 geraete("(?i)" VOR "(?:bildschirm" WORT "*|screenshot" WORT "*|mausklick" WORT
                                  "*|maus|tastatur|tippe?n?|fenster|browser|chrome|firefox|edge|rdp|"
                                  "remotedesktop|audio|lautsprecher|mikrofon|"
                                  "kamera|usb|drucker|scanner|bluetooth|gamepad|(?:starte|öffne|oeffne)" LEER
                                  "+(?:das" LEER "+)?programm)" NACH);
    return trifft(laufwerk, text) || trifft(grafik, text) || trifft(geraete, text);
}

std::optional<std::string> braucht_server(std::string_view text) {
    static const re2::RE2 bauen("(?i)" VOR "(?:cargo" LEER "+(?:build|test)|npm" LEER "+(?:run" LEER
                                "+)?build|baue|bauen|compilier" WORT "*|kompilier" WORT
                                "*|release[- ]?bau|auf" LEER "+der" LEER "+node)" NACH);
    static const re2::RE2 zugriff("(?i)" VOR "(?:ssh|ausrollen|deployen|auf" LEER "+dem" LEER
                                  "+server|systemctl|server-zugriff)" NACH);
    if (trifft(bauen, text))
        return "bauen";
    if (trifft(zugriff, text))
        return "server_zugriff";
    return std::nullopt;
}

#undef VOR
#undef NACH
#undef WORT
#undef LEER

std::optional<uint32_t> einstellung_als_zahl(std::string_view wert) {
    std::string_view t = lib::trimmen(wert);
    if (t.starts_with('+'))
        t.remove_prefix(1);
    auto zahl = lib::dezimal_lesen(t);
    if (!zahl || *zahl > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(*zahl);
}

bool kommt_aus_app(db::Datenbank::Sperre& db, const std::string& chat_id) {
    std::string id = chat_id;
    try {
        for (int i = 0; i < 8; ++i) {
            auto [herkunft_feld, eltern_feld] = lauf_ort::chat_herkunft_lesen(db.verbindung(), id);
            const std::string herkunft = herkunft_feld.value_or("");
            std::string eltern = eltern_feld.value_or("");
            if (!herkunft.empty())
                return herkunft == "app";
            if (eltern.empty() || eltern == id)
                return false;
            id = std::move(eltern);
        }
    } catch (const std::exception&) {
    }
    return false;
}

OrtWahl ort_waehlen(const OrtLage& l) {
    auto wahl = [&]() -> OrtWahl {
        if (l.art == "lokal")
            return {"geraet", "app_lokal"};
        if (l.app)
            return {"pc", l.pc_verbunden ? "app_lokal" : "app_wartet_pc"};
        if (l.arbeitsort) {
            const std::string a = lib::trimmen_unicode(*l.arbeitsort);
            if (a == "vm" && l.vm_bereit)
                return {"vm", "hand"};
            if (a == "pc" && l.pc_verbunden)
                return {"pc", "hand"};
            if (a == "node")
                return {"node", "hand"};
            if (a == "lokal" || a == "geraet" || a == "server")
                return {"server", "hand"};
        }
        const bool pc_noetig = l.projekt_lokal || braucht_pc(l.text);
        if (l.web) {
            if (l.pc_verbunden && pc_noetig)
                return {"pc", "pc_noetig"};
            if (l.vm_bereit)
                return {"vm", "web"};
            return {l.node_aktiv ? "node" : "server", "web"};
        }
        const bool pc_frei = !braucht_server(l.text) && !l.lang && l.laufende_pc < l.max_pc;
        if (l.owner && l.pc_verbunden)
            return {"pc", "owner_pc"};
        if (l.fester_node)
            return {"node", "fest"};
        if (l.pc_verbunden && pc_noetig && pc_frei)
            return {"pc", "pc_noetig"};
        if (l.vm_bereit)
            return {"vm", l.pc_verbunden ? "web" : "kein_pc"};
        if (l.pc_verbunden && pc_frei)
            return {"pc", "pc_verbunden"};
        return {l.node_aktiv ? "node" : "server", "kein_pc"};
    }();
    if (l.art == "cloud" && l.nur_lokal && std::string_view(wahl.ort) == "node")
        return {"pc", l.pc_verbunden ? "nur_lokal" : "app_wartet_pc"};
    return wahl;
}

OrtLage ort_lage_lesen(db::Datenbank::Sperre& db, std::string_view art, const std::string& konto_id,
                       std::string_view text, const nlohmann::json& lauf) {
    OrtLage l;
    l.art = std::string(art);
    l.text = std::string(text);
    auto& v = db.verbindung();
    if (auto wert = db::einstellung_lesen(v, "lauf.max_pc"))
        if (auto zahl = einstellung_als_zahl(*wert); zahl && *zahl > 0)
            l.max_pc = *zahl;
    try {
        // Only the account's own running answers count against its PC.
        l.laufende_pc =
            static_cast<uint64_t>(std::max<int64_t>(0, lauf_ort::geraet_laeufe_zaehlen(v, konto_id)));
    } catch (const std::exception&) {
    }
    if (auto projekt = lauf_text(lauf, "projekt")) {
        try {
            l.projekt_lokal =
                !lib::trimmen_unicode(lauf_ort::projekt_lokal_pfad_lesen(v, *projekt, konto_id)).empty();
        } catch (const std::exception&) {
        }
    }
    l.arbeitsort = lauf_text(lauf, "arbeitsort");
    // A local install's VM is its cloud's, as the cloud said at the last status query.
    l.vm_bereit = art == "lokal" ? db::einstellung_lesen(v, "harness.vm.cloud_bereit").value_or("") == "ja"
                                 : agent::vm_bereit(v);
    if (auto wurzel = db::einstellung_lesen(v, "node.wurzel")) {
        std::string w = lib::trimmen_unicode(*wurzel);
        while (w.size() > 1 && w.back() == '/')
            w.pop_back();
        l.fester_node = w.size() > 1 && w.front() == '/' &&
                        lib::trimmen_unicode(db::einstellung_lesen(v, "node.konto").value_or("")) == konto_id;
    }
    l.lang = lauf.is_object() && lauf.contains("lang") && lauf["lang"] == true;
    l.owner = laufzeit::ist_owner(v, konto_id);
    l.nur_lokal = nur_lokal_speichern(v, konto_id);
    l.pc_verbunden = bruecke::geraet_name(konto_id, std::nullopt).has_value();
    return l;
}

} // namespace chats
