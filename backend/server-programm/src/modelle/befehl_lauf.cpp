// The child-process parts both command-line branches share.
#include "modelle/befehl_lauf.hpp"

#include "modelle/befehl.hpp"

namespace modelle::befehl {

std::vector<std::string> cli_umgebung_grund() {
    auto umgebung = lib::umgebung_uebernehmen({"PATH",
                                               "HOME",
                                               "USER",
                                               "LOGNAME",
                                               "LANG",
                                               "LC_ALL",
                                               "LC_CTYPE",
                                               "TZ",
                                               "TMPDIR",
                                               "TERM",
                                               "XDG_CONFIG_HOME",
                                               "XDG_DATA_HOME",
                                               "XDG_CACHE_HOME",
                                               "XDG_STATE_HOME",
                                               "CODEX_HOME",
                                               "SSL_CERT_FILE",
                                               "SSL_CERT_DIR",
                                               "HTTPS_PROXY",
                                               "HTTP_PROXY",
                                               "NO_PROXY",
                                               "https_proxy",
                                               "http_proxy",
                                               "no_proxy",
                                               "MCP_TOOL_TIMEOUT",
                                               "CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT"});
    for (const char* name : {"MCP_TOOL_TIMEOUT", "CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT"})
        if (!std::getenv(name))
            umgebung.push_back(std::string(name) + "=3720000");
    umgebung.push_back("ZELTA_APP_LAUF=1");
    return umgebung;
}

LaufOrdner::LaufOrdner() {
    std::error_code fehler;
    auto basis = std::filesystem::temp_directory_path(fehler) / "zelta-modell-lauf";
    std::filesystem::create_directories(basis, fehler);
    pfad_ = basis / lib::zufall_kennung(8);
    if (std::filesystem::create_directory(pfad_, fehler))
        std::filesystem::permissions(pfad_, std::filesystem::perms::owner_all, fehler);
    else
        pfad_.clear();
}

LaufOrdner::~LaufOrdner() {
    std::error_code fehler;
    if (!pfad_.empty())
        std::filesystem::remove_all(pfad_, fehler);
}

std::string status_text(const lib::ProzessErgebnis& e) {
    if (e.signal != 0)
        return fmt::format("signal: {}", e.signal);
    auto code = static_cast<uint32_t>(e.exit_code);
    if (code & 0x80000000u)
        return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", code);
}

ModellErgebnis lauf_ergebnis(const lib::ProzessErgebnis& e, const std::string& programm,
                             std::chrono::milliseconds zeitlimit, std::optional<ModellFehler> gemeldet) {
    switch (e.ende) {
    case lib::ProzessEnde::nicht_gestartet:
        return ModellFehler{"befehl_fehlt",
                            fmt::format("Programm „{}“ nicht startbar: {}", programm, e.fehler)};
    case lib::ProzessEnde::gestoppt:
        return abgebrochen();
    case lib::ProzessEnde::zeitlimit:
        return ModellFehler{"befehl_fehler",
                            fmt::format("Programm nach {} Sekunden Laufzeit beendet.",
                                        std::chrono::duration_cast<std::chrono::seconds>(zeitlimit).count())};
    case lib::ProzessEnde::beendet:
        break;
    }
    if (!e.fehler.empty())
        return ModellFehler{"befehl_fehler", e.fehler};
    if (gemeldet)
        return gemeldet;
    if (e.exit_code == 0 && e.signal == 0)
        return std::nullopt;
    std::string fehler = utf8_ersetzen(e.fehlerausgabe);
    // The last 300 characters, trimmed.
    size_t zeichen = lib::zeichen_zaehlen(fehler);
    if (zeichen > 300) {
        size_t weg = zeichen - 300, pos = 0;
        while (weg > 0 && pos < fehler.size()) {
            ++pos;
            while (pos < fehler.size() && (static_cast<unsigned char>(fehler[pos]) & 0xC0) == 0x80)
                ++pos;
            --weg;
        }
        fehler.erase(0, pos);
    }
    return ModellFehler{"befehl_fehler",
                        fmt::format("Programm endete mit {}: {}", status_text(e),
                                    geheim::geheimnisse_schwaerzen(lib::trimmen_unicode(fehler)))};
}

} // namespace modelle::befehl
