// The files a PDF tool call wrote, worked out from its arguments and, for a split, from the count
// at the start of its answer: the tool does not report them in any other form.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

// The count word after "Geteilt in ": digits with an optional "+", within 64 bits; else 0.
uint64_t teile_zaehlen(std::string_view ergebnis) {
    constexpr std::string_view vorn = "Geteilt in ";
    if (!ergebnis.starts_with(vorn))
        return 0;
    std::string_view wort = ergebnis.substr(vorn.size());
    wort = wort.substr(0, wort.find(' '));
    if (wort.starts_with('+'))
        wort.remove_prefix(1);
    if (wort.empty())
        return 0;
    uint64_t n = 0;
    for (char c : wort) {
        if (c < '0' || c > '9')
            return 0;
        const auto ziffer = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - ziffer) / 10)
            return 0;
        n = n * 10 + ziffer;
    }
    return n;
}

// The part of the last path component before its last "." ("teil" when there is no component).
std::string stamm(std::string pfad) {
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    std::string_view rest = pfad;
    std::string_view letzt;
    while (!rest.empty()) {
        const size_t strich = rest.rfind('/');
        letzt = strich == std::string_view::npos ? rest : rest.substr(strich + 1);
        rest = strich == std::string_view::npos ? std::string_view{} : rest.substr(0, strich);
        if (!letzt.empty() && letzt != ".")
            break;
        letzt = {};
    }
    if (letzt.empty() || letzt == "..")
        return "teil";
    const size_t punkt = letzt.rfind('.');
    std::string_view s = punkt == std::string_view::npos || punkt == 0 ? letzt : letzt.substr(0, punkt);
    return lib::utf8_gueltig(s) ? std::string(s) : std::string("teil");
}

std::optional<std::string> getrimmt(const json& args, std::string_view schluessel) {
    if (auto t = text_feld_holen(args, schluessel))
        return std::string(lib::trimmen_unicode(*t));
    return std::nullopt;
}

void alle_ersetzen(std::string& text, std::string_view was, std::string_view durch) {
    for (size_t pos = text.find(was); pos != std::string::npos; pos = text.find(was, pos + durch.size()))
        text.replace(pos, was.size(), durch);
}

} // namespace

std::vector<std::string> pdf_zieldatei(const json& args, std::string_view ergebnis) {
    static const json leer = json::object();
    const json& a = args.is_object() ? args : leer;
    const auto aktion_it = a.find("aktion");
    if (aktion_it == a.end() || !aktion_it->is_string())
        return {};
    const auto& aktion = aktion_it->get_ref<const std::string&>();
    if (aktion == "teilen") {
        const uint64_t n = std::min<uint64_t>(teile_zaehlen(ergebnis), 20);
        auto pfad = text_feld_holen(a, "pfad");
        if (!pfad)
            return {};
        const std::string muster = text_feld_holen(a, "ziel_muster").value_or(stamm(*pfad) + "-teil-{n}.pdf");
        std::vector<std::string> aus;
        for (uint64_t i = 1; i <= n; ++i) {
            std::string name = muster;
            alle_ersetzen(name, "{n}", std::to_string(i));
            aus.push_back(std::move(name));
        }
        return aus;
    }
    if (aktion == "aus_markdown")
        return {getrimmt(a, "ziel").value_or("dokument.pdf")};
    if (aktion == "zusammenfuegen")
        return {getrimmt(a, "ziel").value_or("zusammen.pdf")};
    if (aktion == "formular") {
        if (auto z = getrimmt(a, "ziel"))
            return {*z};
        if (auto p = getrimmt(a, "pfad"))
            return {*p};
        return {};
    }
    if (aktion == "aus_docx") {
        if (auto z = getrimmt(a, "ziel"))
            return {*z};
        auto p = getrimmt(a, "pfad");
        if (!p)
            return {};
        const size_t strich = p->find_last_of("/\\");
        const size_t anfang = strich == std::string::npos ? 0 : strich + 1;
        const size_t punkt = p->rfind('.');
        if (punkt != std::string::npos && punkt > anfang)
            return {p->substr(0, punkt + 1) + "pdf"};
        return {*p + ".pdf"};
    }
    return {};
}

} // namespace agent
