#pragma once
// The index file (staging area) and the view of work files that status and add need.
#include "eigen_git/repo.hpp"

namespace eigen_git::index {

struct IndexEintrag {
    std::string pfad;
    uint32_t ctime_s = 0, ctime_ns = 0, mtime_s = 0, mtime_ns = 0;
    uint32_t dev = 0, ino = 0, modus = 0, uid = 0, gid = 0, groesse = 0;
    ObjektId id;
    uint16_t stufe = 0;
};

// A work file as read for staging.
struct Arbeitsdatei {
    std::string inhalt;
    uint32_t modus = 0;
    int64_t mtime_s = 0;
    uint32_t mtime_ns = 0;
    uint64_t groesse = 0;
};

Erg<std::vector<IndexEintrag>> index_lesen(const repo::Repo& r);
// Parses index bytes (the reader of index_lesen without the file access).
Erg<std::vector<IndexEintrag>> index_zerlegen(std::string_view daten);
std::string index_serialisieren(std::vector<IndexEintrag>& liste);
Fehlertext index_schreiben(const repo::Repo& r, std::vector<IndexEintrag>& liste);

std::optional<Arbeitsdatei> arbeitsdatei_lesen(const repo::Repo& r, std::string_view pfad,
                                               std::optional<uint32_t> voriger_modus);
std::optional<objekte::ModusId> arbeitsdatei_stand(const repo::Repo& r, const IndexEintrag& e);
// The same, with the work folder already open as `arbeitsbaum_fd`: the entry's path is looked up from
// there, which saves the walk through the folders above it on every file.
std::optional<objekte::ModusId> arbeitsdatei_stand(const repo::Repo& r, const IndexEintrag& e,
                                                   int arbeitsbaum_fd);

// An entry for a file with the given metadata (or all zero).
IndexEintrag index_eintrag(std::string pfad, const ObjektId& id, uint32_t modus, const Arbeitsdatei* meta);
IndexEintrag index_eintrag_meta(std::string pfad, const ObjektId& id, uint32_t modus, int64_t mtime_s,
                                uint32_t mtime_ns, uint64_t groesse);

objekte::DateiKarte index_baum(const std::vector<IndexEintrag>& liste);
std::map<std::string, const IndexEintrag*> index_nach_pfad(const std::vector<IndexEintrag>& liste);

} // namespace eigen_git::index
