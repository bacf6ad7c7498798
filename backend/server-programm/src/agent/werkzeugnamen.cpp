// Tool names as models write them (German and English aliases, umlauts) and the tools a chat turn
// is offered.
#include <array>

#include "agent/agent.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

// clang-format off
constexpr std::array<WerkzeugAlias, 81> ALIASE{{
    {"lesen", "datei_lesen", "read_file", "dateien"},
    {"schreiben", "datei_schreiben", "write_file", "dateien"},
    {"ordner_anlegen", "ordner_anlegen", "create_folder", "dateien"},
    {"werkzeug_suchen", "werkzeug_suchen", "find_tool", "ablauf"},
    {"werkzeug_nutzen", "werkzeug_nutzen", "use_tool", "ablauf"},
    {"liste", "ordner_zeigen", "list_folder", "dateien"},
    {"glob", "dateien_finden", "find_files", "dateien"},
    {"grep", "text_suchen", "search_text", "dateien"},
    {"aendern", "datei_aendern", "edit_file", "dateien"},
    {"websuche", "web_suchen", "search_web", "suchen"},
    {"seite_lesen", "webseite_lesen", "read_webpage", "suchen"},
    {"ablauf", "mehrere_schritte", "run_steps", "ablauf"},
    {"rueckfrage", "nachfragen", "ask_user", "ablauf"},
    {"buero_lesen", "dokument_lesen", "read_document", "office"},
    {"buero_docx_erstellen", "word_erstellen", "create_word", "office"},
    {"buero_docx_aendern", "word_aendern", "edit_word", "office"},
    {"buero_xlsx_schreiben", "excel_schreiben", "write_excel", "office"},
    {"buero_xlsx_zelle", "excel_zelle", "set_excel_cell", "office"},
    {"buero_docx_bild", "word_bild", "word_image", "office"},
    {"buero_docx_tabelle", "word_tabelle", "word_table", "office"},
    {"buero_xlsx_diagramm", "excel_diagramm", "excel_chart", "office"},
    {"buero_xlsx_bild", "excel_bild", "excel_image", "office"},
    {"buero_pptx_erstellen", "powerpoint_erstellen", "create_powerpoint", "office"},
    {"buero_pptx_aendern", "powerpoint_aendern", "edit_powerpoint", "office"},
    {"buero_pdf", "pdf_erstellen", "create_pdf", "office"},
    {"buero_aufraeumen_vorschau", "aufraeumen_vorschau", "cleanup_preview", "office"},
    {"buero_aufraeumen_ausfuehren", "aufraeumen", "cleanup_files", "office"},
    {"bild_erzeugen", "bild_erstellen", "create_image", "bilder"},
    {"browser_steuern", "browser_steuern", "control_browser", "suchen"},
    {"pc_suchen", "pc_suchen", "search_pc", "pc"},
    {"pc_lesen", "pc_datei_lesen", "read_pc_file", "pc"},
    {"pc_liste", "pc_ordner_zeigen", "list_pc_folder", "pc"},
    {"heimnetz", "heimnetz", "home_network", "pc"},
    {"shell", "befehl_ausfuehren", "run_command", "dateien"},
    {"werkzeug_einrichten", "werkzeug_einrichten", "install_tool", "dateien"},
    {"konsole", "konsole_offen", "open_console", "dateien"},
    {"rdp", "fernzugriff", "remote_desktop", "pc"},
    {"bildschirm", "bildschirm_steuern", "control_screen", "bilder"},
    {"browser_oeffnen", "seite_oeffnen", "open_page", "suchen"},
    {"browser_lesen", "seite_ansehen", "view_page", "suchen"},
    {"browser_klicken", "klicken", "click", "suchen"},
    {"browser_tippen", "tippen", "type_text", "suchen"},
    {"browser_foto", "bildschirmfoto", "screenshot", "bilder"},
    {"helfer_beauftragen", "helfer_beauftragen", "assign_helper", "manager"},
    {"helfer_stand", "helfer_stand", "helper_status", "manager"},
    {"plan_erweitern", "plan_erweitern", "extend_plan", "manager"},
    {"agent_schreiben", "agent_schreiben", "message_agent", "manager"},
    {"arbeit_vergeben", "arbeit_vergeben", "assign_work", "manager"},
    {"arbeit_stand", "arbeit_stand", "work_status", "manager"},
    {"arbeit_neustarten", "arbeit_neustarten", "restart_work", "manager"},
    {"arbeit_stoppen", "arbeit_stoppen", "stop_work", "manager"},
    {"projekt_anlegen", "projekt_anlegen", "create_project", "manager"},
    {"abos_stand", "abos_stand", "plan_status", "manager"},
    {"nachricht_an", "nachricht_an", "message_to", "team"},
    {"schritt_teilen", "schritt_teilen", "split_step", "team"},
    {"team_beanspruchen", "teil_beanspruchen", "claim_part", "team"},
    {"team_stand", "team_stand", "team_status", "team"},
    {"haenge_fest", "haenge_fest", "report_stuck", "team"},
    {"neuer_schritt", "neuer_schritt", "new_step", "team"},
    {"word", "word", "word", "office"},
    {"excel", "excel", "excel", "office"},
    {"praesentation_pdf", "praesentation_pdf", "presentation_pdf", "office"},
    {"browser", "browser", "browser", "suchen"},
    {"arbeit", "arbeit", "work", "manager"},
    {"lauf", "lauf", "run", "manager"},
    {"stand", "stand", "status", "manager"},
    {"stand_alle", "stand_alle", "status_all", "manager"},
    {"seiten_lesen", "seiten_lesen", "read_pages", "suchen"},
    {"aenderungen_anwenden", "aenderungen_anwenden", "apply_changes", "dateien"},
    {"befehl_status", "befehl_status", "command_status", "dateien"},
    {"tests_laufen", "tests_laufen", "run_tests", "dateien"},
    {"datei_diff", "datei_diff", "file_diff", "dateien"},
    {"video_auswerten", "video_auswerten", "analyze_video", "suchen"},
    {"video_ansehen", "video_ansehen", "watch_video", "suchen"},
    {"bild_text_lesen", "bild_text_lesen", "read_image_text", "dateien"},
    {"kontext_stand", "kontext_stand", "context_status", "ablauf"},
    {"kontext_verdichten", "kontext_verdichten", "compact_context", "ablauf"},
    {"agent_beauftragen", "agent_beauftragen", "assign_agent", "manager"},
    {"agenten_stand", "agenten_stand", "agents_status", "manager"},
    {"verlauf_suchen", "verlauf_suchen", "search_history", "suchen"},
    {"team", "team", "team", "team"},
}};
// clang-format on

constexpr std::array<WerkzeugGruppe, 9> GRUPPEN{{
    {"dateien", "Dateien & Code", "Files & Code"},
    {"suchen", "Suchen & Web", "Search & Web"},
    {"office", "Office", "Office"},
    {"bilder", "Bilder", "Images"},
    {"ablauf", "Ablauf & Fragen", "Flow & Questions"},
    {"pc", "PC & Heimnetz", "PC & Home network"},
    {"manager", "Manager", "Manager"},
    {"team", "Team", "Team"},
    {"sonst", "Weitere", "Other"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 9> UMLAUT_WOERTER{{
    {"aendern", "ändern"},
    {"ausfuehren", "ausführen"},
    {"aufraeumen", "aufräumen"},
    {"oeffnen", "öffnen"},
    {"haenge", "hänge"},
    {"schliessen", "schließen"},
    {"pruefen", "prüfen"},
    {"aenderungen", "änderungen"},
    {"praesentation", "präsentation"},
}};

template <size_t N> bool in(const std::array<std::string_view, N>& liste, std::string_view name) {
    for (auto n : liste)
        if (n == name)
            return true;
    return false;
}

constexpr std::array<std::string_view, 7> MAIN_WERKZEUGE{
    "abos_stand",     "stand_alle",     "lauf_stoppen",     "agenten_stand",
    "verlauf_suchen", "lauf_nachricht", "agent_beauftragen"};
constexpr std::array<std::string_view, 10> MANAGER_WERKZEUGE{
    "stand",           "helfer_stand",    "arbeit_stand",    "plan_erweitern",    "arbeit_stoppen",
    "projekt_anlegen", "agent_schreiben", "arbeit_vergeben", "arbeit_neustarten", "helfer_beauftragen"};
constexpr std::array<std::string_view, 4> SAMMEL{"lauf", "team", "arbeit", "browser"};
constexpr std::array<std::string_view, 4> PC_WERKZEUGE{"pc_suchen", "pc_lesen", "pc_liste", "heimnetz"};
constexpr std::array<std::string_view, 20> NIE_IM_CHAT{"buero_lesen",
                                                       "buero_xlsx_schreiben",
                                                       "buero_xlsx_zelle",
                                                       "buero_docx_erstellen",
                                                       "buero_docx_aendern",
                                                       "buero_docx_bild",
                                                       "buero_docx_tabelle",
                                                       "buero_xlsx_diagramm",
                                                       "buero_xlsx_bild",
                                                       "buero_pptx_erstellen",
                                                       "buero_pptx_aendern",
                                                       "buero_pdf",
                                                       "buero_aufraeumen_vorschau",
                                                       "buero_aufraeumen_ausfuehren",
                                                       "team_stand",
                                                       "team_beanspruchen",
                                                       "nachricht_an",
                                                       "haenge_fest",
                                                       "neuer_schritt",
                                                       "schritt_teilen"};

bool ort_behaelt(std::string_view ort, std::string_view name) {
    if (ort == "pc")
        return name == "shell" || name == "bildschirm" || name == "werkzeug_einrichten" ||
               name == "browser_steuern";
    if (ort == "vm" || ort == "node")
        return name == "shell" || name == "browser_steuern";
    return name == "browser_steuern";
}

} // namespace

std::span<const WerkzeugAlias> werkzeug_aliase() {
    return ALIASE;
}
std::span<const WerkzeugGruppe> werkzeug_gruppen() {
    return GRUPPEN;
}

std::string umlaut_schreibweise(std::string_view name) {
    std::string aus;
    size_t start = 0;
    while (true) {
        size_t ende = name.find('_', start);
        std::string_view stueck =
            name.substr(start, ende == std::string_view::npos ? std::string_view::npos : ende - start);
        std::string_view ersatz = stueck;
        for (const auto& [ascii, umlaut] : UMLAUT_WOERTER)
            if (stueck == ascii)
                ersatz = umlaut;
        aus += ersatz;
        if (ende == std::string_view::npos)
            break;
        aus += '_';
        start = ende + 1;
    }
    return aus;
}

std::string werkzeug_name_aufloesen(std::string_view name) {
    for (const auto& a : ALIASE)
        if (name == a.name || name == a.deutsch || name == a.englisch ||
            name == umlaut_schreibweise(a.deutsch))
            return std::string(a.name);
    return std::string(name);
}

bool ist_main_werkzeug(std::string_view name) {
    return in(MAIN_WERKZEUGE, name);
}

bool werkzeug_angeboten(const werkzeuge::WerkzeugEintrag& eintrag, std::string_view modus,
                        std::string_view ort, bool manager) {
    const auto name = eintrag.name;
    if (in(SAMMEL, name))
        return false;
    if (modus == "aus" || (modus == "plan" && !eintrag.lesend))
        return false;
    if (ort == "geraet") {
        if (in(PC_WERKZEUGE, name))
            return false;
    } else if (werkzeuge::ist_geraete_werkzeug(name) && !ort_behaelt(ort, name)) {
        return false;
    }
    if (!manager && (in(MANAGER_WERKZEUGE, name) || ist_main_werkzeug(name)))
        return false;
    return !in(NIE_IM_CHAT, name);
}

std::vector<std::string> werkzeuge_auswaehlen(std::string_view modus, std::string_view ort, bool manager) {
    std::vector<std::string> namen;
    for (const auto& e : werkzeuge::katalog_bauen())
        if (werkzeug_angeboten(e, modus, ort, manager))
            namen.emplace_back(e.name);
    return namen;
}

} // namespace agent
