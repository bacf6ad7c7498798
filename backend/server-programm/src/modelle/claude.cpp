// The claude command-line program as the model of one call: argument list, environment and prompt,
// the subscription's credentials file, and its stream of JSON event lines turned into events.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "lib/lib.hpp"
#include "modelle/befehl.hpp"
#include "modelle/befehl_lauf.hpp"
#include "modelle/tabellen.hpp"

namespace modelle::befehl {

using nlohmann::json;

namespace {

constexpr int MAX_SCHRITTE = 80;

const json* feld(const json* j, const char* name) {
    if (!j || !j->is_object())
        return nullptr;
    auto it = j->find(name);
    return it == j->end() ? nullptr : &*it;
}

// A count: a JSON whole number within the signed 64-bit range; anything else is absent.
std::optional<int64_t> anzahl(const json* j) {
    if (!j)
        return std::nullopt;
    if (j->is_number_unsigned()) {
        uint64_t u = j->get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX))
            return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (j->is_number_integer())
        return j->get<int64_t>();
    return std::nullopt;
}

const std::string* text_feld(const json* j) {
    return j && j->is_string() ? &j->get_ref<const std::string&>() : nullptr;
}

std::string kompakt(const json& j) {
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The running state of one run's output and what it sends.
class ClaudeZeilen {
  public:
    ClaudeZeilen(const EreignisSender& sender, std::chrono::steady_clock::time_point startzeit)
        : sender_(sender), startzeit_(startzeit), start_unix_ms_(lib::jetzt_ms()) {}

    // One output line; false once an error result was recorded.
    bool verarbeiten(std::string_view roh) {
        json j = lib::json_fremd_lesen(lib::trimmen_unicode(roh));
        if (j.is_discarded() || !j.is_object())
            return true;
        const std::string* typ = text_feld(feld(&j, "type"));
        if (!typ)
            return true;
        if (*typ == "stream_event")
            strom_ereignis(feld(&j, "event"));
        else if (*typ == "result")
            return ergebnis(j);
        else if (*typ == "rate_limit_event")
            auslastung(j);
        else if (*typ == "system" && text_feld(feld(&j, "subtype")) &&
                 *text_feld(feld(&j, "subtype")) == "api_retry")
            versuch_verwerfen();
        return true;
    }

    std::optional<ModellFehler> fehler;
    // The program stopped at its turn limit: it then ends with a failing exit code, which is not a
    // failure of the answer.
    bool rundengrenze = false;

  private:
    struct OffenerSchritt {
        int64_t tokens_ein = 0, tokens_cache = 0, tokens_cache_neu = 0, start_ms = 0;
    };

    int64_t ms_seit_start() const {
        auto d = std::chrono::steady_clock::now() - startzeit_;
        return d.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }

    void schritt_melden(const OffenerSchritt& s, bool mit_fehler) {
        ereignis::BefehlRunde r;
        r.fehler = mit_fehler;
        r.tokens = {s.tokens_ein, ausgabe_tokens_, s.tokens_cache, s.tokens_cache_neu};
        r.kontext = s.tokens_ein;
        r.beginn_ms = s.start_ms;
        r.dauer_ms = std::max<int64_t>(0, ms_seit_start() - s.start_ms);
        r.lauf_start_ms = start_unix_ms_;
        sender_.senden(r);
    }

    // Takes the pieces of the open message back from the answer.
    void schritt_text_zuruecknehmen() {
        if (schritt_text_.empty())
            return;
        size_t zeichen = lib::zeichen_zaehlen(schritt_text_);
        stehende_zeichen_ -= std::min(stehende_zeichen_, zeichen);
        schritt_text_.clear();
        sender_.senden(ereignis::TextZurueck{static_cast<int64_t>(zeichen)});
    }

    // The program retries a request that broke off: what the failed attempt streamed is not part of
    // the answer, and the attempt is no step of its own.
    void versuch_verwerfen() {
        schritt_text_zuruecknehmen();
        offen_.reset();
    }

    void strom_ereignis(const json* ereignis) {
        const json* usage = feld(feld(ereignis, "message"), "usage");
        const std::string* art = text_feld(feld(ereignis, "type"));
        if (art && *art == "message_start") {
            if (auto ein = anzahl(feld(usage, "input_tokens")); ein && usage->is_object())
                letzter_kontext_ = *ein + anzahl(feld(usage, "cache_read_input_tokens")).value_or(0) +
                                   anzahl(feld(usage, "cache_creation_input_tokens")).value_or(0);
            if (offen_) {
                schritt_melden(*offen_, false);
                offen_.reset();
            }
            schritt_text_.clear();
            int64_t lesen = anzahl(feld(usage, "cache_read_input_tokens")).value_or(0);
            int64_t anlegen = anzahl(feld(usage, "cache_creation_input_tokens")).value_or(0);
            int64_t ein = anzahl(feld(usage, "input_tokens")).value_or(0);
            offen_ = OffenerSchritt{ein + anlegen + lesen, lesen, anlegen, ms_seit_start()};
            ausgabe_tokens_ = anzahl(feld(usage, "output_tokens")).value_or(0);
        } else if (art && *art == "message_delta") {
            if (auto aus = anzahl(feld(feld(ereignis, "usage"), "output_tokens")))
                ausgabe_tokens_ = *aus;
        }
        const json* delta = feld(ereignis, "delta");
        const std::string* delta_art = text_feld(feld(delta, "type"));
        if (!delta_art)
            return;
        if (*delta_art == "text_delta") {
            text_gesehen_ = true;
            const std::string* t = text_feld(feld(delta, "text"));
            if (t) {
                schritt_text_ += *t;
                stehende_zeichen_ += lib::zeichen_zaehlen(*t);
            }
            sender_.senden(ereignis::Text{t ? *t : std::string()});
        } else if (*delta_art == "thinking_delta") {
            if (const std::string* t = text_feld(feld(delta, "thinking")); t && !t->empty())
                sender_.senden(ereignis::Denken{*t});
        }
    }

    bool ergebnis(const json& j) {
        const json* ist_fehler = feld(&j, "is_error");
        bool fehlerhaft = ist_fehler && ist_fehler->is_boolean() && ist_fehler->get<bool>();
        if (offen_) {
            schritt_melden(*offen_, fehlerhaft);
            offen_.reset();
        }
        const std::string* untertyp = text_feld(feld(&j, "subtype"));
        const std::string* text = text_feld(feld(&j, "result"));
        if (untertyp && *untertyp == "error_max_turns") {
            rundengrenze = true;
            sender_.senden(ereignis::Text{
                fmt::format("\n\nIch bin noch nicht fertig ({} Schritte erreicht). Schreib „weiter“, dann "
                            "mache ich an derselben Stelle weiter.",
                            MAX_SCHRITTE)});
        } else if (fehlerhaft) {
            std::string meldung = text                           ? *text
                                  : text_feld(feld(&j, "error")) ? *text_feld(feld(&j, "error"))
                                                                 : std::string("unbekannt");
            fehler = ModellFehler{fehler_code(j, meldung),
                                  "Claude meldet: " + geheim::geheimnisse_schwaerzen(meldung)};
            return false;
        }
        if (!text_gesehen_ && text) {
            sender_.senden(ereignis::Text{*text});
        } else if (text && *text != schritt_text_) {
            // The final text of the last message wins over pieces that say something else (pieces
            // of a retried attempt, or a message the stream cut short).
            schritt_text_zuruecknehmen();
            sender_.senden(ereignis::Text{*text});
            schritt_text_ = *text;
            stehende_zeichen_ += lib::zeichen_zaehlen(*text);
        }
        const json* usage = feld(&j, "usage");
        int64_t ein = anzahl(feld(usage, "input_tokens")).value_or(0);
        int64_t aus = anzahl(feld(usage, "output_tokens")).value_or(0);
        int64_t lesen = anzahl(feld(usage, "cache_read_input_tokens")).value_or(0);
        int64_t anlegen = anzahl(feld(usage, "cache_creation_input_tokens")).value_or(0);
        sender_.senden(ereignis::Verbrauch{TokenVerbrauch{ein + lesen + anlegen, aus, lesen, anlegen}});
        if (letzter_kontext_)
            sender_.senden(ereignis::Kontext{*letzter_kontext_});
        return true;
    }

    void auslastung(const json& j) {
        const json* fenster = feld(feld(&j, "rate_limit_info"), "unifiedWindows");
        const json* fuenf = feld(fenster, "five_hour");
        const json* sieben = feld(fenster, "seven_day");
        auto anteil = [](const json* w) -> std::optional<double> {
            const json* u = feld(w, "utilization");
            if (!u || !u->is_number())
                return std::nullopt;
            return std::round(u->get<double>() * 1000) / 10;
        };
        auto reset = [](const json* w) -> std::optional<std::string> {
            auto s = anzahl(feld(w, "resetsAt"));
            return s ? zeitpunkt_aus_sekunden(*s) : std::nullopt;
        };
        ereignis::Auslastung a{reset(fuenf), reset(sieben), anteil(fuenf), anteil(sieben)};
        if (!a.auslastung_5h && !a.auslastung_7d)
            return;
        sender_.senden(std::move(a));
    }

    // The code of an error result: the program's own HTTP status first, then its words. A refused
    // sign-in (401) asks for a new sign-in; a server that throttles requests says so apart from the
    // subscription's usage limit, which is a passing failure and no full subscription.
    static const char* fehler_code(const json& j, const std::string& meldung) {
        if (auto status = anzahl(feld(&j, "api_error_status")); status && *status == 401)
            return "abo_neu_anmelden";
        if (anmeldung_abgelaufen(meldung))
            return "abo_neu_anmelden";
        if (lib::klein_unicode(meldung).find("not your usage limit") != std::string::npos)
            return "anbieter_fehler";
        return meldung.find("limit") != std::string::npos ? "grenze_erreicht" : "anbieter_fehler";
    }

    const EreignisSender& sender_;
    std::chrono::steady_clock::time_point startzeit_;
    int64_t start_unix_ms_;
    // The text pieces of the open message, and the characters of all pieces that stand.
    std::string schritt_text_;
    size_t stehende_zeichen_ = 0;
    std::optional<int64_t> letzter_kontext_;
    std::optional<OffenerSchritt> offen_;
    int64_t ausgabe_tokens_ = 0;
    bool text_gesehen_ = false;
};

std::string io_text(int fehler) {
    return fmt::format("{} (os error {})", std::strerror(fehler), fehler);
}

// Creates the folder with its parents. The folder and the one above it (the subscriptions' own
// levels) are made 0700 and may not be symbolic links, so the file never lands elsewhere.
std::optional<std::string> ordner_anlegen(const std::filesystem::path& ordner) {
    std::error_code fehler;
    auto oben = ordner.parent_path();
    if (!oben.parent_path().empty()) {
        std::filesystem::create_directories(oben.parent_path(), fehler);
        if (fehler)
            return fmt::format("{}: {}", oben.parent_path().string(), fehler.message());
    }
    for (const auto& stufe : {oben, ordner}) {
        if (stufe.empty())
            continue;
        struct stat st {};
        if (::lstat(stufe.c_str(), &st) == 0) {
            if (S_ISLNK(st.st_mode))
                return fmt::format("{} ist ein symbolischer Verweis", stufe.string());
            if (!S_ISDIR(st.st_mode))
                return fmt::format("{}: {}", stufe.string(), io_text(ENOTDIR));
            continue;
        }
        if (errno != ENOENT)
            return fmt::format("{}: {}", stufe.string(), io_text(errno));
        if (::mkdir(stufe.c_str(), 0700) != 0 && errno != EEXIST)
            return fmt::format("{}: {}", stufe.string(), io_text(errno));
    }
    if (::chmod(ordner.c_str(), 0700) != 0)
        return fmt::format("{}: {}", ordner.string(), io_text(errno));
    return std::nullopt;
}

// Writes a new file that only this user may read; an existing one is left alone.
std::optional<std::string> eigene_datei_schreiben(const std::filesystem::path& datei, std::string_view text) {
    int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return io_text(errno);
    if (const int e = lib::alles_schreiben(fd, text)) {
        ::close(fd);
        ::unlink(datei.c_str());
        return io_text(e);
    }
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(datei.c_str());
        return io_text(e);
    }
    return std::nullopt;
}

} // namespace

std::string cli_modellname(const std::string& modell) {
    std::string klein = lib::klein_unicode(modell);
    if (klein.find('[') != std::string::npos)
        return modell;
    if (klein.find("opus") != std::string::npos || klein.find("sonnet") != std::string::npos)
        return modell + "[1m]";
    return modell;
}

std::string autokompakt_prozent(const std::string& modell) {
    uint64_t maximum = kontext_max_bestimmen("claude", modell);
    if (maximum == 0)
        maximum = 1;
    // The agent loop counts a haiku model with a window of 100000 tokens.
    uint64_t fenster = lib::klein_unicode(modell).find("haiku") != std::string::npos
                           ? 100000
                           : kontext_max_bestimmen("claude", modell);
    double a = std::trunc(static_cast<double>(fenster) * 0.9);
    uint64_t arbeit = a <= 0 ? 0 : a >= 4294967295.0 ? 4294967295u : static_cast<uint64_t>(a);
    uint64_t p = std::clamp<uint64_t>(arbeit * 100 / maximum, 10, 90);
    return std::to_string(p);
}

std::string denk_budget(std::string_view denk) {
    if (denk == "medium")
        return "8192";
    if (denk == "high")
        return "16384";
    if (denk == "xhigh")
        return "32768";
    return "2048";
}

bool anmeldung_abgelaufen(std::string_view text) {
    std::string klein = lib::klein_unicode(text);
    for (const char* satz :
         {"oauth session expired", "could not be refreshed", "failed to authenticate", "invalid_grant"})
        if (klein.find(satz) != std::string::npos)
            return true;
    return false;
}

std::optional<std::string> zeitpunkt_aus_sekunden(int64_t sekunden) {
    int64_t tage = sekunden / 86400;
    int64_t rest = sekunden % 86400;
    if (rest < 0) {
        rest += 86400;
        --tage;
    }
    const auto [jahr, monat, tag] = basis::datum_aus_tagen(tage);
    if (jahr < -262143 || jahr > 262142)
        return std::nullopt;
    std::string jahr_text =
        jahr >= 0 && jahr <= 9999 ? fmt::format("{:04}", jahr) : fmt::format("{:+05}", jahr);
    return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.000Z", jahr_text, monat, tag, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::vector<json> bild_bloecke(const std::vector<AnhangTeil>& anhaenge) {
    std::vector<json> teile;
    for (const auto& a : anhaenge)
        if (a.mime.compare(0, 6, "image/") == 0 && a.mime.size() >= 6)
            teile.push_back({{"source", {{"data", a.daten}, {"media_type", a.mime}, {"type", "base64"}}},
                             {"type", "image"}});
    return teile;
}

std::optional<std::string> anmeldedatei_schreiben(const std::filesystem::path& ordner, const json& zugang) {
    const std::string* neu = text_feld(feld(&zugang, "refresh_token"));
    if (!neu || neu->empty())
        return std::nullopt;
    auto datei = ordner / ".credentials.json";
    std::optional<std::string> alt;
    int64_t alt_ablauf = 0;
    {
        json bisher = json::parse(lib::datei_lesen(datei).value_or(std::string()), nullptr, false);
        const json* oauth = feld(&bisher, "claudeAiOauth");
        if (const std::string* r = text_feld(feld(oauth, "refreshToken")); r && !r->empty())
            alt = *r;
        alt_ablauf = anzahl(feld(oauth, "expiresAt")).value_or(0);
    }
    if (alt == *neu)
        return std::nullopt;
    if (alt && anzahl(feld(&zugang, "ablauf_ms")).value_or(0) <= alt_ablauf)
        return std::nullopt;
    if (auto fehler = ordner_anlegen(ordner))
        return fehler;

    auto wert = [&](const char* name) {
        const json* f = feld(&zugang, name);
        return f ? *f : json();
    };
    json inhalt = {{"claudeAiOauth",
                    {{"accessToken", wert("access_token")},
                     {"expiresAt", wert("ablauf_ms")},
                     {"refreshToken", wert("refresh_token")},
                     {"scopes",
                      {"user:file_upload", "user:inference", "user:mcp_servers", "user:plugins",
                       "user:profile", "user:sessions:claude_code"}}}}};
    std::string text = kompakt(inhalt);
    // Written beside the file and renamed over it, so a run never reads half a file.
    auto vorlaeufig = ordner / (".credentials." + lib::zufall_kennung(8) + ".tmp");
    if (auto fehler = eigene_datei_schreiben(vorlaeufig, text))
        return fehler;
    if (::rename(vorlaeufig.c_str(), datei.c_str()) != 0) {
        int e = errno;
        ::unlink(vorlaeufig.c_str());
        return io_text(e);
    }
    return std::nullopt;
}

ModellErgebnis claude_cli_ausfuehren(const std::vector<std::string>& befehl,
                                     const std::optional<std::string>& zugang,
                                     const std::optional<std::string>& konfig_ordner,
                                     const ModellAnfrage& anfrage, const EreignisSender& sender,
                                     std::stop_token stopp) {
    std::vector<std::string> argumente = {"-p",
                                          "--output-format",
                                          "stream-json",
                                          "--verbose",
                                          "--include-partial-messages",
                                          "--model",
                                          cli_modellname(anfrage.modell),
                                          "--system-prompt",
                                          anfrage.system,
                                          "--tools",
                                          "",
                                          "--no-session-persistence",
                                          "--strict-mcp-config",
                                          "--disable-slash-commands",
                                          "--setting-sources",
                                          "project",
                                          "--max-turns",
                                          std::to_string(MAX_SCHRITTE)};
    // The endpoint's address holds the run's key: it goes to the program in a file of the run's own
    // folder that only this user may read, never on the command line, which every local process
    // can see. The folder goes with the run.
    LaufOrdner ordner;
    if (anfrage.mcp_adresse) {
        json konfig = {{"mcpServers", {{"zelta", {{"type", "http"}, {"url", *anfrage.mcp_adresse}}}}}};
        if (ordner.pfad().empty())
            return ModellFehler{"befehl_fehler", "MCP-Konfiguration: kein Ordner für den Lauf."};
        const auto datei = std::filesystem::path(ordner.pfad()) / "mcp.json";
        if (auto fehler = eigene_datei_schreiben(datei, kompakt(konfig)))
            return ModellFehler{"befehl_fehler", "MCP-Konfiguration: " + *fehler};
        argumente.insert(argumente.end(), {"--mcp-config", datei.string(), "--allowedTools", "mcp__zelta"});
    }

    auto umgebung = cli_umgebung_grund();
    umgebung.emplace_back("ENABLE_TOOL_SEARCH=false");
    umgebung.push_back("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE=" + autokompakt_prozent(anfrage.modell));
    if (anfrage.denkstufe)
        umgebung.push_back("MAX_THINKING_TOKENS=" + denk_budget(*anfrage.denkstufe));

    // The subscription's access: a bare token in the environment, or the credentials file in the
    // subscription's own folder.
    if (zugang) {
        json wert = json::parse(*zugang, nullptr, false);
        if (wert.is_discarded() || !wert.is_object() || !wert.contains("access_token")) {
            umgebung.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + *zugang);
        } else if (konfig_ordner) {
            auto nicht_leer = [&](const char* name) {
                const std::string* t = text_feld(feld(&wert, name));
                return t && !t->empty();
            };
            if (!nicht_leer("refresh_token") && !nicht_leer("access_token"))
                return ModellFehler{"abo_neu_anmelden", ""};
            if (auto fehler = anmeldedatei_schreiben(*konfig_ordner, wert))
                return ModellFehler{"zugang_ungueltig", "Anmelde-Ordner: " + *fehler};
            umgebung.push_back("CLAUDE_CONFIG_DIR=" + *konfig_ordner);
        } else {
            // A stored record without its folder cannot reach the program.
            return ModellFehler{"zugang_ungueltig", "Anmelde-Ordner: kein Ordner für das Abo."};
        }
    }

    std::string verlauf = verlauf_als_text(anfrage.nachrichten);
    std::vector<json> bilder = bild_bloecke(anfrage.anhang_teile);
    std::string eingabe;
    if (bilder.empty()) {
        eingabe = std::move(verlauf);
    } else {
        argumente.insert(argumente.end(), {"--input-format", "stream-json"});
        json inhalt = bilder;
        inhalt.push_back({{"text", std::move(verlauf)}, {"type", "text"}});
        json nachricht = {{"message", {{"content", std::move(inhalt)}, {"role", "user"}}}, {"type", "user"}};
        eingabe = kompakt(nachricht) + "\n";
    }

    if (befehl.empty())
        return ModellFehler{"befehl_fehlt", "Kein Befehl eingestellt."};
    lib::ProzessAuftrag auftrag;
    auftrag.programm = cli_programm_finden(befehl[0]);
    auftrag.argumente.assign(befehl.begin() + 1, befehl.end());
    auftrag.argumente.insert(auftrag.argumente.end(), argumente.begin(), argumente.end());
    auftrag.umgebung = std::move(umgebung);
    auftrag.eingabe = std::move(eingabe);
    auftrag.zeitlimit = zeitgrenzen().befehl_gesamt;
    auftrag.ordner = ordner.pfad();

    ClaudeZeilen zeilen(sender, std::chrono::steady_clock::now());
    auto zeile = [&](std::string_view roh) {
        if (!roh.empty() && roh.back() == '\r')
            roh.remove_suffix(1);
        // A line that is not UTF-8 is passed over; the next may be fine.
        if (!geheim::utf8_gueltig(roh))
            return true;
        return zeilen.verarbeiten(roh);
    };
    lib::ProzessErgebnis e = lib::prozess_ausfuehren(auftrag, zeile, stopp);
    // At its turn limit the program writes its result and exits with 1; the answer ends with the
    // note already sent.
    if (zeilen.rundengrenze && !zeilen.fehler && e.ende == lib::ProzessEnde::beendet && e.fehler.empty() &&
        e.signal == 0 && e.exit_code == 1)
        return std::nullopt;
    return lauf_ergebnis(e, befehl[0], auftrag.zeitlimit, std::move(zeilen.fehler));
}

} // namespace modelle::befehl
