// Loose objects, the zlib layer and abbreviated ids.
#include "eigen_git/objekte.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace eigen_git::objekte {

namespace fs = std::filesystem;

const std::vector<Packdatei>& Objektspeicher::packs() {
    if (!packs_)
        packs_ = packs_laden(ordner_);
    return *packs_;
}

ObjektId objekt_id_berechnen(std::string_view art, std::string_view daten) {
    Sha1 h;
    std::string kopf = std::string(art) + " " + std::to_string(daten.size());
    h.feed(kopf.data(), kopf.size() + 1); // with the NUL byte
    h.feed(daten);
    ObjektId id;
    id.b = h.abschliessen();
    return id;
}

fs::path lose_objekt_pfad(const Objektspeicher& sp, const ObjektId& id) {
    std::string hex = id_hex(id);
    return sp.ordner() / hex.substr(0, 2) / hex.substr(2);
}

Erg<std::string> zlib_entpacken(std::string_view daten, size_t* verbraucht) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return Erg<std::string>::fehl("zlib: Initialisierung fehlgeschlagen");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(daten.data()));
    z.avail_in = static_cast<uInt>(std::min<size_t>(daten.size(), UINT32_MAX));
    char puffer[65536];
    int rc = Z_OK;
    for (;;) {
        z.next_out = reinterpret_cast<Bytef*>(puffer);
        z.avail_out = sizeof puffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(puffer, sizeof puffer - z.avail_out);
        if (rc == Z_STREAM_END)
            break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            inflateEnd(&z);
            return Erg<std::string>::fehl("zlib: unerwartetes Ende der Daten");
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            std::string text = z.msg ? z.msg : zError(rc);
            inflateEnd(&z);
            return Erg<std::string>::fehl("zlib: " + text);
        }
    }
    if (verbraucht)
        *verbraucht = z.total_in;
    inflateEnd(&z);
    return out;
}

std::string zlib_packen(std::string_view daten, int stufe) {
    uLongf n = compressBound(static_cast<uLong>(daten.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(daten.data()),
              static_cast<uLong>(daten.size()), stufe);
    out.resize(n);
    return out;
}

static const char* typ_text(int typ) {
    switch (typ) {
    case 1:
        return "commit";
    case 2:
        return "tree";
    case 3:
        return "blob";
    case 4:
        return "tag";
    default:
        return "?";
    }
}

Erg<Objekt> objekt_lesen(Objektspeicher& sp, const ObjektId& id) {
    auto roh = datei_lesen(lose_objekt_pfad(sp, id));
    if (!roh) {
        for (const auto& pack : sp.packs()) {
            auto off = pack_index_suchen(pack, id);
            if (!off)
                continue;
            auto po = pack_objekt_lesen(sp, pack, *off, 0);
            if (!po.ok())
                return Erg<Objekt>::fehl(po.fehler);
            return Objekt{typ_text(po->typ), std::move(po->daten)};
        }
        return Erg<Objekt>::fehl("fatal: Objekt " + id_hex(id) + " fehlt");
    }
    auto inhalt = zlib_entpacken(*roh);
    if (!inhalt.ok())
        return Erg<Objekt>::fehl(inhalt.fehler);
    auto nul = inhalt->find('\0');
    if (nul == std::string::npos)
        return Erg<Objekt>::fehl("Objekt ohne Kopf");
    std::string kopf = utf8_reparieren(std::string_view(*inhalt).substr(0, nul));
    auto blank = kopf.find(' ');
    Objekt o;
    o.art = blank == std::string::npos ? kopf : kopf.substr(0, blank);
    o.daten = inhalt->substr(nul + 1);
    return o;
}

static bool existiert(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

static bool in_packs(Objektspeicher& sp, const ObjektId& id) {
    for (const auto& pack : sp.packs())
        if (pack_index_suchen(pack, id))
            return true;
    return false;
}

Erg<ObjektId> objekt_schreiben(Objektspeicher& sp, std::string_view art, std::string_view daten) {
    ObjektId id = objekt_id_berechnen(art, daten);
    fs::path ziel = lose_objekt_pfad(sp, id);
    if (existiert(ziel) || in_packs(sp, id))
        return id;
    std::string roh = std::string(art) + " " + std::to_string(daten.size());
    roh.push_back('\0');
    roh.append(daten);
    std::string gepackt = zlib_packen(roh, 6);
    std::error_code ec;
    fs::create_directories(ziel.parent_path(), ec);
    if (ec)
        return Erg<ObjektId>::fehl(ec.message());
    fs::path tmp = ziel.parent_path() / ("tmp_" + std::to_string(::getpid()) + "_" + id_hex(id).substr(0, 8));
    if (auto f = datei_schreiben(tmp, gepackt))
        return Erg<ObjektId>::fehl(*f);
    if (::rename(tmp.c_str(), ziel.c_str()) != 0)
        ::unlink(tmp.c_str());
    return id;
}

bool objekt_vorhanden(Objektspeicher& sp, const ObjektId& id) {
    return existiert(lose_objekt_pfad(sp, id)) || in_packs(sp, id);
}

std::optional<ObjektId> kurz_id_aufloesen(Objektspeicher& sp, std::string_view text) {
    std::string t(text);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (t.size() < 4 || t.size() > 40)
        return std::nullopt;
    for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return std::nullopt;
    if (t.size() == 40) {
        auto id = id_aus_hex(t);
        if (id && objekt_vorhanden(sp, *id))
            return id;
        return std::nullopt;
    }
    std::vector<ObjektId> kandidaten;
    std::error_code ec;
    fs::directory_iterator it(sp.ordner() / t.substr(0, 2), ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        std::string voll = t.substr(0, 2) + it->path().filename().string();
        if (voll.size() == 40 && voll.compare(0, t.size(), t) == 0)
            if (auto id = id_aus_hex(voll))
                kandidaten.push_back(*id);
    }
    for (const auto& pack : sp.packs())
        for (const auto& id : pack_ids(pack))
            if (id_hex(id).compare(0, t.size(), t) == 0)
                kandidaten.push_back(id);
    std::sort(kandidaten.begin(), kandidaten.end());
    kandidaten.erase(std::unique(kandidaten.begin(), kandidaten.end()), kandidaten.end());
    if (kandidaten.size() != 1)
        return std::nullopt;
    return kandidaten[0];
}

} // namespace eigen_git::objekte
