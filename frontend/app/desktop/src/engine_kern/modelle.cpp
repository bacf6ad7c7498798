#include "engine_kern/modelle.hpp"

#include "utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

namespace desktop::engine_kern {

namespace {

// Takes an entry out of the table.
std::optional<GgufWert> nehmen(GgufMetadaten& m, const std::string& schluessel) {
    auto knoten = m.extract(schluessel);
    if (knoten.empty())
        return std::nullopt;
    return std::move(knoten.mapped());
}

// An id entry: a number from 0 to below the token count.
std::optional<int32_t> id_lesen(const GgufMetadaten& m, const std::string& schluessel, size_t tokens) {
    const auto it = m.find(schluessel);
    if (it == m.end())
        return std::nullopt;
    const double* x = std::get_if<double>(&it->second);
    if (!x || !(*x >= 0) || !(*x < double(tokens)))
        return std::nullopt;
    const double begrenzt = std::min(*x, 4294967295.0);
    return int32_t(uint32_t(begrenzt));
}

bool wahrheit(const GgufMetadaten& m, const std::string& schluessel) {
    const auto it = m.find(schluessel);
    const bool* b = it == m.end() ? nullptr : std::get_if<bool>(&it->second);
    return b && *b;
}

} // namespace

Oder<engine::tokenizer::Tokenizer> tokenizer_laden(const std::filesystem::path& pfad) {
    Oder<engine::tokenizer::Tokenizer> r;
    auto meta = gguf_metadaten_lesen(pfad);
    if (!meta.ok()) {
        r.fehler = std::move(meta.fehler);
        return r;
    }
    GgufMetadaten& m = meta.wert;
    auto tokens = nehmen(m, "tokenizer.ggml.tokens");
    auto* tokenTexte = tokens ? std::get_if<std::vector<std::string>>(&*tokens) : nullptr;
    if (!tokenTexte || tokenTexte->empty()) {
        r.fehler = "Tokenizer: tokenizer.ggml.tokens fehlt in der Modell-Datei";
        return r;
    }
    auto merges = nehmen(m, "tokenizer.ggml.merges");
    auto* mergeTexte = merges ? std::get_if<std::vector<std::string>>(&*merges) : nullptr;
    if (!mergeTexte) {
        r.fehler = "Tokenizer: tokenizer.ggml.merges fehlt in der Modell-Datei";
        return r;
    }
    std::optional<std::vector<int32_t>> arten;
    if (auto a = nehmen(m, "tokenizer.ggml.token_type"))
        if (auto* zahlen = std::get_if<std::vector<int64_t>>(&*a)) {
            arten.emplace();
            arten->reserve(zahlen->size());
            for (int64_t z : *zahlen)
                arten->push_back(int32_t(std::clamp<int64_t>(z, INT32_MIN, INT32_MAX)));
        }
    const std::string modell = metadaten_text(m, "tokenizer.ggml.model").value_or("");
    const std::string pre = metadaten_text(m, "tokenizer.ggml.pre").value_or("");
    const size_t anzahl = tokenTexte->size();
    const auto bos = id_lesen(m, "tokenizer.ggml.bos_token_id", anzahl);
    const auto eos = id_lesen(m, "tokenizer.ggml.eos_token_id", anzahl);
    const bool bosAn = wahrheit(m, "tokenizer.ggml.add_bos_token");
    const bool eosAn = wahrheit(m, "tokenizer.ggml.add_eos_token");
    return engine::tokenizer::aus_metadaten(std::move(*tokenTexte), *mergeTexte, std::move(arten), modell,
                                            pre, bos, eos, bosAn, eosAn);
}

std::optional<std::pair<uint32_t, uint32_t>> ende_token(const std::vector<std::string>& tokens) {
    const auto imEnde = std::find(tokens.begin(), tokens.end(), "<|im_end|>");
    if (imEnde == tokens.end())
        return std::nullopt;
    const auto textEnde = std::find(tokens.begin(), tokens.end(), "<|endoftext|>");
    if (textEnde == tokens.end())
        return std::nullopt;
    return std::pair{uint32_t(imEnde - tokens.begin()), uint32_t(textEnde - tokens.begin())};
}

// ---- models folder ----

std::optional<std::string> modellordner_anlegen(const std::filesystem::path& ordner) {
    std::error_code f;
    std::filesystem::create_directories(ordner, f);
    if (f && !std::filesystem::is_directory(ordner))
        return "Modell-Ordner " + ordner.string() + " laesst sich nicht anlegen: " + f.message();
    return std::nullopt;
}

namespace {

// The part after the last point; none for ".." and for a name whose only point is its first character.
std::optional<std::string> endung(const std::string& name) {
    if (name == "..")
        return std::nullopt;
    const size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return std::nullopt;
    return name.substr(punkt + 1);
}

bool ist_gguf_endung(const std::string& e) {
    if (e.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        char c = e[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != "gguf"[i])
            return false;
    }
    return true;
}

bool beginnt_mit_gguf(const std::filesystem::path& pfad) {
    std::ifstream f(pfad, std::ios::binary);
    char kopf[4];
    return f.read(kopf, 4) && std::equal(kopf, kopf + 4, "GGUF");
}

} // namespace

void ordner_durchsuchen(std::vector<ModellEintrag>& liste, const std::filesystem::path& ordner,
                        std::vector<std::filesystem::path>* unterordner) {
    std::error_code f;
    std::filesystem::directory_iterator it(ordner, f);
    if (f)
        return;
    for (; it != std::filesystem::directory_iterator(); it.increment(f)) {
        if (f)
            return;
        const auto& eintrag = *it;
        std::error_code ef;
        // Its own type, links not followed.
        const auto status = eintrag.symlink_status(ef);
        if (ef)
            continue;
        if (std::filesystem::is_directory(status)) {
            if (unterordner)
                unterordner->push_back(eintrag.path());
            continue;
        }
        const std::string name = eintrag.path().filename().string();
        const auto e = endung(name);
        if (!e || !ist_gguf_endung(*e) || !beginnt_mit_gguf(eintrag.path()))
            continue;
        const uint64_t groesse = eintrag.file_size(ef);
        if (ef)
            continue;
        liste.push_back(
            {eintrag.path(), engine::utf8::ersetzen(name.substr(0, name.size() - e->size() - 1)), groesse});
    }
}

std::vector<ModellEintrag> modelldateien_suchen(const std::filesystem::path& ordner) {
    std::vector<ModellEintrag> liste;
    std::vector<std::filesystem::path> unter;
    ordner_durchsuchen(liste, ordner, &unter);
    for (const auto& u : unter)
        ordner_durchsuchen(liste, u, nullptr);
    std::stable_sort(liste.begin(), liste.end(), [](const ModellEintrag& a, const ModellEintrag& b) {
        return a.pfad.native() < b.pfad.native();
    });
    return liste;
}

// ---- extra engine options ----

namespace {

bool schlicht(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

bool alles_schlicht(std::string_view s) {
    return std::all_of(s.begin(), s.end(), schlicht);
}

// Options the host sets itself, and those that read or write files on the PC.
bool vorbehalten(const std::string& wort) {
    static const char* const LISTE[] = {"--modell",     "--karten",  "--dienst",     "--stueck", "--tp",
                                        "--mtp",        "--ctx",     "--eos",        "--batch",  "--mess-ffn",
                                        "--logits-aus", "--imatrix", "--toks-datei", "--entwurf"};
    return std::any_of(std::begin(LISTE), std::end(LISTE), [&](const char* v) { return wort == v; });
}

} // namespace

std::vector<std::pair<std::string, std::string>> zusatz_optionen(const nlohmann::json& wert) {
    std::vector<std::pair<std::string, std::string>> paare;
    if (!wert.is_array())
        return paare;
    std::optional<std::string> offen;
    for (const auto& eintrag : wert) {
        if (!eintrag.is_string())
            continue;
        const std::string& t = eintrag.get_ref<const std::string&>();
        if (t.size() >= 2 && t.compare(0, 2, "--") == 0) {
            if (offen)
                paare.emplace_back(std::move(*offen), "1");
            offen.reset();
            if (t == "--" || !alles_schlicht(std::string_view(t).substr(2)) || t[2] == '-' || vorbehalten(t))
                continue;
            offen = t;
            continue;
        }
        if (!offen)
            continue;
        if (!t.empty() && alles_schlicht(t))
            paare.emplace_back(std::move(*offen), t);
        offen.reset();
    }
    if (offen)
        paare.emplace_back(std::move(*offen), "1");
    return paare;
}

} // namespace desktop::engine_kern
