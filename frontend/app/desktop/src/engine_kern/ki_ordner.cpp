#include "engine_kern/ki_ordner.hpp"

#include "engine_kern/eingabe.hpp"
#include "ordner.hpp"
#include "utf8.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

namespace {

// An environment variable is in force when it is set and not empty; its bytes are taken unchanged.
std::optional<std::filesystem::path> in_kraft(const char* name) {
    const char* wert = std::getenv(name);
    if (!wert || !*wert)
        return std::nullopt;
    return std::filesystem::path(wert);
}

bool vorhanden(const std::filesystem::path& p) {
    std::error_code f;
    return std::filesystem::exists(p, f);
}

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_variable(const char* name) {
    const char* wert = std::getenv(name);
    if (!wert || !engine::utf8::gueltig(wert))
        return std::nullopt;
    return std::string(wert);
}

} // namespace

namespace desktop::lokale_engine {

KiPfade ki_pfade() {
    const std::filesystem::path a = ordner::app_ordner();
    KiPfade p;
    const auto ki = in_kraft("ZELTA_KI_ORDNER");
    p.ki_ordner = ki ? *ki : a / "zi-vododo";
    if (auto m = in_kraft("ZELTA_KI_MODELLE"))
        p.modelle = *m;
    else if (ki)
        p.modelle = p.ki_ordner / "modelle";
    else
        p.modelle = ordner::modelle_ordner(a.has_parent_path() ? a.parent_path() : a);
    const auto moe = in_kraft("ZELTA_KI_MOE");
    p.moe = moe ? *moe : p.ki_ordner / "moe";
    const auto zustand = in_kraft("ZELTA_KI_ZUSTAND");
    p.zustand = zustand ? *zustand : p.ki_ordner / "zustand";
    const auto laufzeit = in_kraft("ZELTA_KI_LAUFZEIT");
    p.laufzeit = laufzeit ? *laufzeit : p.ki_ordner / "laufzeit";
    return p;
}

} // namespace desktop::lokale_engine

namespace desktop::engine_api {

std::atomic<bool> KI_BIBLIOTHEK_VORGABE{false};

std::filesystem::path ki_ordner() {
    return lokale_engine::ki_pfade().ki_ordner;
}

std::filesystem::path moe_pause_datei() {
    if (auto p = in_kraft("ZELTA_KI_MOE_PAUSE"))
        return *p;
    return lokale_engine::ki_pfade().zustand / "moe-pause-app";
}

bool ist_bibliothek(const std::string& text) {
    std::string t = engine_kern::weissTrimmen(text);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return t == "bibliothek";
}

bool bibliothek_aus(const std::optional<std::string>& kern, bool vorgabe) {
    if (kern && !engine_kern::weissTrimmen(*kern).empty())
        return ist_bibliothek(*kern);
    return vorgabe;
}

bool bibliothek_gewaehlt() {
    static const std::optional<std::string> kern = utf8_variable("ZELTA_KI_KERN");
    return bibliothek_aus(kern, KI_BIBLIOTHEK_VORGABE.load());
}

bool ki_eingeschaltet() {
    if (const auto app = utf8_variable("ZELTA_KI_APP")) {
        if (*app == "1" || *app == "an")
            return true;
        if (*app == "0" || *app == "aus")
            return false;
    }
    return vorhanden(ki_ordner() / "aktiv");
}

} // namespace desktop::engine_api
