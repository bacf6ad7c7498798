#include "engine_kern/karten.hpp"

#include "engine_kern/bindung.hpp"
#include "engine_kern/ki_ordner.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace desktop::engine_kern {

const char* zweck_text(Zweck z) {
    switch (z) {
    case Zweck::Training:
        return "Training";
    case Zweck::Pruefung:
        return "Pruefung";
    default:
        return "Dienst";
    }
}

KartenBelegungen& karten_belegungen() {
    static KartenBelegungen r;
    return r;
}

KartenAnspruch::KartenAnspruch(KartenAnspruch&& o) noexcept
    : register_(o.register_), busse_(std::move(o.busse_)), wer_(std::move(o.wer_)) {
    o.register_ = nullptr;
}

KartenAnspruch& KartenAnspruch::operator=(KartenAnspruch&& o) noexcept {
    if (this != &o) {
        belegung_freigeben(*this);
        register_ = o.register_;
        busse_ = std::move(o.busse_);
        wer_ = std::move(o.wer_);
        o.register_ = nullptr;
    }
    return *this;
}

KartenAnspruch::~KartenAnspruch() {
    belegung_freigeben(*this);
}

std::variant<KartenAnspruch, std::string>
karten_belegen(KartenBelegungen& r, const std::vector<int64_t>& busse, Zweck zweck, const std::string& wer) {
    if (busse.empty())
        return std::string("keine Karte gewaehlt");
    std::lock_guard l(r.sperre);
    for (size_t i = 0; i < busse.size(); ++i) {
        const int64_t bus = busse[i];
        if (std::find(busse.begin(), busse.begin() + std::ptrdiff_t(i), bus) !=
            busse.begin() + std::ptrdiff_t(i))
            return fmt::format("Karte Bus {} doppelt gewaehlt", bus);
        if (const auto it = r.karten.find(bus); it != r.karten.end())
            return fmt::format("Karte Bus {} ist belegt ({}: {})", bus, zweck_text(it->second.zweck),
                               it->second.wer);
    }
    for (int64_t bus : busse)
        r.karten[bus] = {wer, zweck};
    return KartenAnspruch(r, busse, wer);
}

std::map<int64_t, BelegungsEintrag> belegungen_lesen(KartenBelegungen& r) {
    std::lock_guard l(r.sperre);
    return r.karten;
}

void belegung_freigeben(KartenAnspruch& a) {
    if (!a.register_)
        return;
    KartenBelegungen& r = *a.register_;
    a.register_ = nullptr;
    std::lock_guard l(r.sperre);
    for (int64_t bus : a.busse_)
        if (const auto it = r.karten.find(bus); it != r.karten.end() && it->second.wer == a.wer_)
            r.karten.erase(it);
}

// ---- snapshot ----

KartenAbbild karten_abbild_aus(bool bibliothek, const KernSchnittstelle* k, const std::string& fehler,
                               KartenZwischenspeicher& cache) {
    KartenAbbild a;
    if (!bibliothek)
        return a;
    if (!k) {
        a.art = KartenAbbild::Art::NichtVerfuegbar;
        a.text = fehler;
        return a;
    }
    {
        std::unique_lock l(cache.sperre);
        cache.gelesen.wait(l, [&] { return !cache.liest; });
        if (cache.zeit && std::chrono::steady_clock::now() - *cache.zeit < std::chrono::seconds(2))
            a.karten = cache.karten;
        else {
            // A failed reading is kept like any other, so a failing engine is asked once in 2 s.
            cache.liest = true;
            l.unlock();
            auto r = karten_lesen(*k, 250);
            a.karten = r.ok() ? std::move(*r.wert) : nlohmann::json{{"karten", nlohmann::json::array()}};
            l.lock();
            cache.karten = a.karten;
            cache.zeit = std::chrono::steady_clock::now();
            cache.liest = false;
            cache.gelesen.notify_all();
        }
    }
    const auto liste = a.karten.is_object() ? a.karten.find("karten") : a.karten.end();
    if (!a.karten.is_object() || liste == a.karten.end() || !liste->is_array() || liste->empty()) {
        a.art = KartenAbbild::Art::KeineKarten;
        a.karten = nullptr;
        return a;
    }
    auto z = zustand_lesen(*k);
    a.zustand = z.ok() ? std::move(*z.wert) : nlohmann::json();
    a.art = KartenAbbild::Art::Daten;
    return a;
}

KartenAbbild karten_abbild() {
    static KartenZwischenspeicher cache;
    if (!engine_api::bibliothek_gewaehlt())
        return {};
    const main::KernZelle& zelle = main::kern_verbinden();
    if (const auto* fehler = std::get_if<std::string>(&zelle))
        return karten_abbild_aus(true, nullptr, *fehler, cache);
    return karten_abbild_aus(true, main::kern_tabelle(), "", cache);
}

} // namespace desktop::engine_kern
