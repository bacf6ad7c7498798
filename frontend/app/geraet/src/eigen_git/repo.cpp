// Repository discovery, HEAD, refs and revision texts.
#include "eigen_git/repo.hpp"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_git::repo {

namespace fs = std::filesystem;
using objekte::DateiKarte;

Repo repo_oeffnen(const fs::path& arbeitsbaum, const fs::path& git_ordner) {
    Repo r;
    r.arbeitsbaum = arbeitsbaum;
    r.git_ordner = git_ordner;
    r.speicher = std::make_unique<objekte::Objektspeicher>(git_ordner / "objects");
    if (auto w = config_wert({git_ordner / "config"}, "core.filemode")) {
        std::string k;
        for (char c : trimmen(*w))
            k.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        r.laufbit = !(k == "false" || k == "no" || k == "off" || k == "0" || k.empty());
    }
    return r;
}

std::optional<Repo> repo_finden(const fs::path& start) {
    fs::path ordner = start;
    for (;;) {
        struct stat st {};
        fs::path git = ordner / ".git";
        if (::stat((git / "HEAD").c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return repo_oeffnen(ordner, git);
        if (::stat(git.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            auto text = datei_lesen(git);
            if (!text)
                return std::nullopt;
            std::string_view t = trimmen(*text);
            if (t.substr(0, 7) != "gitdir:")
                return std::nullopt;
            fs::path ziel(std::string(trimmen(t.substr(7))));
            return repo_oeffnen(ordner, ziel.is_absolute() ? ziel : ordner / ziel);
        }
        fs::path eltern = ordner.parent_path();
        if (ordner.empty() || eltern == ordner)
            return std::nullopt;
        ordner = eltern;
    }
}

fs::path arbeitsbaum_pfad(const Repo& r, std::string_view pfad) {
    fs::path p = r.arbeitsbaum;
    size_t pos = 0;
    while (pos <= pfad.size()) {
        size_t ende = pfad.find('/', pos);
        if (ende == std::string_view::npos)
            ende = pfad.size();
        if (ende > pos)
            p /= std::string(pfad.substr(pos, ende - pos));
        pos = ende + 1;
    }
    return p;
}

bool pfad_sicher(std::string_view pfad) {
    if (pfad.empty())
        return false;
    size_t pos = 0;
    while (pos <= pfad.size()) {
        size_t ende = pfad.find('/', pos);
        if (ende == std::string_view::npos)
            ende = pfad.size();
        std::string_view t = pfad.substr(pos, ende - pos);
        pos = ende + 1;
        if (t.empty() || t == "." || t == "..")
            return false;
        if (t.size() == 4) {
            std::string k(t);
            for (char& c : k)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (k == ".git")
                return false;
        }
    }
    return true;
}

fs::path config_pfad(const Repo& r) {
    return r.git_ordner / "config";
}

HeadZustand head_lesen(const Repo& r) {
    HeadZustand h;
    std::string text = datei_lesen(r.git_ordner / "HEAD").value_or("");
    std::string_view t = trimmen(text);
    if (t.substr(0, 4) == "ref:") {
        h.symbolisch = true;
        h.ref = std::string(trimmen(t.substr(4)));
    } else if (auto id = id_aus_hex(t)) {
        h.id = *id;
    }
    return h;
}

std::optional<std::string> aktueller_zweig(const Repo& r) {
    auto h = head_lesen(r);
    if (!h.symbolisch)
        return std::nullopt;
    if (h.ref.rfind("refs/heads/", 0) == 0)
        return h.ref.substr(11);
    return h.ref;
}

std::optional<ObjektId> head_id(const Repo& r) {
    auto h = head_lesen(r);
    if (!h.symbolisch)
        return h.id;
    return ref_aufloesen(r, h.ref);
}

DateiKarte head_dateien(const Repo& r) {
    auto id = head_id(r);
    if (!id)
        return {};
    auto c = objekte::commit_lesen(r.sp(), *id);
    if (!c.ok())
        return {};
    auto k = objekte::baum_abflachen(r.sp(), c->baum);
    return k.ok() ? std::move(*k) : DateiKarte{};
}

std::optional<ObjektId> ref_aufloesen(const Repo& r, const std::string& start) {
    std::string name = start;
    // A chain of symbolic refs longer than this is a loop.
    for (int schritt = 0; schritt < 16; ++schritt) {
        auto text = datei_lesen(r.git_ordner / name);
        if (!text) {
            auto packed = packed_refs_lesen(r);
            auto it = packed.find(name);
            if (it == packed.end())
                return std::nullopt;
            return it->second;
        }
        std::string_view t = trimmen(*text);
        if (t.substr(0, 4) == "ref:") {
            std::string ziel(trimmen(t.substr(4)));
            if (ziel == name)
                return std::nullopt;
            name = ziel;
            continue;
        }
        return id_aus_hex(t);
    }
    return std::nullopt;
}

RefKarte packed_refs_lesen(const Repo& r) {
    RefKarte karte;
    auto text = datei_lesen(r.git_ordner / "packed-refs");
    if (!text)
        return karte;
    std::string_view t = *text;
    size_t pos = 0;
    while (pos < t.size()) {
        size_t ende = t.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = t.size();
        std::string_view z = t.substr(pos, ende - pos);
        pos = ende + 1;
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (z.empty() || z[0] == '#' || z[0] == '^')
            continue;
        auto blank = z.find(' ');
        if (blank == std::string_view::npos)
            continue;
        auto id = id_aus_hex(z.substr(0, blank));
        if (!id)
            continue;
        karte[std::string(trimmen(z.substr(blank + 1)))] = *id;
    }
    return karte;
}

static void refs_durchlaufen(const Repo& r, const std::string& praefix, RefKarte& karte, int tiefe) {
    if (tiefe > 64)
        return;
    std::error_code ec;
    fs::directory_iterator it(r.git_ordner / praefix, ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        std::string name = praefix + utf8_reparieren(it->path().filename().string());
        std::error_code ec2;
        if (it->is_directory(ec2) && !it->is_symlink(ec2)) {
            refs_durchlaufen(r, name + "/", karte, tiefe + 1);
        } else if (auto id = ref_aufloesen(r, name)) {
            karte[name] = *id;
        }
    }
}

RefKarte refs_auflisten(const Repo& r, const std::string& praefix) {
    RefKarte karte;
    for (auto& [name, id] : packed_refs_lesen(r))
        if (name.rfind(praefix, 0) == 0)
            karte[name] = id;
    refs_durchlaufen(r, praefix, karte, 0);
    return karte;
}

Fehlertext ref_schreiben(const Repo& r, const std::string& name, const ObjektId& id) {
    fs::path p = r.git_ordner / name;
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec)
        return ec.message();
    return datei_schreiben(p, id_hex(id) + "\n");
}

Fehlertext head_loesen(const Repo& r, const ObjektId& id) {
    return datei_schreiben(r.git_ordner / "HEAD", id_hex(id) + "\n");
}

Fehlertext head_nachfuehren(const Repo& r, const ObjektId& id) {
    auto h = head_lesen(r);
    if (!h.symbolisch)
        return head_loesen(r, id);
    return ref_schreiben(r, h.ref, id);
}

Fehlertext head_setzen(const Repo& r, const std::string& name) {
    return datei_schreiben(r.git_ordner / "HEAD", "ref: " + name + "\n");
}

Fehlertext ref_loeschen(const Repo& r, const std::string& name) {
    ::unlink((r.git_ordner / name).c_str());
    auto text = datei_lesen(r.git_ordner / "packed-refs");
    if (!text)
        return std::nullopt;
    std::string neu;
    std::string_view t = *text;
    size_t pos = 0;
    bool verwerfen = false;
    while (pos < t.size()) {
        size_t ende = t.find('\n', pos);
        if (ende == std::string_view::npos)
            ende = t.size();
        std::string_view z = t.substr(pos, ende - pos);
        pos = ende + 1;
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (verwerfen && !z.empty() && z[0] == '^')
            continue;
        verwerfen = false;
        auto blank = z.find(' ');
        if (blank != std::string_view::npos && trimmen(z.substr(blank + 1)) == name) {
            verwerfen = true;
            continue;
        }
        neu += z;
        neu += '\n';
    }
    return datei_schreiben(r.git_ordner / "packed-refs", neu);
}

std::optional<ObjektId> revision_aufloesen(const Repo& r, std::string_view text) {
    size_t schnitt = text.find_first_of("^~");
    std::string basis(text.substr(0, schnitt));
    std::string_view suffix = schnitt == std::string_view::npos ? std::string_view{} : text.substr(schnitt);
    std::optional<ObjektId> id;
    if (basis.empty() || basis == "HEAD" || basis == "@") {
        id = head_id(r);
    } else {
        const std::string kandidaten[] = {basis,
                                          "refs/" + basis,
                                          "refs/tags/" + basis,
                                          "refs/heads/" + basis,
                                          "refs/remotes/" + basis,
                                          "refs/remotes/" + basis + "/HEAD"};
        for (const auto& k : kandidaten) {
            if (k.rfind("refs/", 0) != 0 && k != "HEAD")
                continue;
            if ((id = ref_aufloesen(r, k)))
                break;
        }
        if (!id)
            id = objekte::kurz_id_aufloesen(r.sp(), basis);
    }
    if (!id)
        return std::nullopt;
    size_t pos = 0;
    while (pos < suffix.size()) {
        char op = suffix[pos++];
        size_t a = pos;
        while (pos < suffix.size() && suffix[pos] >= '0' && suffix[pos] <= '9')
            ++pos;
        uint64_t n = 1;
        if (pos > a) {
            n = 0;
            for (size_t i = a; i < pos; ++i) {
                uint64_t ziffer = static_cast<uint64_t>(suffix[i] - '0');
                if (n > (UINT64_MAX - ziffer) / 10)
                    return std::nullopt;
                n = n * 10 + ziffer;
            }
        }
        auto c = objekte::zu_commit_schaelen(r.sp(), *id);
        if (!c)
            return std::nullopt;
        id = c;
        if (op == '~') {
            for (uint64_t i = 0; i < n; ++i) {
                auto daten = objekte::commit_lesen(r.sp(), *id);
                if (!daten.ok() || daten->eltern.empty())
                    return std::nullopt;
                id = daten->eltern[0];
            }
        } else if (n > 0) {
            auto daten = objekte::commit_lesen(r.sp(), *id);
            if (!daten.ok() || daten->eltern.size() < n)
                return std::nullopt;
            id = daten->eltern[n - 1];
        }
    }
    return id;
}

} // namespace eigen_git::repo
