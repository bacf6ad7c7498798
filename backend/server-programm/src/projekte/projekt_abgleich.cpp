// Project sync between devices: the records a local install gathers and sends, the run against
// the cloud server, the take-over of other devices' projects, and the cloud's routes.
#include "projekte/projekt_abgleich.hpp"
#include "projekte/chat_ordnung.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unicode/utf8.h>

#include "agent/agent.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace projekt_abgleich {

namespace {

constexpr size_t BAUM_MAX = 20000;
constexpr auto CLOUD_GRENZE = std::chrono::seconds(60);
constexpr size_t KOERPER_MAX = 32 * 1024 * 1024;

json text_oder_null(const SQLite::Column& c) {
    return c.isNull() ? json(nullptr) : json(c.getString());
}

// The SHA-256 of the file read to its end; nullopt when it cannot be opened.
std::optional<std::pair<int64_t, std::string>> datei_hash(const fs::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<char> puffer(1 << 16);
    int64_t gelesen = 0;
    while (ein) {
        ein.read(puffer.data(), static_cast<std::streamsize>(puffer.size()));
        const auto n = ein.gcount();
        if (n > 0) {
            EVP_DigestUpdate(ctx.get(), puffer.data(), static_cast<size_t>(n));
            gelesen += n;
        }
    }
    // A read that broke off before the end counts no size.
    if (ein.bad())
        gelesen = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int laenge = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &laenge);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(laenge * 2);
    for (unsigned int i = 0; i < laenge; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 15];
    }
    return std::pair{gelesen, std::move(hex)};
}

// Every byte that starts no valid UTF-8 sequence becomes U+FFFD.
std::string gueltig_machen(std::string_view roh) {
    std::string aus;
    const auto* s = reinterpret_cast<const uint8_t*>(roh.data());
    const auto n = static_cast<int32_t>(roh.size());
    for (int32_t i = 0; i < n;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            aus += "\xEF\xBF\xBD";
        else
            aus.append(roh.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
    return aus;
}

std::string relativ(const fs::path& pfad, const fs::path& wurzel) {
    std::string text = pfad.lexically_relative(wurzel).generic_string();
    // Names that are no valid text still need a readable key.
    if (!lib::utf8_gueltig(text))
        text = gueltig_machen(text);
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// A path sent by another device that may be used here: relative, without climbing, drive or
// control characters.
bool fremder_pfad_ok(const std::string& p) {
    if (p.find("..") != std::string::npos || p.starts_with('/') || p.starts_with('\\') ||
        p.find(':') != std::string::npos)
        return false;
    return std::none_of(p.begin(), p.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7f;
    });
}

// Whether the path stays inside the folder once every link on the way is resolved.
bool bleibt_innen(const fs::path& ordner, const fs::path& pfad) {
    std::error_code f;
    const fs::path basis = fs::weakly_canonical(ordner, f);
    if (f)
        return false;
    const fs::path ziel = fs::weakly_canonical(pfad, f);
    if (f)
        return false;
    auto [b, z] = std::mismatch(basis.begin(), basis.end(), ziel.begin(), ziel.end());
    return b == basis.end();
}

void melden(const std::string& text) {
    std::string zeile = "projekt-abgleich: " + text + "\n";
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
}

modelle::HttpHolen cloud(const std::string& adresse, const std::string& methode, const std::string& token,
                         std::string koerper) {
    modelle::HttpAnfrage a;
    a.methode = methode;
    a.url = adresse + "/api/v1/projekt-abgleich";
    a.kopf.emplace_back("authorization", "Bearer " + token);
    if (!koerper.empty())
        a.kopf.emplace_back("content-type", "application/json");
    a.koerper = std::move(koerper);
    return modelle::http_holen(a, CLOUD_GRENZE, KOERPER_MAX);
}

std::string netzfehler(const modelle::HttpHolen& h) {
    return h.fehler.empty() ? std::string("Cloud nicht erreichbar") : h.fehler;
}

// The accounts whose run is going in this process.
std::mutex laeufe_mutex;
std::set<std::string> laeufe;

void nur_cloud(const ereignisse::ServerZustand& zustand) {
    if (zustand.konfig().art != "cloud")
        throw lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
}

} // namespace

fs::path projektordner(const ereignisse::ServerKonfig& konfig, const std::string& konto_id,
                       const std::string& ordner, const std::optional<std::string>& lokal_pfad) {
    if (lokal_pfad && !lib::trimmen_unicode(*lokal_pfad).empty())
        return fs::path(*lokal_pfad);
    return agent::arbeitsordner_wurzel(konfig, std::nullopt) / konto_id / ordner;
}

json baum_lesen(const fs::path& wurzel) {
    std::vector<json> eintraege;
    std::vector<fs::path> stapel{wurzel};
    while (!stapel.empty()) {
        const fs::path ordner = std::move(stapel.back());
        stapel.pop_back();
        std::error_code f;
        fs::directory_iterator it(ordner, f);
        if (f)
            continue;
        for (; it != fs::directory_iterator(); it.increment(f)) {
            if (f)
                break;
            const auto& eintrag = *it;
            std::error_code g;
            if (eintrag.is_symlink(g) || g)
                continue;
            const std::string name = eintrag.path().filename().string();
            if (eintrag.is_directory(g)) {
                if (name == ".git" || name == "target" || name == ".zelta" || name == "node_modules")
                    continue;
                eintraege.push_back({{"ordner", true}, {"pfad", relativ(eintrag.path(), wurzel)}});
                stapel.push_back(eintrag.path());
                continue;
            }
            if (g || eintraege.size() >= BAUM_MAX)
                continue;
            if (auto hash = datei_hash(eintrag.path()))
                eintraege.push_back({{"groesse", hash->first},
                                     {"pfad", relativ(eintrag.path(), wurzel)},
                                     {"sha", hash->second}});
        }
    }
    std::stable_sort(eintraege.begin(), eintraege.end(), [](const json& a, const json& b) {
        return a["pfad"].get_ref<const std::string&>() < b["pfad"].get_ref<const std::string&>();
    });
    return json(std::move(eintraege));
}

std::vector<Satz> saetze_lesen(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                               const std::string& konto_id) {
    std::vector<Satz> saetze;
    SQLite::Statement s(v,
                        "SELECT id, name, ordner, git_fern, art, plan_bereich, review_auto, review_anbieter, "
                        "review_modell, lokal_pfad FROM projekte WHERE konto_id=?1");
    s.bind(1, konto_id);
    while (s.executeStep()) {
        const std::string ordner = s.getColumn(2).getString();
        json grunddaten = {{"art", s.getColumn(4).getString()},
                           {"git_fern", text_oder_null(s.getColumn(3))},
                           {"name", s.getColumn(1).getString()},
                           {"ordner", ordner},
                           {"plan_bereich", text_oder_null(s.getColumn(5))},
                           {"review_anbieter", text_oder_null(s.getColumn(7))},
                           {"review_auto", s.getColumn(6).getInt64()},
                           {"review_modell", text_oder_null(s.getColumn(8))}};
        saetze.push_back({{{"grunddaten", std::move(grunddaten)}, {"id", s.getColumn(0).getString()}},
                          projektordner(konfig, konto_id, ordner, db::optional_text(s.getColumn(9)))});
    }
    SQLite::Statement a(v,
                        "SELECT name, art, auftrag, denk, budget, helfer_leiter, zweig_je_lauf FROM agenten "
                        "WHERE projekt_id=?1");
    for (auto& satz : saetze) {
        a.reset();
        a.bind(1, satz.satz["id"].get<std::string>());
        json agenten = json::array();
        while (a.executeStep())
            agenten.push_back({{"art", a.getColumn(1).getString()},
                               {"auftrag", a.getColumn(2).getString()},
                               {"budget", text_oder_null(a.getColumn(4))},
                               {"denk", text_oder_null(a.getColumn(3))},
                               {"helfer_leiter", text_oder_null(a.getColumn(5))},
                               {"name", a.getColumn(0).getString()},
                               {"zweig_je_lauf", a.getColumn(6).getInt64()}});
        satz.satz["grunddaten"]["agenten"] = std::move(agenten);
    }
    return saetze;
}

json projekte_sammeln(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                      const std::string& konto_id) {
    json liste = json::array();
    for (auto& satz : saetze_lesen(v, konfig, konto_id)) {
        satz.satz["baum"] = baum_lesen(satz.ordner);
        liste.push_back(std::move(satz.satz));
    }
    return liste;
}

std::string geraet_kennung(SQLite::Database& v) {
    if (auto wert = db::einstellung_lesen(v, "abgleich.geraet"))
        return *wert;
    std::string neu = lib::zufall_kennung(12);
    try {
        db::einstellung_setzen(v, "abgleich.geraet", neu);
    } catch (const SQLite::Exception&) {
        // The next run makes another one; the cloud then keeps a second device's records.
    }
    return neu;
}

std::string geraet_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"})
        if (auto wert = lib::umgebung_lesen(name); wert && lib::utf8_gueltig(*wert))
            return *wert;
    char puffer[256] = {};
    if (::gethostname(puffer, sizeof puffer - 1) == 0 && lib::utf8_gueltig(puffer))
        return puffer;
    return "";
}

json fremde_uebernehmen(SQLite::Database& v, const ereignisse::ServerKonfig& konfig,
                        const std::string& konto_id, const std::string& eigenes_geraet, const json& saetze) {
    json ergebnis = json::array();
    const fs::path wurzel = agent::arbeitsordner_wurzel(konfig, std::nullopt) / konto_id;
    SQLite::Statement einfuegen(v, "INSERT OR IGNORE INTO projekte(id, konto_id, name, ordner, git_fern, "
                                   "erstellt_at, art, plan_bereich) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    for (const auto& satz : saetze) {
        if (!satz.is_object())
            continue;
        const json geraet = satz.contains("geraet") ? satz["geraet"] : json(nullptr);
        if (geraet.is_string() && geraet.get<std::string>() == eigenes_geraet)
            continue;
        const json grunddaten = satz.value("grunddaten", json(nullptr));
        auto id = chat_ordnung::text_glied(satz, "id");
        auto name = chat_ordnung::text_glied(grunddaten, "name");
        auto ordner = chat_ordnung::text_glied(grunddaten, "ordner");
        if (!id || !name || !ordner || !fremder_pfad_ok(*ordner))
            continue;
        einfuegen.reset();
        einfuegen.bind(1, *id);
        einfuegen.bind(2, konto_id);
        einfuegen.bind(3, *name);
        einfuegen.bind(4, *ordner);
        db::binden(einfuegen, 5, chat_ordnung::text_glied(grunddaten, "git_fern"));
        einfuegen.bind(6, lib::jetzt_text());
        einfuegen.bind(7, chat_ordnung::text_glied(grunddaten, "art").value_or("projekt"));
        db::binden(einfuegen, 8, chat_ordnung::text_glied(grunddaten, "plan_bereich"));
        const bool neu = einfuegen.exec() > 0;
        std::optional<std::string> lokal_pfad;
        try {
            SQLite::Statement s(v, "SELECT lokal_pfad FROM projekte WHERE id=?1 AND konto_id=?2");
            s.bind(1, *id);
            s.bind(2, konto_id);
            if (s.executeStep())
                lokal_pfad = db::optional_text(s.getColumn(0));
        } catch (const SQLite::Exception&) {
        }
        const fs::path ordner_hier = projektordner(konfig, konto_id, *ordner, lokal_pfad);
        // A folder of our own root must not lead out of it through a link.
        const bool eigener = lokal_pfad && !lib::trimmen_unicode(*lokal_pfad).empty();
        if (!eigener && !bleibt_innen(wurzel, ordner_hier))
            continue;
        std::error_code f;
        json fehlen = json::array();
        const json baum = satz.value("baum", json::array());
        if (baum.is_array())
            for (const auto& e : baum) {
                auto pfad = chat_ordnung::text_glied(e, "pfad");
                if (!pfad || !fremder_pfad_ok(*pfad))
                    continue;
                const fs::path hier = ordner_hier / *pfad;
                if (!bleibt_innen(ordner_hier, hier))
                    continue;
                if (e.value("ordner", json(false)) == true) {
                    fs::create_directories(hier, f);
                    continue;
                }
                if (!fs::exists(fs::symlink_status(hier, f)))
                    fehlen.push_back({{"groesse", e.value("groesse", json(nullptr))}, {"pfad", *pfad}});
            }
        fs::create_directories(ordner_hier, f);
        if (neu || !fehlen.empty())
            ergebnis.push_back({{"auf_anderem_geraet", std::move(fehlen)},
                                {"geraet", geraet},
                                {"name", *name},
                                {"neu_angelegt", neu},
                                {"projekt_id", *id}});
    }
    return ergebnis;
}

void abgleichen(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& adresse = zustand.konfig().cloud;
    if (!adresse)
        return melden("keine Cloud");
    std::optional<std::string> token;
    std::string geraet;
    std::vector<Satz> saetze;
    try {
        auto db = zustand.db();
        auto& v = db.verbindung();
        if (auto versiegelt = db::einstellung_lesen(v, "cloud.sitzung." + konto_id))
            token = geheim::oeffnen(*zustand.schluessel, *versiegelt);
        geraet = geraet_kennung(v);
        if (token)
            saetze = saetze_lesen(v, zustand.konfig(), konto_id);
    } catch (const std::exception& e) {
        return melden(e.what());
    }
    if (!token)
        return melden("nicht angemeldet");
    // The folders are walked and hashed without the database lock: a big project must not stall
    // every request of the server.
    json projekte = json::array();
    for (auto& satz : saetze) {
        satz.satz["baum"] = baum_lesen(satz.ordner);
        projekte.push_back(std::move(satz.satz));
    }
    const json koerper = {{"geraet", geraet}, {"name", geraet_name()}, {"projekte", std::move(projekte)}};
    auto put = cloud(*adresse, "PUT", *token, koerper.dump());
    if (put.ausgang == modelle::HttpHolen::Ausgang::netz_fehler || put.status == 0)
        return melden(netzfehler(put));
    if (put.status < 200 || put.status > 299)
        return melden(fmt::format("Cloud {}", put.status));
    auto get = cloud(*adresse, "GET", *token, "");
    if (get.ausgang != modelle::HttpHolen::Ausgang::fertig || get.status == 0)
        return melden(netzfehler(get));
    // An error answer carries no records; taking it over would clear what the last run found.
    if (get.status < 200 || get.status > 299)
        return melden(fmt::format("Cloud {}", get.status));
    json antwort;
    try {
        antwort = json::parse(get.koerper);
    } catch (const json::exception& e) {
        return melden(e.what());
    }
    json fremde = antwort.is_object() && antwort.contains("projekte") && antwort["projekte"].is_array()
                      ? antwort["projekte"]
                      : json::array();
    try {
        auto db = zustand.db();
        json ergebnis = fremde_uebernehmen(db.verbindung(), zustand.konfig(), konto_id, geraet, fremde);
        try {
            db::einstellung_setzen(db.verbindung(), "abgleich.fremd." + konto_id, ergebnis.dump());
        } catch (const SQLite::Exception&) {
        }
    } catch (const std::exception& e) {
        melden(e.what());
    }
}

void anstossen(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    if (zustand.konfig().art != "lokal" || !zustand.konfig().cloud)
        return;
    {
        std::lock_guard<std::mutex> sperre(laeufe_mutex);
        if (!laeufe.insert(konto_id).second)
            return;
    }
    std::thread([zustand, konto_id]() mutable {
        try {
            abgleichen(zustand, konto_id);
        } catch (const std::exception& e) {
            melden(e.what());
        }
        std::lock_guard<std::mutex> sperre(laeufe_mutex);
        laeufe.erase(konto_id);
    }).detach();
}

json baum_eintrag_kuerzen(const json& eintrag) {
    const auto feld = [&](const char* name) {
        return eintrag.is_object() && eintrag.contains(name) ? eintrag[name] : json(nullptr);
    };
    if (eintrag.is_object() && eintrag.value("ordner", json(false)) == json(true))
        return {{"ordner", true}, {"pfad", feld("pfad")}};
    return {{"groesse", feld("groesse")}, {"pfad", feld("pfad")}, {"sha", feld("sha")}};
}

http::Router router() {
    http::Router r;
    http::RoutenOptionen gross;
    gross.koerper_grenze = KOERPER_MAX;
    r.route(
        "PUT", "/api/v1/projekt-abgleich",
        [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
            const json koerper = http::json_koerper(anfrage);
            nur_cloud(zustand);
            const json* geraet =
                koerper.is_object() && koerper.contains("geraet") ? &koerper["geraet"] : nullptr;
            if (!geraet || !geraet->is_string() || geraet->get_ref<const std::string&>().empty() ||
                geraet->get_ref<const std::string&>().size() > 64)
                throw lib::Fehler(400, "geraet_fehlt", "Gerät fehlt.");
            const json liste = koerper.contains("projekte") && koerper["projekte"].is_array()
                                   ? koerper["projekte"]
                                   : json::array();
            // Every record is checked before the device's stored ones are replaced.
            for (const auto& satz : liste) {
                auto id = chat_ordnung::text_glied(satz, "id");
                if (!id || id->empty())
                    throw lib::Fehler(400, "projekt_ungueltig", "Projekt ohne id.");
            }
            auto db = zustand.db();
            auto& v = db.verbindung();
            try {
                const std::string jetzt = lib::jetzt_text();
                db::Transaktion t(v);
                SQLite::Statement weg(v, "DELETE FROM projekt_abgleich WHERE konto_id=?1 AND geraet=?2");
                weg.bind(1, wer.konto.id);
                weg.bind(2, geraet->get<std::string>());
                weg.exec();
                SQLite::Statement neu(
                    v, "INSERT INTO projekt_abgleich(konto_id, geraet, projekt_id, grunddaten, "
                       "baum, geaendert_at) VALUES (?1,?2,?3,?4,?5,?6)");
                for (const auto& satz : liste) {
                    json baum = json::array();
                    if (satz.contains("baum") && satz["baum"].is_array())
                        for (const auto& e : satz["baum"])
                            baum.push_back(baum_eintrag_kuerzen(e));
                    neu.reset();
                    neu.bind(1, wer.konto.id);
                    neu.bind(2, geraet->get<std::string>());
                    neu.bind(3, satz["id"].get<std::string>());
                    neu.bind(4, satz.value("grunddaten", json(nullptr)).dump());
                    neu.bind(5, baum.dump());
                    neu.bind(6, jetzt);
                    neu.exec();
                }
                t.commit();
            } catch (const SQLite::Exception& e) {
                throw lib::datenbank_fehler(e.what(), e.getErrorCode());
            }
            return http::Antwort::json({{"ok", true}, {"projekte", liste.size()}});
        },
        gross);
    r.route(
        "GET", "/api/v1/projekt-abgleich", [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
            const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
            nur_cloud(zustand);
            json liste = json::array();
            auto db = zustand.db();
            try {
                auto& s =
                    db.sql("SELECT geraet, projekt_id, grunddaten, baum, geaendert_at FROM projekt_abgleich "
                           "WHERE konto_id=?1 ORDER BY geraet, projekt_id");
                s.bind(1, wer.konto.id);
                while (s.executeStep()) {
                    json grunddaten = json::parse(s.getColumn(2).getString(), nullptr, false);
                    json baum = json::parse(s.getColumn(3).getString(), nullptr, false);
                    liste.push_back(
                        {{"baum", baum.is_discarded() ? json::array() : std::move(baum)},
                         {"geaendert_at", s.getColumn(4).getString()},
                         {"geraet", s.getColumn(0).getString()},
                         {"grunddaten", grunddaten.is_discarded() ? json(nullptr) : std::move(grunddaten)},
                         {"id", s.getColumn(1).getString()}});
                }
            } catch (const SQLite::Exception& e) {
                throw lib::datenbank_fehler(e.what(), e.getErrorCode());
            }
            return http::Antwort::json({{"projekte", std::move(liste)}});
        });
    r.route("GET", "/api/v1/projekt-abgleich/fremd",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                anstossen(zustand, wer.konto.id);
                std::optional<std::string> wert;
                {
                    auto db = zustand.db();
                    wert = db::einstellung_lesen(db.verbindung(), "abgleich.fremd." + wer.konto.id);
                }
                json projekte = wert ? json::parse(*wert, nullptr, false) : json::array();
                if (projekte.is_discarded())
                    projekte = json::array();
                return http::Antwort::json({{"projekte", std::move(projekte)}});
            });
    return r;
}

} // namespace projekt_abgleich
