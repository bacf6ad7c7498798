#include "main/fenster.hpp"
#include "lauf_pc/lauf_pc.hpp"
#include "pc_dateien/pc_dateien.hpp"

#include "bruecke/bruecke.hpp"
#include "engine_api/dienst.hpp"
#include "fassung.hpp"
#include "geraet.hpp"
#include "json_datei.hpp"
#include "lokal/lokal.hpp"
#include "main/ereignis.hpp"
#include "main/modi.hpp"
#include "main/seiten.hpp"
#include "ordner.hpp"
#include "symbol/symbol.hpp"
#include "update/protokoll.hpp"
#include "win/win.hpp"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <webkit2/webkit2.h>

namespace fs = std::filesystem;

namespace desktop::main {

namespace {

// The event loop's state; touched only on the main thread.
struct Schleife {
    GtkWidget* fenster = nullptr;
    WebKitWebView* ansicht = nullptr;
    std::string basis;
    std::optional<pid_t> kind;
    int code = 0;
    bool maximiert = false;
    bool minimiert = false;
};
Schleife schleife;
std::atomic<bool> schleife_laeuft{false};

bool versteckt() {
    const char* wert = std::getenv("ZELTA_FENSTER_VERSTECKT");
    return wert && std::string(wert) == "1";
}

// "scheme://host[:port]" of an address, empty when it has none.
std::string herkunft(const std::string& adresse) {
    const size_t schema = adresse.find("://");
    if (schema == std::string::npos)
        return {};
    const size_t ende = adresse.find_first_of("/?#", schema + 3);
    std::string h = adresse.substr(0, ende);
    for (char& c : h)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

bool von_der_basis(const char* adresse) {
    return adresse && herkunft(adresse) == herkunft(schleife.basis);
}

void skript_ausfuehren(const std::string& skript, const std::string& welt = {}) {
    if (!schleife.ansicht)
        return;
    webkit_web_view_evaluate_javascript(schleife.ansicht, skript.c_str(), static_cast<gssize>(skript.size()),
                                        welt.empty() ? nullptr : welt.c_str(), nullptr, nullptr, nullptr,
                                        nullptr);
}

void fehlerseite_laden(const std::string& fehler) {
    const std::string seite = fehlerseite(fehler);
    webkit_web_view_load_html(schleife.ansicht, seite.c_str(), schleife.basis.c_str());
}

void monitor_merken() {
    GdkWindow* gdk = gtk_widget_get_window(schleife.fenster);
    GdkDisplay* anzeige = gdk_display_get_default();
    GdkMonitor* monitor = gdk && anzeige ? gdk_display_get_monitor_at_window(anzeige, gdk) : nullptr;
    if (!monitor) {
        monitor_setzen({});
        return;
    }
    GdkRectangle r;
    gdk_monitor_get_geometry(monitor, &r);
    const int f = gdk_monitor_get_scale_factor(monitor);
    monitor_setzen({r.x * f, r.y * f, r.width * f, r.height * f});
}

void fenster_speichern() {
    if (!schleife.fenster)
        return;
    Fensterlage lage;
    if (schleife.maximiert || schleife.minimiert) {
        auto gespeichert = fenster_lesen();
        if (!gespeichert)
            return;
        lage = *gespeichert;
        lage.max = schleife.maximiert && !schleife.minimiert;
    } else {
        int x = 0, y = 0, b = 0, h = 0;
        gtk_window_get_position(GTK_WINDOW(schleife.fenster), &x, &y);
        gtk_window_get_size(GTK_WINDOW(schleife.fenster), &b, &h);
        lage = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(b),
                static_cast<double>(h), false};
    }
    fenster_schreiben(lage);
}

void beenden(int code) {
    schleife.code = code;
    gtk_main_quit();
}

void kind_beenden(bool warten) {
    if (!schleife.kind)
        return;
    ::kill(*schleife.kind, SIGKILL);
    if (warten)
        ::waitpid(*schleife.kind, nullptr, 0);
    schleife.kind.reset();
}

// A child that ends later is reaped by a thread of its own, so no zombie stays behind.
void abholen(pid_t pid) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

std::string zustand_skript(const char* feld, const nlohmann::json& wert, const char* ereignis) {
    return std::string("window.ZELTA_HUELLE && (window.ZELTA_HUELLE.") + feld + " = " +
           wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           "); window.dispatchEvent(new Event('" + ereignis + "'));";
}

void ereignis_behandeln(const AppEreignis& e) {
    GtkWindow* fenster = GTK_WINDOW(schleife.fenster);
    switch (e.art) {
    case Art::Minimieren:
        gtk_window_iconify(fenster);
        break;
    case Art::Maximieren:
        if (gtk_window_is_maximized(fenster))
            gtk_window_unmaximize(fenster);
        else
            gtk_window_maximize(fenster);
        break;
    case Art::Schliessen:
        fenster_speichern();
        beenden(0);
        break;
    case Art::Ziehen: {
        GdkSeat* sitz = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* zeiger = sitz ? gdk_seat_get_pointer(sitz) : nullptr;
        int x = 0, y = 0;
        if (zeiger) {
            gdk_device_get_position(zeiger, nullptr, &x, &y);
            gtk_window_begin_move_drag(fenster, 1, x, y, GDK_CURRENT_TIME);
        }
        break;
    }
    case Art::LokalNeu: {
        auto ergebnis = lokal::server_starten();
        if (const auto* fehler = std::get_if<std::string>(&ergebnis)) {
            update::protokoll_schreiben("lokal nicht gestartet: " + *fehler);
            fehlerseite_laden(*fehler);
            break;
        }
        if (const auto* pid = std::get_if<pid_t>(&ergebnis)) {
            if (schleife.kind)
                abholen(*schleife.kind);
            schleife.kind = *pid;
        }
        webkit_web_view_load_uri(schleife.ansicht, schleife.basis.c_str());
        break;
    }
    case Art::UpdatePruefen:
        if (!schleife.basis.empty() && proxy_holen())
            update::update_starten(schleife.basis, *proxy_holen(), false);
        break;
    case Art::Skript:
        skript_ausfuehren(e.text, e.welt);
        break;
    case Art::UpdateNeustart:
        kind_beenden(true);
        lokale_engine::beim_beenden_entladen();
        ki_beenden();
        app_beendet_melden();
        update::neu_starten();
        std::fflush(nullptr);
        std::_Exit(0);
    case Art::Zeigen:
        gtk_widget_show(schleife.fenster);
        gtk_window_deiconify(fenster);
        gtk_window_present(fenster);
        break;
    case Art::Autostart:
        einrichten::autostart_setzen(e.an);
        skript_ausfuehren(zustand_skript(
            "autostart",
            win::reg_wert_vorhanden(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, "Zelta OS"),
            "zelta-autostart"));
        break;
    case Art::Heimnetz:
        heimnetz::einstellung_aendern(e.text);
        skript_ausfuehren(zustand_skript("heimnetz", heimnetz::zustand_json(), "zelta-heimnetz"));
        break;
    case Art::Bruecke:
        desktop::bruecke::einstellung_aendern(e.text);
        skript_ausfuehren(zustand_skript("bruecke", desktop::bruecke::zustand_json(), "zelta-bruecke"));
        break;
    case Art::PcDateien:
        desktop::pc_dateien::oberflaeche_befehl(e.text);
        skript_ausfuehren(
            zustand_skript("pc_dateien", desktop::pc_dateien::oberflaeche_stand(), "zelta-pcdateien"));
        break;
    case Art::Oeffnen:
        adresse_oeffnen(e.text);
        break;
    case Art::Projekt:
        std::thread([text = e.text] {
            const auto antwort = desktop::lauf_pc::projekt_ordner_oeffnen(text);
            if (auto proxy = proxy_holen())
                proxy->senden({Art::Skript, false,
                               "window.dispatchEvent(new CustomEvent('zelta-projekt-ordner', { detail: " +
                                   antwort.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                                   " }));"});
        }).detach();
        break;
    }
}

gboolean ereignis_zustellen(gpointer daten) {
    std::unique_ptr<AppEreignis> e(static_cast<AppEreignis*>(daten));
    if (schleife_laeuft)
        ereignis_behandeln(*e);
    return G_SOURCE_REMOVE;
}

bool posten(AppEreignis e) {
    if (!schleife_laeuft)
        return false;
    g_idle_add(ereignis_zustellen, new AppEreignis(std::move(e)));
    return true;
}

// ---- GTK and WebKit callbacks ----

std::string nachricht_text(WebKitJavascriptResult* ergebnis) {
    JSCValue* wert = webkit_javascript_result_get_js_value(ergebnis);
    if (!jsc_value_is_string(wert))
        return {};
    gchar* text = jsc_value_to_string(wert);
    std::string aus = text ? text : "";
    g_free(text);
    return aus;
}

void bei_ipc(WebKitUserContentManager*, WebKitJavascriptResult* ergebnis, gpointer) {
    // Only the page of the base address speaks to the app.
    if (!von_der_basis(webkit_web_view_get_uri(schleife.ansicht)))
        return;
    ipc_nachricht(nachricht_text(ergebnis));
}

void bei_freigabe(WebKitUserContentManager*, WebKitJavascriptResult* ergebnis, gpointer) {
    freigabe_antwort(nachricht_text(ergebnis));
}

// Navigation to another origin leaves the app's window: the system's browser opens it.
gboolean bei_entscheidung(WebKitWebView*, WebKitPolicyDecision* entscheidung, WebKitPolicyDecisionType typ,
                          gpointer) {
    if (typ != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        typ != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* aktion = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(entscheidung));
    WebKitURIRequest* anfrage = webkit_navigation_action_get_request(aktion);
    const char* ziel = webkit_uri_request_get_uri(anfrage);
    const std::string adresse = ziel ? ziel : "";
    const bool eigen = von_der_basis(ziel) || adresse == "about:blank";
    if (eigen && typ == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        return FALSE;
    webkit_policy_decision_ignore(entscheidung);
    if (!eigen)
        adresse_oeffnen(adresse);
    else
        webkit_web_view_load_uri(schleife.ansicht, adresse.c_str());
    return TRUE;
}

gboolean bei_schliessen(GtkWidget*, GdkEvent*, gpointer) {
    fenster_speichern();
    beenden(0);
    return TRUE;
}

gboolean bei_lage(GtkWidget*, GdkEvent*, gpointer) {
    fenster_speichern();
    monitor_merken();
    return FALSE;
}

// A monitor added, removed or moved: the bridge tells the server the new layout.
void bei_monitoren(GdkScreen*, gpointer) {
    desktop::bruecke::monitore_geaendert_melden();
    monitor_merken();
}

gboolean bei_zustand(GtkWidget*, GdkEventWindowState* e, gpointer) {
    schleife.maximiert = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    schleife.minimiert = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    fenster_speichern();
    return FALSE;
}

// SIGTERM and SIGINT close the window like its close button, so the loop end still ends the child.
gboolean bei_signal(gpointer) {
    fenster_speichern();
    beenden(0);
    return G_SOURCE_CONTINUE;
}

gboolean bei_start(gpointer) {
    monitor_merken();
    return G_SOURCE_REMOVE;
}

std::optional<double> zahl(const nlohmann::json& objekt, const char* name) {
    const auto it = objekt.find(name);
    if (it == objekt.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

std::string trimmen(std::string text) {
    const auto anfang = text.find_first_not_of(" \t\r\n\v\f");
    if (anfang == std::string::npos)
        return {};
    return text.substr(anfang, text.find_last_not_of(" \t\r\n\v\f") - anfang + 1);
}

std::optional<double> dezimal(const std::string& text) {
    if (text.empty())
        return std::nullopt;
    char* ende = nullptr;
    const double wert = std::strtod(text.c_str(), &ende);
    if (ende != text.c_str() + text.size() || !std::isfinite(wert))
        return std::nullopt;
    return wert;
}

} // namespace

std::optional<Fensterlage> fenster_lesen() {
    const auto inhalt = json_datei_lesen(ordner::app_ordner() / "fenster.json");
    if (!inhalt.is_object())
        return std::nullopt;
    const auto x = zahl(inhalt, "x"), y = zahl(inhalt, "y"), b = zahl(inhalt, "b"), h = zahl(inhalt, "h");
    if (!x || !y || !b || !h || !(*x > -10000) || !(*y > -10000) || !(*b >= 420) || !(*h >= 560))
        return std::nullopt;
    const auto max = inhalt.find("max");
    return Fensterlage{*x, *y, *b, *h, max != inhalt.end() && max->is_boolean() && max->get<bool>()};
}

std::optional<Fensterlage> gespeicherte_lage(std::optional<Fensterlage> lage) {
    if (std::getenv("ZELTA_FENSTER_POS") || versteckt())
        return std::nullopt;
    return lage;
}

std::optional<std::pair<double, double>> fenster_pos_lesen(const std::string& wert) {
    const size_t komma = wert.find(',');
    if (komma == std::string::npos)
        return std::nullopt;
    const auto x = dezimal(trimmen(wert.substr(0, komma)));
    const auto y = dezimal(trimmen(wert.substr(komma + 1)));
    if (!x || !y)
        return std::nullopt;
    return std::pair{*x, *y};
}

void fenster_schreiben(const Fensterlage& lage) {
    if (versteckt() || lage.x <= -10000)
        return;
    std::error_code fehler;
    fs::create_directories(ordner::app_ordner(), fehler);
    const auto zahl_json = [](double w) {
        return std::isfinite(w) ? nlohmann::json(w) : nlohmann::json(nullptr);
    };
    const nlohmann::ordered_json inhalt{{"x", zahl_json(lage.x)},
                                        {"y", zahl_json(lage.y)},
                                        {"b", zahl_json(lage.b)},
                                        {"h", zahl_json(lage.h)},
                                        {"max", lage.max}};
    std::ofstream(ordner::app_ordner() / "fenster.json", std::ios::trunc) << inhalt.dump();
}

nlohmann::json huelle(const std::string& basis) {
    return {{"plattform", PLATTFORM},
            {"version", FASSUNG},
            {"cloud", "https://cloud.zelta-os.de"},
            {"server", basis},
            {"autostart",
             win::reg_wert_vorhanden(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, "Zelta OS")},
            {"heimnetz", heimnetz::zustand_json()},
            {"bruecke", desktop::bruecke::zustand_json()},
            {"pc_dateien", ::pc_dateien::stand()},
            {"autostart_moeglich", true},
            {"lokal_vorhanden", lokal::programm_datei().has_value()}};
}

void adresse_oeffnen(const std::string& adresse) {
    if (adresse.rfind("http://", 0) != 0 && adresse.rfind("https://", 0) != 0)
        return;
    auto befehl = geraet::befehl_neu("xdg-open");
    befehl.argumente = {adresse};
    const auto kind = geraet::befehl_starten(befehl);
    if (const auto* pid = std::get_if<pid_t>(&kind))
        abholen(*pid);
}

void ipc_nachricht(const std::string& text) {
    // Answers of the approval dialog come only from its own script world (bei_freigabe).
    if (text.size() >= 6 && text.compare(0, 6, "frage:") == 0)
        return;
    static const std::pair<const char*, Art> woerter[] = {
        {"zu", Art::Schliessen}, {"min", Art::Minimieren},       {"max", Art::Maximieren},
        {"ziehen", Art::Ziehen}, {"update", Art::UpdatePruefen}, {"lokal-neu", Art::LokalNeu}};
    for (const auto& [wort, art] : woerter)
        if (text == wort) {
            posten({art});
            return;
        }
    if (text == "autostart:an" || text == "autostart:aus") {
        posten({Art::Autostart, text == "autostart:an"});
        return;
    }
    static const std::pair<std::string_view, Art> befehle[] = {{"heimnetz:", Art::Heimnetz},
                                                               {"bruecke:", Art::Bruecke},
                                                               {"pcdateien:", Art::PcDateien},
                                                               {"oeffnen:", Art::Oeffnen},
                                                               {"projekt:", Art::Projekt}};
    for (const auto& [vorsatz, art] : befehle)
        if (text.compare(0, vorsatz.size(), vorsatz) == 0) {
            posten({art, false, text.substr(vorsatz.size())});
            return;
        }
}

void app_beendet_melden() {
    // The engine host marks its started engine service; without the host nothing was started, so there
    // is nobody to tell.
}

bool fenster_bauen(const FensterStart& start) {
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Fenster: keine Anzeige (DISPLAY) – das Fenster lässt sich nicht öffnen\n", stderr);
        return false;
    }
    schleife.basis = start.basis;
    schleife.kind = start.kind;

    GtkWidget* fenster = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    schleife.fenster = fenster;
    GtkWindow* w = GTK_WINDOW(fenster);
    gtk_window_set_title(w, "Zelta OS");
    {
        // The window's icon comes from the program's own icon text; no image file is shipped.
        constexpr int GROESSE = 64;
        const std::vector<uint8_t> bild = symbol::rastern(GROESSE);
        GBytes* bytes = g_bytes_new(bild.data(), bild.size());
        GdkPixbuf* symbol =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, GROESSE, GROESSE, GROESSE * 4);
        g_bytes_unref(bytes);
        gtk_window_set_icon(w, symbol);
        g_object_unref(symbol);
    }
    gtk_window_set_default_size(w, 1280, 820);
    GdkGeometry grenzen{};
    grenzen.min_width = 420;
    grenzen.min_height = 560;
    gtk_window_set_geometry_hints(w, nullptr, &grenzen, GDK_HINT_MIN_SIZE);
    if (const char* pos = std::getenv("ZELTA_FENSTER_POS"))
        if (auto p = fenster_pos_lesen(pos))
            gtk_window_move(w, static_cast<int>(p->first), static_cast<int>(p->second));
    if (versteckt()) {
        gtk_window_move(w, -32000, -32000);
        gtk_window_set_focus_on_map(w, FALSE);
        gtk_window_set_accept_focus(w, FALSE);
        gtk_window_set_skip_taskbar_hint(w, TRUE);
    }
    if (auto lage = gespeicherte_lage(fenster_lesen())) {
        gtk_window_set_default_size(w, static_cast<int>(lage->b), static_cast<int>(lage->h));
        gtk_window_move(w, static_cast<int>(lage->x), static_cast<int>(lage->y));
        if (lage->max)
            gtk_window_maximize(w);
    }

    std::error_code fehler;
    fs::create_directories(ordner::app_ordner(), fehler);
    const std::string daten = ordner::app_ordner().string();
    WebKitWebsiteDataManager* datenverwaltung = webkit_website_data_manager_new(
        "base-data-directory", daten.c_str(), "base-cache-directory", (daten + "/webcache").c_str(), nullptr);
    WebKitWebContext* kontext = webkit_web_context_new_with_website_data_manager(datenverwaltung);
    WebKitUserContentManager* inhalte = webkit_user_content_manager_new();
    const std::string skript = startskript(huelle(start.basis));
    WebKitUserScript* us =
        webkit_user_script_new(skript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(inhalte, us);
    webkit_user_script_unref(us);
    g_signal_connect(inhalte, "script-message-received::ipc", G_CALLBACK(bei_ipc), nullptr);
    webkit_user_content_manager_register_script_message_handler(inhalte, "ipc");
    g_signal_connect(inhalte, "script-message-received::freigabe", G_CALLBACK(bei_freigabe), nullptr);
    webkit_user_content_manager_register_script_message_handler_in_world(inhalte, "freigabe", FREIGABE_WELT);

    GtkWidget* ansicht = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontext, "user-content-manager", inhalte, nullptr));
    if (!ansicht) {
        std::fputs("Fenster: die Web-Ansicht lässt sich nicht anlegen\n", stderr);
        return false;
    }
    schleife.ansicht = WEBKIT_WEB_VIEW(ansicht);
    g_signal_connect(ansicht, "decide-policy", G_CALLBACK(bei_entscheidung), nullptr);
    gtk_container_add(GTK_CONTAINER(fenster), ansicht);
    g_signal_connect(fenster, "delete-event", G_CALLBACK(bei_schliessen), nullptr);
    g_signal_connect(fenster, "configure-event", G_CALLBACK(bei_lage), nullptr);
    g_signal_connect(fenster, "window-state-event", G_CALLBACK(bei_zustand), nullptr);
    g_signal_connect(gtk_widget_get_screen(fenster), "monitors-changed", G_CALLBACK(bei_monitoren), nullptr);

    if (start.fehler)
        fehlerseite_laden(*start.fehler);
    else
        webkit_web_view_load_uri(schleife.ansicht, start.basis.c_str());
    gtk_widget_show_all(fenster);
    gdk_window_invalidate_rect(gtk_widget_get_window(fenster), nullptr, TRUE);

    schleife_laeuft = true;
    proxy_merken(Proxy(posten));
    g_idle_add(bei_start, nullptr);
    g_unix_signal_add(SIGTERM, bei_signal, nullptr);
    g_unix_signal_add(SIGINT, bei_signal, nullptr);
    return true;
}

int schleife_laufen() {
    gtk_main();
    schleife_laeuft = false;
    kind_beenden(false);
    lokale_engine::beim_beenden_entladen();
    ki_beenden();
    app_beendet_melden();
    return schleife.code;
}

} // namespace desktop::main
