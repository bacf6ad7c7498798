// The window of the agent browser: GTK with one WebKit view, driven by the line protocol.
#include "browser/browser.hpp"

#include "fensterhilfe/fensterhilfe.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

namespace desktop::browser {

namespace {

using nlohmann::json;

constexpr const char* LEERE_SEITE = "<!doctype html><title>leer</title><body></body>";

// Shared by the command handler, the page-load handler and the click check.
struct Ladezustand {
    std::mutex mutex;
    bool laedt = false;
    std::optional<uint64_t> wartet_auf;
    bool wartet_oeffnen = false; // the awaited command is "oeffnen": a failed load answers it
    bool abgebrochen = false;    // the load that ends next was cancelled by a newer one
};

struct Browser {
    GtkWidget* fenster = nullptr;
    WebKitWebView* ansicht = nullptr;
    std::vector<std::string> ausnahmen;
    Ladezustand lade;
    bool bereit = false;
};

void antwort_schreiben(const json& wert) {
    fensterhilfe::zeile_schreiben(wert.dump(-1, ' ', false, json::error_handler_t::replace));
}

void fehler_antwort(uint64_t id, std::string_view text) {
    antwort_schreiben(json{{"fehler", text}, {"id", id}, {"ok", false}});
}

void erfolg_antwort(uint64_t id, json ergebnis) {
    antwort_schreiben(json{{"ergebnis", std::move(ergebnis)}, {"id", id}, {"ok", true}});
}

std::string aktuelle_adresse(Browser& b) {
    const char* uri = webkit_web_view_get_uri(b.ansicht);
    return uri ? uri : "";
}

std::optional<uint64_t> wartenden_nehmen(Browser& b) {
    std::lock_guard l(b.lade.mutex);
    auto id = b.lade.wartet_auf;
    b.lade.wartet_auf.reset();
    b.lade.wartet_oeffnen = false;
    return id;
}

// The result of a script as JSON; anything that does not read counts as null.
json skript_wert(const std::string& text) {
    json wert = lib::json_fremd_lesen(text, 64);
    return wert.is_discarded() ? json(nullptr) : wert;
}

void skript_antwort(uint64_t id, const std::string& text) {
    json wert = skript_wert(text);
    if (wert.is_object() && wert.contains("fehler") && wert["fehler"].is_string())
        fehler_antwort(id, wert["fehler"].get<std::string>());
    else
        erfolg_antwort(id, std::move(wert));
}

void klick_nachsehen(Browser& b, uint64_t id) {
    std::optional<uint64_t> antworten;
    {
        std::lock_guard l(b.lade.mutex);
        if (b.lade.wartet_auf == id && !b.lade.laedt) {
            b.lade.wartet_auf.reset();
            antworten = id;
        }
    }
    if (antworten)
        erfolg_antwort(id, json{{"url", aktuelle_adresse(b)}});
}

void klick_antwort(Browser& b, uint64_t id, const std::string& text) {
    json wert = skript_wert(text);
    if (wert.is_object() && wert.contains("fehler") && wert["fehler"].is_string()) {
        {
            std::lock_guard l(b.lade.mutex);
            if (b.lade.wartet_auf == id)
                b.lade.wartet_auf.reset();
        }
        fehler_antwort(id, wert["fehler"].get<std::string>());
        return;
    }
    // A click that starts a page load is answered when the load has finished; else after 700 ms.
    struct Nachsehen {
        Browser* b;
        uint64_t id;
    };
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 700,
        [](gpointer daten) -> gboolean {
            auto* n = static_cast<Nachsehen*>(daten);
            klick_nachsehen(*n->b, n->id);
            return G_SOURCE_REMOVE;
        },
        new Nachsehen{&b, id}, [](gpointer daten) { delete static_cast<Nachsehen*>(daten); });
}

enum class SkriptArt { Lesen, Tippen, Klicken };

struct SkriptAuftrag {
    Browser* b;
    uint64_t id;
    SkriptArt art;
};

void skript_fertig(GObject* quelle, GAsyncResult* ergebnis, gpointer daten) {
    std::unique_ptr<SkriptAuftrag> auftrag(static_cast<SkriptAuftrag*>(daten));
    GError* fehler = nullptr;
    JSCValue* wert = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(quelle), ergebnis, &fehler);
    if (!wert) {
        g_clear_error(&fehler);
        Browser& b = *auftrag->b;
        switch (auftrag->art) {
        case SkriptArt::Lesen:
            fehler_antwort(auftrag->id, "Seite nicht lesbar.");
            break;
        case SkriptArt::Tippen:
            fehler_antwort(auftrag->id, "Tippen nicht möglich.");
            break;
        case SkriptArt::Klicken: {
            std::lock_guard l(b.lade.mutex);
            if (b.lade.wartet_auf == auftrag->id)
                b.lade.wartet_auf.reset();
        }
            fehler_antwort(auftrag->id, "Klick nicht möglich.");
            break;
        }
        return;
    }
    std::string text;
    if (jsc_value_is_string(wert)) {
        char* roh = jsc_value_to_string(wert);
        text = roh ? roh : "";
        g_free(roh);
    }
    g_object_unref(wert);
    if (auftrag->art == SkriptArt::Klicken)
        klick_antwort(*auftrag->b, auftrag->id, text);
    else
        skript_antwort(auftrag->id, text);
}

void skript_starten(Browser& b, uint64_t id, SkriptArt art, const std::string& skript) {
    webkit_web_view_evaluate_javascript(b.ansicht, skript.c_str(), static_cast<gssize>(skript.size()),
                                        nullptr, nullptr, nullptr, skript_fertig,
                                        new SkriptAuftrag{&b, id, art});
}

std::string text_feld(const json& befehl, const char* name) {
    auto it = befehl.find(name);
    return it != befehl.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void fenster_melden(Browser& b, uint64_t id) {
    GdkWindow* g = gtk_widget_get_window(b.fenster);
    int x = 0, y = 0;
    if (g)
        gdk_window_get_origin(g, &x, &y);
    const int skala = gtk_widget_get_scale_factor(b.fenster);
    erfolg_antwort(id, json{{"breite", gtk_widget_get_allocated_width(b.fenster) * skala},
                            {"hoehe", gtk_widget_get_allocated_height(b.fenster) * skala},
                            {"x", x * skala},
                            {"y", y * skala}});
}

void befehl_ausfuehren(Browser& b, const json& befehl) {
    const uint64_t id = befehl_id(befehl);
    auto wort = befehl.is_object() ? befehl.find("befehl") : json::const_iterator{};
    if (!befehl.is_object() || wort == befehl.end() || !wort->is_string()) {
        fehler_antwort(id, "Befehl unbekannt.");
        return;
    }
    const std::string& w = wort->get_ref<const std::string&>();
    if (w == "lesen") {
        skript_starten(b, id, SkriptArt::Lesen, lese_skript());
    } else if (w == "tippen") {
        skript_starten(b, id, SkriptArt::Tippen,
                       tipp_skript(text_feld(befehl, "ziel"), text_feld(befehl, "text")));
    } else if (w == "klicken") {
        {
            std::lock_guard l(b.lade.mutex);
            b.lade.wartet_auf = id;
            b.lade.wartet_oeffnen = false;
        }
        skript_starten(b, id, SkriptArt::Klicken, klick_skript(text_feld(befehl, "ziel")));
    } else if (w == "oeffnen") {
        std::string url = text_feld(befehl, "url");
        if (eigenes_netz_gesperrt(url, b.ausnahmen)) {
            fehler_antwort(id, GESPERRT);
            return;
        }
        {
            std::lock_guard l(b.lade.mutex);
            b.lade.wartet_auf = id;
            b.lade.wartet_oeffnen = true;
        }
        webkit_web_view_load_uri(b.ansicht, url.c_str());
    } else if (w == "fenster") {
        fenster_melden(b, id);
    } else {
        fehler_antwort(id, "Befehl unbekannt.");
    }
}

// The input reader: each line that is JSON becomes a command on the main loop; the end of input ends
// the loop.
void eingabe_starten(Browser* b) {
    std::thread([b] {
        fensterhilfe::zeilen_lesen([b](std::string&& zeile) {
            json wert = lib::json_fremd_lesen(zeile, 64);
            if (!wert.is_discarded())
                fensterhilfe::im_hauptfaden([b, wert = std::move(wert)] { befehl_ausfuehren(*b, wert); });
            return true;
        });
        fensterhilfe::im_hauptfaden([] { gtk_main_quit(); });
    }).detach();
}

void seite_geladen(WebKitWebView*, WebKitLoadEvent ereignis, gpointer daten) {
    Browser& b = *static_cast<Browser*>(daten);
    if (ereignis == WEBKIT_LOAD_STARTED) {
        std::lock_guard l(b.lade.mutex);
        b.lade.laedt = true;
        return;
    }
    if (ereignis != WEBKIT_LOAD_FINISHED)
        return;
    if (!b.bereit) {
        // The first page is there: commands from now on never meet its load.
        b.bereit = true;
        {
            std::lock_guard l(b.lade.mutex);
            b.lade.laedt = false;
            b.lade.abgebrochen = false;
        }
        antwort_schreiben(json{{"ergebnis", "bereit"}, {"id", 0}, {"ok", true}});
        eingabe_starten(&b);
        return;
    }
    std::optional<uint64_t> id;
    {
        std::lock_guard l(b.lade.mutex);
        b.lade.laedt = false;
        if (b.lade.abgebrochen) {
            b.lade.abgebrochen = false; // the newer load that replaced it answers
            return;
        }
        id = b.lade.wartet_auf;
        b.lade.wartet_auf.reset();
        b.lade.wartet_oeffnen = false;
    }
    if (id)
        erfolg_antwort(*id, json{{"url", aktuelle_adresse(b)}});
}

gboolean laden_fehlgeschlagen(WebKitWebView*, WebKitLoadEvent, gchar*, GError* fehler, gpointer daten) {
    Browser& b = *static_cast<Browser*>(daten);
    if (g_error_matches(fehler, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
        std::lock_guard l(b.lade.mutex);
        b.lade.abgebrochen = true;
        return FALSE;
    }
    std::optional<uint64_t> id;
    {
        std::lock_guard l(b.lade.mutex);
        if (b.lade.wartet_oeffnen)
            id = b.lade.wartet_auf;
    }
    if (id) {
        wartenden_nehmen(b);
        fehler_antwort(*id, fehler && fehler->message ? fehler->message : "Laden fehlgeschlagen.");
    }
    return FALSE;
}

// The navigation handler: what a page starts (links, forms, scripts, frames, redirects) passes the
// same guard as the agent's own addresses.
gboolean navigation_pruefen(WebKitWebView*, WebKitPolicyDecision* entscheidung, WebKitPolicyDecisionType art,
                            gpointer daten) {
    if (art != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        art != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    Browser& b = *static_cast<Browser*>(daten);
    WebKitNavigationAction* aktion = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(entscheidung));
    WebKitURIRequest* anfrage = webkit_navigation_action_get_request(aktion);
    const char* uri = anfrage ? webkit_uri_request_get_uri(anfrage) : nullptr;
    std::string adresse = uri ? uri : "";
    if (!eigenes_netz_gesperrt(adresse, b.ausnahmen))
        return FALSE;
    std::string zeile = fmt::format("browser: gesperrt (eigenes Netz): {}\n", adresse);
    std::fwrite(zeile.data(), 1, zeile.size(), stderr);
    std::fflush(stderr);
    webkit_policy_decision_ignore(entscheidung);
    return TRUE;
}

std::optional<std::pair<double, double>> position_lesen() {
    auto wert = lib::umgebung_lesen("ZELTA_FENSTER_POS");
    if (!wert)
        return std::nullopt;
    size_t komma = wert->find(',');
    if (komma == std::string::npos)
        return std::nullopt;
    auto zahl = [](std::string_view t) -> std::optional<double> {
        std::string s(basis::trimmen(t));
        if (s.empty())
            return std::nullopt;
        char* ende = nullptr;
        double d = std::strtod(s.c_str(), &ende);
        return ende && *ende == '\0' ? std::optional<double>(d) : std::nullopt;
    };
    auto x = zahl(std::string_view(*wert).substr(0, komma)),
         y = zahl(std::string_view(*wert).substr(komma + 1));
    if (!x || !y)
        return std::nullopt;
    return std::pair{*x, *y};
}

WebKitWebView* ansicht_bauen(Browser& b, uint16_t proxy_port) {
    std::filesystem::path profil = ordner::app_ordner() / "browser-daten";
    std::error_code fehler;
    std::filesystem::create_directories(profil, fehler);
    const std::string daten = profil.string(), zwischen = (profil / "cache").string();
    WebKitWebsiteDataManager* verwalter = webkit_website_data_manager_new(
        "base-data-directory", daten.c_str(), "base-cache-directory", zwischen.c_str(), nullptr);
    // No host is exempt from the proxy: localhost and loopback go through it as well and are refused there.
    const char* keine_ausnahmen[] = {nullptr};
    const std::string proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    WebKitNetworkProxySettings* einstellung =
        webkit_network_proxy_settings_new(proxy.c_str(), keine_ausnahmen);
    webkit_website_data_manager_set_network_proxy_settings(verwalter, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                           einstellung);
    webkit_network_proxy_settings_free(einstellung);
    WebKitWebContext* kontext = webkit_web_context_new_with_website_data_manager(verwalter);
    webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(kontext),
                                                 (profil / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    auto* ansicht = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", kontext, nullptr));
    g_object_unref(verwalter);
    g_object_unref(kontext);
    if (!ansicht)
        return nullptr;
    WebKitSettings* s = webkit_web_view_get_settings(ansicht);
    webkit_settings_set_enable_webrtc(s, FALSE);
    webkit_settings_set_enable_media_stream(s, FALSE);
    g_signal_connect(ansicht, "decide-policy", G_CALLBACK(navigation_pruefen), &b);
    g_signal_connect(ansicht, "load-changed", G_CALLBACK(seite_geladen), &b);
    g_signal_connect(ansicht, "load-failed", G_CALLBACK(laden_fehlgeschlagen), &b);
    return ansicht;
}

} // namespace

int browser_modus() {
    auto* b = new Browser; // lives as long as the process: handlers of the loop may still run at its end
    auto text = lib::umgebung_lesen("ZELTA_NETZ_AUSNAHMEN");
    b->ausnahmen = ausnahmen_aus_text(text ? *text : "");
    // The proxy stays until the process ends; its connections end with it.
    auto* proxy = new NetzProxy(b->ausnahmen);
    if (!proxy->starten()) {
        std::fputs("browser: Proxy lässt sich nicht starten\n", stderr);
        return 1;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Fenster\n", stderr);
        return 1;
    }
    GtkWindow* fenster = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    b->fenster = GTK_WIDGET(fenster);
    gtk_window_set_title(fenster, "Zelta OS · Browser des Agenten");
    gtk_window_set_default_size(fenster, 1000, 720);
    const auto sichtbar = lib::umgebung_lesen("ZELTA_BROWSER_SICHTBAR");
    if (sichtbar && *sichtbar == "1") {
        if (auto pos = position_lesen())
            gtk_window_move(fenster, static_cast<int>(pos->first), static_cast<int>(pos->second));
        if (std::getenv("ZELTA_FENSTER_OBEN"))
            gtk_window_set_keep_above(fenster, TRUE);
    } else {
        gtk_window_move(fenster, -32000, -32000);
        gtk_window_set_focus_on_map(fenster, FALSE);
        gtk_window_set_skip_taskbar_hint(fenster, TRUE);
        gtk_window_set_skip_pager_hint(fenster, TRUE);
    }
    g_signal_connect(fenster, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                         gtk_main_quit();
                         return TRUE;
                     }),
                     nullptr);
    b->ansicht = ansicht_bauen(*b, proxy->port());
    if (!b->ansicht) {
        std::fputs("browser: Web-Ansicht lässt sich nicht bauen\n", stderr);
        return 1;
    }
    gtk_container_add(GTK_CONTAINER(fenster), GTK_WIDGET(b->ansicht));
    gtk_widget_show_all(b->fenster);
    if (sichtbar && *sichtbar == "1")
        gtk_window_present(fenster);
    webkit_web_view_load_html(b->ansicht, LEERE_SEITE, "about:blank");
    gtk_main();
    std::fflush(nullptr);
    return 0;
}

} // namespace desktop::browser
