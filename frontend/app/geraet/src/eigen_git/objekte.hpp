#pragma once
// Object storage of the built-in git: loose objects, packs and deltas, trees, commits and tags.
#include "eigen_git/mod.hpp"

#include <map>

namespace eigen_git::objekte {

// One read-only pack with its version 2 index, both held whole.
struct Packdatei {
    std::string index;
    std::string pack;
    uint32_t anzahl = 0;
};

// The object store of one repository. Packs are loaded once, on first need.
class Objektspeicher {
  public:
    explicit Objektspeicher(std::filesystem::path objekte_ordner) : ordner_(std::move(objekte_ordner)) {}
    const std::filesystem::path& ordner() const { return ordner_; }
    const std::vector<Packdatei>& packs();

  private:
    std::filesystem::path ordner_;
    std::optional<std::vector<Packdatei>> packs_;
};

struct Objekt {
    std::string art;
    std::string daten;
};

ObjektId objekt_id_berechnen(std::string_view art, std::string_view daten);
std::filesystem::path lose_objekt_pfad(const Objektspeicher& sp, const ObjektId& id);
Erg<Objekt> objekt_lesen(Objektspeicher& sp, const ObjektId& id);
Erg<ObjektId> objekt_schreiben(Objektspeicher& sp, std::string_view art, std::string_view daten);
bool objekt_vorhanden(Objektspeicher& sp, const ObjektId& id);
std::optional<ObjektId> kurz_id_aufloesen(Objektspeicher& sp, std::string_view text);
Erg<std::string> zlib_entpacken(std::string_view daten, size_t* verbraucht = nullptr);
std::string zlib_packen(std::string_view daten, int stufe = 6);

// --- packs ---
std::vector<Packdatei> packs_laden(const std::filesystem::path& objekte_ordner);
// Accepts a version 2 pack index whose tables fit the file.
bool pack_index_gueltig(std::string_view index);
std::optional<uint64_t> pack_index_suchen(const Packdatei& pack, const ObjektId& id);
struct PackObjekt {
    int typ = 0;
    std::string daten;
};
Erg<PackObjekt> pack_objekt_lesen(Objektspeicher& sp, const Packdatei& pack, uint64_t offset, int tiefe);
Erg<std::string> delta_anwenden(std::string_view basis, std::string_view delta);
// All ids of a pack index in stored order.
std::vector<ObjektId> pack_ids(const Packdatei& pack);

// --- trees ---
constexpr uint32_t MODUS_BAUM = 040000;
constexpr uint32_t MODUS_DATEI = 0100644;
constexpr uint32_t MODUS_AUSF = 0100755;
constexpr uint32_t MODUS_LINK = 0120000;
constexpr uint32_t MODUS_GITLINK = 0160000;

struct BaumEintrag {
    std::string name;
    uint32_t modus = 0;
    ObjektId id;
};
struct ModusId {
    uint32_t modus = 0;
    ObjektId id;
    bool operator==(const ModusId&) const = default;
};
// Flat map path -> (mode, id), ordered by path bytes.
using DateiKarte = std::map<std::string, ModusId>;

struct PfadEintrag {
    std::string pfad;
    uint32_t modus = 0;
    ObjektId id;
};

std::vector<BaumEintrag> baum_lesen(std::string_view daten);
std::string baum_serialisieren(std::vector<BaumEintrag> eintraege);
Erg<ObjektId> baum_schreiben(Objektspeicher& sp, const std::vector<PfadEintrag>& liste);
Erg<DateiKarte> baum_abflachen(Objektspeicher& sp, const ObjektId& baum);
std::string modus_oktal(uint32_t modus);

// --- commits ---
struct CommitDaten {
    ObjektId baum;
    std::vector<ObjektId> eltern;
    std::string autor;
    std::string committer;
    std::string nachricht;
};
struct Personenzeile {
    std::string name;
    std::string mail;
    int64_t zeit = 0;
    std::string zone;
};

CommitDaten commit_zerlegen(std::string_view daten);
std::string commit_serialisieren(const CommitDaten& c);
Erg<CommitDaten> commit_lesen(Objektspeicher& sp, const ObjektId& id);
std::string commit_betreff(const CommitDaten& c);
Personenzeile person_zerlegen(std::string_view text);
std::string datum_formatieren(int64_t sekunden, std::string_view zone);
// The same instant as strict ISO 8601 in the given zone: 2005-04-07T22:13:13+02:00.
std::string datum_iso_streng(int64_t sekunden, std::string_view zone);
// Follows annotated tags to a commit (at most 20 reads).
std::optional<ObjektId> zu_commit_schaelen(Objektspeicher& sp, const ObjektId& id);
Erg<DateiKarte> commit_dateien(Objektspeicher& sp, const ObjektId& id);

} // namespace eigen_git::objekte
