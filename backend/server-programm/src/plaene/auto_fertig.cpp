// A plan step finished from a helper's result: the result names the step first and reports a
// commit, so the server records the step as done instead of leaving it to the manager.
#include "plaene/plaene.hpp"

#include <array>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"

namespace plaene {

namespace {

constexpr std::array<std::string_view, 11> BLOCKADEWOERTER = {
    "blockiert",    "blockade",  "nicht",      "offen", "wip", "teil",
    "vorbereitung", "code-only", "ungemessen", "fehlt", "todo"};

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool commit_token(std::string_view t) {
    if (t.size() < 7 || t.size() > 40)
        return false;
    bool ziffer = false, buchstabe = false;
    for (char c : t) {
        if (c >= '0' && c <= '9')
            ziffer = true;
        else if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
            buchstabe = true;
        else
            return false;
    }
    return ziffer && buchstabe;
}

std::string ascii_klein(std::string_view t) {
    std::string aus(t);
    for (char& c : aus)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return aus;
}

bool wortzeichen_am(std::string_view text, size_t pos) {
    if (pos >= text.size())
        return false;
    return text[pos] == '-' || text[pos] == '_' || lib::alnum_am(text, pos);
}

} // namespace

std::optional<std::string> commit_finden(std::string_view text) {
    std::vector<std::string_view> tokens;
    for (size_t i = 0; i < text.size();) {
        if (!ascii_alnum(text[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < text.size() && ascii_alnum(text[j]))
            ++j;
        tokens.push_back(text.substr(i, j - i));
        i = j;
    }
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        if (ascii_klein(tokens[i]).starts_with("commit") && commit_token(tokens[i + 1]))
            return ascii_klein(tokens[i + 1]);
    for (auto t : tokens)
        if (commit_token(t))
            return ascii_klein(t);
    return std::nullopt;
}

bool kennung_im_text(std::string_view text, std::string_view id_roh) {
    const std::string id = lib::trimmen_unicode(id_roh);
    if (id.empty())
        return false;
    for (size_t pos = text.find(id); pos != std::string_view::npos; pos = text.find(id, pos + id.size())) {
        bool davor = false;
        if (pos > 0) {
            size_t anfang = pos - 1;
            while (anfang > 0 && (static_cast<unsigned char>(text[anfang]) & 0xC0) == 0x80)
                --anfang;
            davor = wortzeichen_am(text, anfang);
        }
        if (!davor && !wortzeichen_am(text, pos + id.size()))
            return true;
    }
    return false;
}

std::optional<std::string> blockadewort(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    for (auto wort : BLOCKADEWOERTER)
        if (klein.find(wort) != std::string::npos)
            return std::string(wort);
    return std::nullopt;
}

Einordnung helfer_ergebnis_einordnen(std::string_view text, std::string_view schritt) {
    Einordnung e;
    auto commit = commit_finden(text);
    if (!commit)
        return e;
    std::string erste;
    for (size_t anfang = 0; anfang <= text.size();) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string_view::npos)
            ende = text.size();
        erste = lib::trimmen_unicode(text.substr(anfang, ende - anfang));
        if (!erste.empty())
            break;
        anfang = ende + 1;
    }
    if (!kennung_im_text(erste, schritt))
        return e;
    e.commit = std::move(*commit);
    if (auto wort = blockadewort(text)) {
        e.art = Einordnung::offen;
        e.wort = std::move(*wort);
    } else {
        e.art = Einordnung::fertig;
    }
    return e;
}

std::optional<std::string> schritt_auto_fertig(db::Datenbank& datenbank, const std::string& konto_id,
                                               const std::optional<std::string>& projekt_id,
                                               const std::string& plan_name, const std::string& schritt_roh,
                                               const std::string& helfer, const std::string& ergebnis) {
    const std::string schritt = lib::trimmen_unicode(schritt_roh);
    if (schritt.empty())
        return std::nullopt;
    const auto einordnung = helfer_ergebnis_einordnen(ergebnis, schritt);
    if (einordnung.art == Einordnung::keine)
        return std::nullopt;
    if (einordnung.art == Einordnung::offen)
        return fmt::format(
            "[Server: Plan-Schritt {} bleibt offen: das Ergebnis enthaelt „{}“. Beleg-Kandidat "
            "Commit {}. Kein Auto-Fertig; plan_setzen noetig.]",
            schritt, einordnung.wort, einordnung.commit);
    std::string plan = lib::trimmen_unicode(plan_name);
    if (plan.empty()) {
        if (!projekt_id)
            return std::nullopt;
        try {
            auto db = datenbank.sperren();
            auto& s = db.sql("SELECT name FROM artefakte WHERE konto_id=?1 AND projekt_id=?2 AND art='plan' "
                             "ORDER BY erstellt_at LIMIT 1");
            s.bind(1, konto_id);
            s.bind(2, *projekt_id);
            if (s.executeStep())
                plan = s.getColumn(0).getString();
            s.reset();
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (plan.empty())
            return std::nullopt;
    }
    if (plan_pruefen(datenbank, konto_id, plan))
        return std::nullopt;
    auto artefakt = artefakt_nach_name(datenbank, plan);
    if (!std::holds_alternative<Artefakt>(artefakt))
        return std::nullopt;
    bool gefunden = false, schon_fertig = false;
    for (const auto& e : sammlung_lesen(datenbank, std::get<Artefakt>(artefakt).id, "schritte"))
        if (e.doc_id == schritt) {
            gefunden = true;
            schon_fertig = e.wert.is_object() && e.wert.value("status", nlohmann::json()) == "fertig";
        }
    if (!gefunden || schon_fertig)
        return std::nullopt;
    auto gesetzt = schritt_setzen(datenbank, plan, schritt, "fertig",
                                  fmt::format("Commit {} (Helfer {})", einordnung.commit, helfer),
                                  fmt::format("os-server (Helfer {})", helfer));
    if (!gesetzt.ok)
        return std::nullopt;
    return fmt::format("[Server: Plan-Schritt {}/{} automatisch auf fertig gesetzt, Beleg Commit {}. Kein "
                       "plan_setzen noetig.]",
                       plan, schritt, einordnung.commit);
}

std::string helfer_schritt_nachtragen(db::Datenbank& datenbank, const std::string& manager_id,
                                      const std::string& plan, const std::string& schritt,
                                      const std::string& helfer, std::string ergebnis) {
    if (lib::trimmen_unicode(schritt).empty())
        return ergebnis;
    std::string konto_id;
    std::optional<std::string> projekt_id;
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT konto_id, projekt_id FROM agenten WHERE id=?1");
        s.bind(1, manager_id);
        if (!s.executeStep())
            return ergebnis;
        konto_id = s.getColumn(0).getString();
        if (!s.getColumn(1).isNull())
            projekt_id = s.getColumn(1).getString();
        s.reset();
    } catch (const std::exception&) {
        return ergebnis;
    }
    if (auto notiz = schritt_auto_fertig(datenbank, konto_id, projekt_id, plan, schritt, helfer, ergebnis))
        ergebnis += "\n\n" + *notiz;
    return ergebnis;
}

} // namespace plaene
