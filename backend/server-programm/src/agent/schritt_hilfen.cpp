// The tool step's small parts: argument readers, admission, device switch, rule pattern, hook input,
// live event, file activity, result shortening and the test-command check.
#include <array>
#include <regex>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

const json* feld(const json& args, std::string_view schluessel) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(schluessel);
    return it != args.end() ? &*it : nullptr;
}

const std::string* text_von(const json& args, std::string_view schluessel) {
    const json* f = feld(args, schluessel);
    return f && f->is_string() ? f->get_ptr<const std::string*>() : nullptr;
}

bool in(std::string_view name, std::initializer_list<std::string_view> namen) {
    for (auto n : namen)
        if (n == name)
            return true;
    return false;
}

bool ist_teamwerkzeug(std::string_view name) {
    return in(name, {"team_stand", "team_beanspruchen", "haenge_fest", "nachricht_an", "neuer_schritt",
                     "schritt_teilen"});
}

bool ist_bueroeinzelwerkzeug(std::string_view name) {
    return in(name, {"buero_lesen", "buero_xlsx_schreiben", "buero_xlsx_zelle", "buero_docx_erstellen",
                     "buero_docx_aendern", "buero_docx_bild", "buero_docx_tabelle", "buero_xlsx_diagramm",
                     "buero_xlsx_bild", "buero_pptx_erstellen", "buero_pptx_aendern", "buero_pdf",
                     "buero_pdf_py", "buero_aufraeumen_vorschau", "buero_aufraeumen_ausfuehren"});
}

// Lines as a text editor counts them: a final line without "\n" counts, an empty text has none.
int64_t zeilen_zaehlen(std::string_view text) {
    if (text.empty())
        return 0;
    int64_t n = 0;
    for (char c : text)
        n += c == '\n';
    return text.back() == '\n' ? n : n + 1;
}

std::optional<int64_t> ganzzahl(const json& args, std::string_view schluessel) {
    const json* f = feld(args, schluessel);
    if (!f || !f->is_number_integer())
        return std::nullopt;
    if (f->is_number_unsigned() && f->get<uint64_t>() > uint64_t(INT64_MAX))
        return std::nullopt;
    return f->get<int64_t>();
}

// Bytes that are not well-formed UTF-8 become U+FFFD.
std::string gueltig_machen(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    while (!text.empty()) {
        const size_t n = lib::utf8_folge(text);
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            aus.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return aus;
}

} // namespace

std::optional<std::string> text_feld_holen(const json& args, std::string_view schluessel) {
    const std::string* t = text_von(args, schluessel);
    if (!t || lib::trimmen_unicode(*t).empty())
        return std::nullopt;
    return *t;
}

std::optional<std::string> pfad_argument(const json& args) {
    for (std::string_view s : {"pfad", "datei", "ziel"})
        if (auto t = text_feld_holen(args, s))
            return t;
    return std::nullopt;
}

std::string text_feld_oder_leer(const json& args, std::string_view schluessel) {
    const std::string* t = text_von(args, schluessel);
    return t ? lib::trimmen_unicode(*t) : std::string{};
}

std::string text_feld_roh(const json& args, std::string_view schluessel) {
    const std::string* t = text_von(args, schluessel);
    return t ? *t : std::string{};
}

std::optional<std::string> pfad_feld_holen(const json& args) {
    std::string t = text_feld_oder_leer(args, "pfad");
    if (t.empty())
        return std::nullopt;
    return t;
}

std::variant<std::optional<int64_t>, std::string> macher_zahl_lesen(const json& args) {
    const json* f = feld(args, "macher_max");
    if (!f || f->is_null())
        return std::optional<int64_t>{};
    if (auto z = ganzzahl(args, "macher_max"))
        return std::optional<int64_t>{*z};
    return std::string("Macher: 1 bis 15 als ganze Zahl angeben.");
}

std::optional<uint64_t> seite_zahl_lesen(const json& args) {
    const json* f = feld(args, "seite");
    if (!f)
        return std::nullopt;
    if (f->is_number_unsigned())
        return f->get<uint64_t>();
    if (f->is_number_integer())
        return f->get<int64_t>() >= 0 ? std::optional<uint64_t>(f->get<int64_t>()) : std::nullopt;
    if (!f->is_string())
        return std::nullopt;
    std::string t = lib::trimmen_unicode(f->get<std::string>());
    std::string_view z = t;
    if (!z.empty() && z.front() == '+')
        z.remove_prefix(1);
    if (z.empty())
        return std::nullopt;
    uint64_t wert = 0;
    for (char c : z) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t ziffer = uint64_t(c - '0');
        if (wert > (UINT64_MAX - ziffer) / 10)
            return std::nullopt;
        wert = wert * 10 + ziffer;
    }
    return wert;
}

bool ist_bildschirm_werkzeug(std::string_view name) {
    return name == "rdp" || name == "konsole" || name == "bildschirm";
}

std::optional<std::string_view> geraeteart(std::string_view name) {
    if (ist_bildschirm_werkzeug(name))
        return name;
    if (name == "browser_steuern")
        return std::string_view("browser");
    return std::nullopt;
}

bool werkzeug_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, std::string_view art) {
    try {
        return !db::einstellung_lesen(db.verbindung(), fmt::format("werkzeug_aus:{}:{}", konto_id, art))
                    .has_value();
    } catch (const std::exception&) {
        // A switch that cannot be read counts as off.
        return false;
    }
}

std::optional<std::string> zulassung_pruefen(std::string_view name, const Zulassung& z) {
    // The sign-in tools have no catalogue entry: they come only through the browser tool and work
    // the user's browser through its extension, so they pass where its control of that browser does.
    if (name == "browser_login_abfragen" || name == "browser_code_abfragen")
        return zulassung_pruefen("browser_steuern", z);
    const bool plan = z.modus == "plan", aus = z.modus == "aus";
    bool frei = z.erweiterung && (plan ? z.lesend : !aus);
    if (name == "agent_schreiben" && !aus)
        frei = true;
    if (ist_teamwerkzeug(name) && z.macherlauf)
        frei = true;
    if (ist_bueroeinzelwerkzeug(name)) {
        if (plan && z.lesend)
            frei = true;
        else if (!plan && !aus)
            return std::nullopt;
    }
    // The home network in plan mode only measures and scans.
    if (plan && name == "heimnetz" && !z.heimnetz_lesend)
        return std::string("Im Plan-Modus sind nur Lese-Werkzeuge erlaubt.");
    if (frei)
        return std::nullopt;
    for (const auto& n : werkzeuge_auswaehlen(z.modus, z.ort, z.hat_agent))
        if (n == name)
            return std::nullopt;
    if (z.ort != "geraet" && werkzeuge::ist_geraete_werkzeug(name))
        return std::string("Geht nur in der Desktop-App");
    if (plan)
        return std::string("Im Plan-Modus sind nur Lese-Werkzeuge erlaubt.");
    return std::string("Dieses Werkzeug ist in diesem Chat nicht erlaubt.");
}

std::string regel_muster(std::string_view name, const json& args) {
    if (name == "shell") {
        std::string befehl = kontrolle::haupt_argument(name, args);
        std::string_view rest = befehl;
        std::string wort;
        // The first word after Unicode white space: trimmed text up to the next white space.
        std::string getrimmt = lib::trimmen_unicode(rest);
        for (char c : getrimmt) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f')
                break;
            wort += c;
        }
        std::erase_if(wort, [](char c) { return c == '(' || c == ')'; });
        return wort.empty() ? std::string("shell") : fmt::format("shell({} *)", wort);
    }
    if (kontrolle::pfad_werkzeug(name))
        return fmt::format("{}(**)", name);
    return std::string(name);
}

json hook_eingabe(std::string_view ereignis, std::string_view name, const std::optional<std::string>& chat_id,
                  const std::filesystem::path& ordner, const json& args) {
    return json{{"ereignis", ereignis},
                {"werkzeug", name},
                {"eingabe", args},
                {"chat", chat_id ? json(*chat_id) : json(nullptr)},
                {"ordner", gueltig_machen(ordner.string())}};
}

json werkzeug_ereignis(const std::string& id, std::string_view name, std::string_view zustand,
                       const std::optional<std::string>& ergebnis, const json& args,
                       std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos) {
    const bool mit_dauer = zustand == "fertig" || zustand == "fehler" || zustand == "abgelehnt";
    return json{{"art", "werkzeug"},
                {"id", id},
                {"name", name},
                {"kurz", werkzeuge::aufruf_kurzfassen(name, args)},
                {"zustand", zustand},
                {"ergebnis", ergebnis ? json(text_kuerzen(*ergebnis, 4000)) : json(nullptr)},
                {"args", args},
                {"dauer_ms", mit_dauer && dauer_ms ? json(*dauer_ms) : json(nullptr)},
                {"zeichen", ergebnis ? json(lib::zeichen_zaehlen(*ergebnis)) : json(nullptr)},
                {"text_pos", text_pos ? json(*text_pos) : json(nullptr)}};
}

std::string ergebnis_kuerzen(std::string text) {
    constexpr size_t GRENZE = 20000;
    const size_t zeichen = lib::zeichen_zaehlen(text);
    if (zeichen <= GRENZE)
        return text;
    return lib::zeichen_anfang(text, GRENZE) +
           fmt::format("\n[gekürzt: {} von {} Zeichen gehen an dich, das volle Ergebnis ist gespeichert]",
                       GRENZE, zeichen);
}

std::optional<DateiAktivitaet> datei_aktivitaet(std::string_view name, const json& args,
                                                const std::optional<std::filesystem::path>& datei) {
    return datei_aktivitaet(name, args, [&datei]() -> std::optional<std::string> {
        if (!datei)
            return std::nullopt;
        return lib::datei_lesen(*datei);
    });
}

std::optional<DateiAktivitaet> datei_aktivitaet(std::string_view name, const json& args,
                                                const std::function<std::optional<std::string>()>& lesen) {
    if (name == "grep" || name == "glob")
        return DateiAktivitaet{"sucht", std::nullopt, std::nullopt};
    if (name == "buero_lesen")
        return DateiAktivitaet{"liest", std::nullopt, std::nullopt};
    if (name == "lesen") {
        auto ab = ganzzahl(args, "ab");
        const int64_t von = ab && *ab >= 2 ? *ab : 1;
        std::optional<int64_t> bis;
        if (auto anzahl = ganzzahl(args, "anzahl"))
            bis = von + std::max<int64_t>(*anzahl, 1) - 1;
        return DateiAktivitaet{"liest", von, bis};
    }
    if (name == "schreiben")
        return DateiAktivitaet{"schreibt", 1,
                               std::max<int64_t>(zeilen_zaehlen(text_feld_roh(args, "inhalt")), 1)};
    if (name == "aendern") {
        DateiAktivitaet a{"schreibt", std::nullopt, std::nullopt};
        const auto gelesen = lesen();
        if (!gelesen)
            return a;
        const std::string& inhalt = *gelesen;
        std::string alt = text_feld_holen(args, "alt").value_or("");
        const size_t stelle = inhalt.find(alt);
        if (stelle == std::string::npos)
            return a;
        a.von = 1 + std::count(inhalt.begin(), inhalt.begin() + static_cast<ptrdiff_t>(stelle), '\n');
        a.bis = std::max(*a.von, *a.von + zeilen_zaehlen(alt) - 1);
        return a;
    }
    return std::nullopt;
}

bool ist_testbefehl(std::string_view befehl) {
    static const std::regex MUSTER(
        R"((cargo\s+test|(npm|pnpm|yarn)\s+(run\s+)?test|node\s+\S*tests?[/\\]|pytest|go\s+test|dotnet\s+test|mvn\s+test|gradlew?\s+test|pruefen\.cjs|(^|[\s/])test[\w-]*\.(sh|cjs|js|ps1)))");
    std::string klein(befehl);
    std::transform(klein.begin(), klein.end(), klein.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return std::regex_search(klein, MUSTER);
}

bool tests_fehlgeschlagen(std::string_view ausgabe) {
    static const std::regex A(R"((\b[1-9]\d*\s+(failed|rot|fehlgeschlagen)\b|test result: failed|panicked))",
                              std::regex::icase);
    static const std::regex B_ZEILE(R"(^\s*ROT\s)", std::regex::multiline);
    static const std::regex B_WORT(R"(\bFAILED\b)");
    const std::string text(ausgabe);
    return std::regex_search(text, A) || std::regex_search(text, B_ZEILE) || std::regex_search(text, B_WORT);
}

std::string groesse_text(uint64_t bytes) {
    if (bytes < 1024)
        return fmt::format("{} Bytes", bytes);
    if (bytes < 1048576)
        return fmt::format("{} KB", bytes / 1024);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1048576.0);
}

std::string dateieintrag_formatieren(const nlohmann::json& eintrag) {
    auto feld = [&](const char* name) -> const nlohmann::json* {
        if (!eintrag.is_object())
            return nullptr;
        auto it = eintrag.find(name);
        return it == eintrag.end() ? nullptr : &*it;
    };
    const auto* pfad = feld("pfad");
    const auto* ordner = feld("ordner");
    const bool ist_ordner = ordner && ordner->is_boolean() && ordner->get<bool>();
    std::vector<std::string> teile;
    if (ist_ordner) {
        teile.emplace_back("Ordner");
    } else if (const auto* g = feld("groesse");
               g && (g->is_number_unsigned() || (g->is_number_integer() && g->get<int64_t>() >= 0))) {
        teile.push_back(groesse_text(g->get<uint64_t>()));
    }
    if (const auto* z = feld("geaendert"); z && z->is_string() && !z->get_ref<const std::string&>().empty())
        teile.push_back("geändert " + z->get<std::string>());
    std::string zeile = fmt::format("{}{}  ({})", pfad && pfad->is_string() ? pfad->get<std::string>() : "",
                                    ist_ordner ? "/" : "", fmt::join(teile, ", "));
    if (const auto* treffer = feld("zeile"); treffer && treffer->is_object())
        if (auto t = treffer->find("text"); t != treffer->end() && t->is_string()) {
            auto nr = treffer->find("nr");
            zeile += fmt::format("\n    Zeile {}: {}", nr == treffer->end() ? "null" : nr->dump(),
                                 t->get<std::string>());
        }
    return zeile;
}

} // namespace agent
