// Office tools in the executor. The office document tool itself works on local files only; with a
// remote place it gets a copy of the files the call names and what it writes goes back.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace werkzeuge {

namespace {

Ausfuehrung err(std::string t) {
    return {std::move(t), true};
}

// The two tools that may name a `pfad` that does not exist yet.
bool legt_an(std::string_view name) {
    return name == "buero_docx_erstellen" || name == "buero_xlsx_schreiben";
}

// Removes the temporary folder at every end of the call; a failure is of no use to the model.
struct Aufraeumen {
    fs::path ordner;
    ~Aufraeumen() {
        std::error_code ec;
        fs::remove_all(ordner, ec);
    }
};

std::string fehlertext(int e) {
    return std::error_code(e, std::generic_category()).message();
}

std::optional<std::string> datei_ablegen(const fs::path& datei, const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(datei.parent_path(), ec);
    if (ec)
        return ec.message();
    std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
    if (!aus || !aus.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !aus.flush())
        return fehlertext(errno);
    return std::nullopt;
}

Ausfuehrung ueber_kopie(const Werkzeugumgebung& u, std::string_view name, const json& argumente) {
    const Werkzeugort& ort = *u.ort;
    json kopie = argumente;
    std::vector<std::string> holen;
    std::string pfad_arg;
    std::string bild_arg;
    if (kopie.is_object()) {
        for (const char* key : {"pfad", "ziel", "ordner", "bild"}) {
            if (!kopie.contains(key) || !kopie[key].is_string())
                continue;
            auto r = pfad_relativ_pruefen(ort.wurzel_pfad(), kopie[key].get_ref<const std::string&>());
            if (r.index() == 1)
                return err(std::get<1>(r));
            kopie[key] = std::get<0>(r);
            holen.push_back(std::get<0>(r));
            if (std::string_view(key) == "pfad")
                pfad_arg = std::get<0>(r);
            else if (std::string_view(key) == "bild")
                bild_arg = std::get<0>(r);
        }
    }
    std::vector<std::string> dateien;
    if (kopie.is_object() && kopie.contains("dateien") && kopie["dateien"].is_array()) {
        for (auto& e : kopie["dateien"]) {
            if (!e.is_string())
                continue;
            auto r = pfad_relativ_pruefen(ort.wurzel_pfad(), e.get_ref<const std::string&>());
            if (r.index() == 1)
                return err(std::get<1>(r));
            e = std::get<0>(r);
            holen.push_back(std::get<0>(r));
            dateien.push_back(std::get<0>(r));
        }
    }
    auto noetig = [&](const std::string& p) {
        if (std::find(dateien.begin(), dateien.end(), p) != dateien.end())
            return true;
        return (!legt_an(name) && p == pfad_arg) || p == bild_arg;
    };

    // A folder of its own (0700): in a shared temporary folder nothing of another user is touched.
    std::error_code ec;
    std::string muster =
        (fs::temp_directory_path(ec) / fmt::format("zelta-buero-{}-XXXXXX", ::getpid())).string();
    if (::mkdtemp(muster.data()) == nullptr)
        return err(fmt::format("Arbeitsordner: {}", fehlertext(errno)));
    Aufraeumen weg{muster};
    const fs::path tmp = weg.ordner;

    std::map<std::string, std::string, std::less<>> geholt;
    for (const auto& p : holen) {
        if (p.empty() || geholt.contains(p))
            continue;
        auto r = ort.bytes_lesen(p);
        if (r.index() == 1) {
            if (noetig(p))
                return err(fmt::format("Datei „{}“ nicht gefunden oder nicht lesbar: {}", p, std::get<1>(r)));
            continue;
        }
        if (auto f = datei_ablegen(tmp / p, std::get<0>(r)))
            return err(*f);
        geholt.emplace(p, std::get<0>(std::move(r)));
    }

    Werkzeugumgebung k = u;
    k.arbeitsordner = tmp;
    k.freigegebene_ordner.clear();
    k.projekt_ordner.reset();
    k.ort.reset();
    auto antwort = (*u.buero)(k, name, kopie);
    if (antwort.fehler)
        return antwort;

    size_t geschrieben = 0;
    for (auto it = fs::recursive_directory_iterator(tmp, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec))
            continue;
        const std::string rel = pfad_relativieren(tmp, it->path());
        const auto bytes = lib::datei_lesen(it->path());
        if (!bytes)
            return err(fmt::format("{}: {}", rel, fehlertext(errno)));
        if (auto g = geholt.find(rel); g != geholt.end() && g->second == *bytes)
            continue;
        if (auto f = ort.datei_schreiben(rel, *bytes))
            return err(*f);
        ++geschrieben;
    }
    if (ec)
        return err(ec.message());
    if (geschrieben > 0)
        return {fmt::format("{} ({}, {} Datei(en) zurueckgeschrieben)", antwort.text, ort.ortsname(),
                            geschrieben),
                false};
    return {fmt::format("{} ({})", antwort.text, ort.ortsname()), false};
}

} // namespace

Ausfuehrung buero_ausfuehren(const Werkzeugumgebung& u, std::string_view name, const json& argumente) {
    // Tidying works on folders of this machine, which a remote place does not show to the user.
    if (u.ort && name.starts_with("buero_aufraeumen_"))
        return err(fmt::format("Aufräumen geht nur im Arbeitsordner dieses Rechners, nicht auf {}.",
                               u.ort->ortsname()));
    if (!u.buero)
        return err("Die Büro-Werkzeuge sind auf diesem Server nicht eingerichtet.");
    if (!u.ort)
        return (*u.buero)(u, name, argumente);
    return ueber_kopie(u, name, argumente);
}

} // namespace werkzeuge
