#include "zustand/zustand.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace zustand {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool gleich_ohne_gross(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto k = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return k(x) == k(y);
           });
}

std::string klein(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// A control character U+0000–U+001F or U+007F–U+009F (the latter two bytes in UTF-8).
bool hat_steuerzeichen(std::string_view s) {
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F)
            return true;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

bool komponente_gut(std::string_view k) {
    if (k.empty() || k == "." || k == ".." || k.back() == ' ' || k.back() == '.' || hat_steuerzeichen(k))
        return false;
    return k.find_first_of("\\*:?\"<>|") == std::string_view::npos;
}

bool ist_u64(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    if (s.empty())
        return false;
    uint64_t wert = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        uint64_t z = static_cast<uint64_t>(c - '0');
        if (wert > (UINT64_MAX - z) / 10)
            return false;
        wert = wert * 10 + z;
    }
    return true;
}

std::string datei_fehler(const fs::path& pfad, const std::error_code& ec) {
    return pfad.string() + ": " + ec.message();
}

Fehlertext datei_schreiben(const fs::path& pfad, const std::string& bytes) {
    std::ofstream aus(pfad, std::ios::binary | std::ios::trunc);
    if (aus)
        aus.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (aus)
        aus.close();
    if (!aus)
        return pfad.string() + ": " + std::strerror(errno ? errno : EIO);
    return std::nullopt;
}

// Steps 4 and 5 of a fetch: every item downloaded, checked and written into the gathering folder,
// then moved into the run folder.
Fehlertext posten_uebertragen(LaufQuelle& quelle, const std::string& lauf,
                              const std::vector<eigen_git::ManifestPosten>& posten, const fs::path& ziel,
                              const fs::path& sammel) {
    std::vector<std::string> pfade;
    for (const auto& p : posten) {
        auto rel = kennung_pfad(p.kennung);
        if (!rel)
            return "Kennung unbrauchbar: " + p.kennung;
        std::string bytes;
        if (auto f = quelle.datei(lauf, p.kennung, p.groesse, bytes))
            return f;
        if (bytes.size() != p.groesse || !gleich_ohne_gross(eigen_git::sha256_hex(bytes), p.sha256))
            return p.kennung + ": Groesse oder Pruefsumme stimmt nicht";
        fs::path datei = sammel / *rel;
        std::error_code ec;
        fs::create_directories(datei.parent_path(), ec);
        if (ec)
            return datei_fehler(datei.parent_path(), ec);
        if (auto f = datei_schreiben(datei, bytes))
            return f;
        pfade.push_back(std::move(*rel));
    }
    for (const auto& rel : pfade) {
        fs::path nach = ziel / rel;
        std::error_code ec;
        fs::create_directories(nach.parent_path(), ec);
        if (ec)
            return datei_fehler(nach.parent_path(), ec);
        fs::remove(nach, ec);
        fs::rename(sammel / rel, nach, ec);
        if (ec)
            return datei_fehler(nach, ec);
    }
    return std::nullopt;
}

} // namespace

std::string ordnername(const std::string& kennung) {
    std::string aus;
    for (char c : kennung) {
        if (aus.size() == 64)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            aus += c;
    }
    return aus.empty() ? "lauf" : aus;
}

std::optional<std::string> kennung_pfad(const std::string& kennung) {
    if (kennung == "werkzeug")
        return std::string("werkzeug.json");
    size_t schnitt = kennung.find('/');
    if (schnitt == std::string::npos)
        return std::nullopt;
    std::string_view vorn = std::string_view(kennung).substr(0, schnitt);
    if (vorn != "ergebnis" && vorn != "sandkasten")
        return std::nullopt;
    std::vector<std::string_view> teile;
    std::string_view rest = std::string_view(kennung).substr(schnitt + 1);
    while (true) {
        size_t p = rest.find('/');
        teile.push_back(rest.substr(0, p));
        if (p == std::string_view::npos)
            break;
        rest.remove_prefix(p + 1);
    }
    if (!std::all_of(teile.begin(), teile.end(), komponente_gut))
        return std::nullopt;
    if (vorn == "ergebnis" && (teile.size() < 3 || !ist_u64(teile[1])))
        return std::nullopt;
    return kennung;
}

std::variant<std::vector<eigen_git::ManifestPosten>, std::string> manifest_lesen(const json& manifest) {
    auto posten_it = manifest.is_object() ? manifest.find("posten") : manifest.end();
    if (!manifest.is_object() || posten_it == manifest.end() || !posten_it->is_array())
        return std::string("Manifest ohne posten");
    std::vector<eigen_git::ManifestPosten> liste;
    for (const auto& p : *posten_it) {
        if (!p.is_object() || !p.contains("kennung") || !p["kennung"].is_string())
            return std::string("Posten ohne Kennung");
        auto g = p.find("groesse");
        if (g == p.end() || !(g->is_number_unsigned() || (g->is_number_integer() && g->get<int64_t>() >= 0)))
            return std::string("Posten ohne Groesse");
        if (!p.contains("sha256") || !p["sha256"].is_string())
            return std::string("Posten ohne sha256");
        liste.push_back(
            {p["kennung"].get<std::string>(), g->get<uint64_t>(), klein(p["sha256"].get<std::string>())});
    }
    auto summe = manifest.find("pruefsumme");
    if (summe == manifest.end() || !summe->is_string())
        return std::string("Manifest ohne Pruefsumme");
    if (!gleich_ohne_gross(summe->get_ref<const std::string&>(), eigen_git::manifest_pruefsumme(liste)))
        return std::string("Pruefsumme des Manifests stimmt nicht");
    return liste;
}

std::variant<uint64_t, std::string> lauf_holen(LaufQuelle& quelle, const fs::path& laeufe,
                                               const std::string& konto, const std::string& lauf,
                                               const std::string& geraet) {
    json roh;
    if (auto f = quelle.manifest(lauf, roh))
        return *f;
    auto gelesen = manifest_lesen(roh);
    if (auto* f = std::get_if<std::string>(&gelesen))
        return *f;
    const auto& posten = std::get<0>(gelesen);
    const fs::path konto_ordner = laeufe / ordnername(konto);
    const fs::path ziel = konto_ordner / ordnername(lauf);
    const fs::path sammel = konto_ordner / (ordnername(lauf) + ".neu");
    std::error_code ec;
    fs::remove_all(sammel, ec);
    Fehlertext fehler = posten_uebertragen(quelle, lauf, posten, ziel, sammel);
    fs::remove_all(sammel, ec);
    if (fehler)
        return *fehler;
    if (auto f = quelle.geholt(lauf, geraet, eigen_git::manifest_pruefsumme(posten)))
        return *f;
    return static_cast<uint64_t>(posten.size());
}

std::variant<SyncErgebnis, std::string> laeufe_abgleichen(LaufQuelle& quelle, const fs::path& laeufe,
                                                          const std::string& geraet) {
    json liste;
    if (auto f = quelle.laeufe(liste))
        return *f;
    if (!liste.is_object() || !liste.contains("konto_id") || !liste["konto_id"].is_string())
        return std::string("Antwort ohne konto_id");
    if (!liste.contains("laeufe") || !liste["laeufe"].is_array())
        return std::string("Antwort ohne laeufe");
    const std::string konto = liste["konto_id"].get<std::string>();
    SyncErgebnis ergebnis;
    for (const auto& eintrag : liste["laeufe"]) {
        if (!eintrag.is_object() || !eintrag.contains("chat_id") || !eintrag["chat_id"].is_string())
            continue;
        auto wahr = [&](const char* name) {
            auto it = eintrag.find(name);
            return it != eintrag.end() && it->is_boolean() && it->get<bool>();
        };
        if (wahr("geholt") || wahr("laeuft")) {
            ++ergebnis.uebersprungen;
            continue;
        }
        const std::string lauf = eintrag["chat_id"].get<std::string>();
        auto geholt = lauf_holen(quelle, laeufe, konto, lauf, geraet);
        if (auto* n = std::get_if<uint64_t>(&geholt)) {
            ++ergebnis.geholt;
            ergebnis.dateien += *n;
        } else {
            ergebnis.fehler.push_back(lauf + ": " + std::get<std::string>(geholt));
        }
    }
    return ergebnis;
}

} // namespace zustand
