// Storage layer: hashes, loose objects, packs and deltas, trees and commits, the index file.
#include "hilfen.hpp"

namespace eigen_git::test {
namespace {

namespace fs = std::filesystem;
using namespace objekte;

ObjektId id_von(std::string_view hex) {
    return *id_aus_hex(hex);
}

// --- hashes ---
TEST(GitHashes, BekannteWerteAuchStueckweise) {
    struct Fall {
        std::string eingabe;
        const char* sha1;
    };
    const Fall faelle[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    };
    for (const auto& f : faelle) {
        auto ganz = sha1(f.eingabe);
        std::string hex;
        hex_anhaengen(ganz.data(), 20, hex);
        EXPECT_EQ(hex, f.sha1) << f.eingabe.size();
        Sha1 s; // fed byte by byte gives the same digest
        for (char c : f.eingabe)
            s.feed(&c, 1);
        EXPECT_EQ(s.abschliessen(), ganz);
    }
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GitHashes, ManifestPruefsummeSortiertNachKennung) {
    std::vector<ManifestPosten> a = {{"b", 3, "x"}, {"a", 1, "y"}};
    std::vector<ManifestPosten> b = {{"a", 1, "y"}, {"b", 3, "x"}};
    EXPECT_EQ(manifest_pruefsumme(a), sha256_hex("a\t1\ty\nb\t3\tx\n"));
    EXPECT_EQ(manifest_pruefsumme(a), manifest_pruefsumme(b));
    EXPECT_EQ(manifest_pruefsumme({{"n", 0, "z"}}), sha256_hex("n\t0\tz\n"));
    EXPECT_EQ(manifest_pruefsumme({}), sha256_hex(""));
}

// --- loose objects ---
class GitSpeicher : public GitTest {
  protected:
    fs::path objekte_ordner() { return repo_ordner / ".git" / "objects"; }
    void SetUp() override {
        GitTest::SetUp();
        fs::create_directories(objekte_ordner());
    }
};

TEST_F(GitSpeicher, LoseObjekteLesenAuchBeschaedigte) {
    Objektspeicher sp(objekte_ordner());
    const ObjektId id = id_von("1111111111111111111111111111111111111111");
    struct Fall {
        std::string roh;
        bool zlib;
        std::string art, daten, fehler;
    };
    const Fall faelle[] = {
        {std::string("blob 999\0abc", 12), true, "blob", "abc", ""},
        {std::string("blob\0abc", 8), true, "blob", "abc", ""},
        {"blob 3 ohne nul", true, "", "", "Objekt ohne Kopf"},
        {"kein zlib", false, "", "", "zlib: "},
    };
    for (const auto& f : faelle) {
        std::string hex = id_hex(id);
        fs::create_directories(objekte_ordner() / hex.substr(0, 2));
        datei_setzen(objekte_ordner() / hex.substr(0, 2) / hex.substr(2),
                     f.zlib ? zlib_packen(f.roh) : f.roh);
        auto o = objekt_lesen(sp, id);
        if (f.fehler.empty()) {
            ASSERT_TRUE(o.ok()) << o.fehler;
            EXPECT_EQ(o->art, f.art);
            EXPECT_EQ(o->daten, f.daten);
        } else {
            ASSERT_FALSE(o.ok());
            EXPECT_EQ(o.fehler.substr(0, f.fehler.size()), f.fehler);
        }
    }
    auto fehlt = objekt_lesen(sp, id_von("2222222222222222222222222222222222222222"));
    EXPECT_EQ(fehlt.fehler, "fatal: Objekt 2222222222222222222222222222222222222222 fehlt");
    // A truncated zlib stream is an error, not a short object.
    std::string voll = zlib_packen(std::string("blob 5\0hallo", 12));
    datei_setzen(lose_objekt_pfad(sp, id), voll.substr(0, voll.size() / 2));
    EXPECT_EQ(objekt_lesen(sp, id).fehler.substr(0, 6), "zlib: ");
}

TEST_F(GitSpeicher, SchreibenIstIdempotentUndGitKompatibel) {
    Objektspeicher sp(objekte_ordner());
    auto leer = objekt_schreiben(sp, "blob", "");
    ASSERT_TRUE(leer.ok());
    EXPECT_EQ(id_hex(*leer), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
    auto pfad = lose_objekt_pfad(sp, *leer);
    auto vorher = fs::last_write_time(pfad);
    datei_setzen(pfad, zlib_packen(std::string("blob 0\0", 7))); // same content, new time
    auto markiert = fs::last_write_time(pfad);
    auto nochmal = objekt_schreiben(sp, "blob", "");
    EXPECT_EQ(*nochmal, *leer);
    EXPECT_EQ(fs::last_write_time(pfad), markiert);
    (void)vorher;
    for (const auto& e : fs::directory_iterator(pfad.parent_path()))
        EXPECT_EQ(e.path().filename().string().rfind("tmp_", 0), std::string::npos);
    auto baum = baum_schreiben(sp, {});
    EXPECT_EQ(id_hex(*baum), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
    // The real git reads what we wrote.
    echt_ok({"init", "-q"});
    auto b = objekt_schreiben(sp, "blob", "hallo welt\n");
    EXPECT_EQ(echt_ok({"cat-file", "-p", id_hex(*b)}), "hallo welt\n");
    EXPECT_EQ(echt_ok({"hash-object", "--stdin"}).size(), 41u);
}

TEST_F(GitSpeicher, KurzeIdsAufloesen) {
    Objektspeicher sp(objekte_ordner());
    auto a = *objekt_schreiben(sp, "blob", "a");
    std::string hex = id_hex(a);
    // A second object with the same first 5 digits makes the 5-digit prefix ambiguous.
    ObjektId zwilling = a;
    zwilling.b[3] ^= 1; // shares the first 7 digits
    lose_roh_schreiben(objekte_ordner(), zwilling, std::string("blob 1\0b", 8));
    // Leftover temporary files never count.
    datei_setzen(objekte_ordner() / hex.substr(0, 2) / ("tmp_4711_" + hex.substr(0, 8)), "x");
    struct Fall {
        std::string text;
        std::optional<ObjektId> erwartet;
    };
    std::string gross = hex.substr(0, 38);
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Fall faelle[] = {
        {hex, a},
        {gross, a},
        {hex.substr(0, 38), a},
        {hex.substr(0, 5), std::nullopt},
        {hex.substr(0, 7), std::nullopt},
        {hex.substr(0, 8), a},
        {hex.substr(0, 3), std::nullopt},
        {hex.substr(0, 6) + "g", std::nullopt},
        {"1234567890123456789012345678901234567890", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(kurz_id_aufloesen(sp, f.text), f.erwartet) << f.text;
}

// --- packs ---
std::string be32s(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// Builds packs entry by entry and the matching version 2 index.
struct PackBau {
    std::string pack = "PACK" + be32s(2) + be32s(0);
    std::vector<std::pair<ObjektId, uint64_t>> namen;

    static std::string kopf(int typ, uint64_t groesse) {
        std::string s;
        unsigned char c = static_cast<unsigned char>((typ << 4) | (groesse & 15));
        groesse >>= 4;
        while (groesse) {
            s.push_back(static_cast<char>(c | 0x80));
            c = groesse & 0x7f;
            groesse >>= 7;
        }
        s.push_back(static_cast<char>(c));
        return s;
    }
    uint64_t voll(int typ, std::string_view daten, const ObjektId* name = nullptr) {
        uint64_t off = pack.size();
        pack += kopf(typ, daten.size()) + zlib_packen(daten);
        if (name)
            namen.push_back({*name, off});
        return off;
    }
    uint64_t ofs_delta(uint64_t basis, std::string_view delta, const ObjektId* name = nullptr) {
        uint64_t off = pack.size();
        uint64_t ofs = off - basis;
        std::string d(1, static_cast<char>(ofs & 127));
        while (ofs >>= 7)
            d.insert(d.begin(), static_cast<char>(128 | (--ofs & 127)));
        pack += kopf(6, delta.size()) + d + zlib_packen(delta);
        if (name)
            namen.push_back({*name, off});
        return off;
    }
    uint64_t ref_delta(const ObjektId& basis, std::string_view delta, const ObjektId* name = nullptr) {
        uint64_t off = pack.size();
        pack += kopf(7, delta.size()) + std::string(reinterpret_cast<const char*>(basis.b.data()), 20) +
                zlib_packen(delta);
        if (name)
            namen.push_back({*name, off});
        return off;
    }
    std::string index() const {
        auto sortiert = namen;
        std::sort(sortiert.begin(), sortiert.end());
        std::string s = "\xff\x74\x4f\x63" + be32s(2);
        for (int b = 0; b < 256; ++b) {
            uint32_t n = 0;
            for (const auto& [id, _] : sortiert)
                n += id.b[0] <= b;
            s += be32s(n);
        }
        for (const auto& [id, _] : sortiert)
            s.append(reinterpret_cast<const char*>(id.b.data()), 20);
        for (size_t i = 0; i < sortiert.size(); ++i)
            s += be32s(0);
        for (const auto& [_, off] : sortiert)
            s += be32s(static_cast<uint32_t>(off));
        return s + std::string(40, '\0');
    }
    Packdatei datei() const {
        Packdatei d;
        d.index = index();
        d.pack = pack;
        d.anzahl = static_cast<uint32_t>(namen.size());
        return d;
    }
};

std::string delta(uint64_t quelle, uint64_t ziel, std::string_view befehle) {
    auto zahl = [](uint64_t v) {
        std::string s;
        do {
            unsigned char c = v & 0x7f;
            v >>= 7;
            s.push_back(static_cast<char>(c | (v ? 0x80 : 0)));
        } while (v);
        return s;
    };
    return zahl(quelle) + zahl(ziel) + std::string(befehle);
}

TEST(GitDelta, BefehleUndFehler) {
    const std::string basis = "0123456789";
    const std::string gross(70000, 'g');
    struct Fall {
        std::string basis, delta, ergebnis, fehler;
    };
    const Fall faelle[] = {
        {basis, delta(10, 7, std::string("\x91\x02\x03", 3) + "\x04wxyz"), "234wxyz", ""},
        {basis, delta(9, 1, "\x01x"), "", "delta: falsche Basis-Laenge"},
        {basis, delta(10, 1, std::string("\x00", 1)), "", "delta: Befehl 0"},
        {basis, delta(10, 5, "\x05xy"), "", "delta: kurz"},
        {basis, delta(10, 5, "\x91\x08\x05"), "", "delta: Kopie ausserhalb"},
        {basis, delta(10, 9, "\x90\x05"), "", "delta: falsche Ziel-Laenge"},
        {basis, delta(10, 9, "\x90\x05\x90\x05"), "", "delta: falsche Ziel-Laenge"},
        // Copy with all size bytes absent copies 65536 bytes.
        {gross, delta(70000, 65536, "\x80"), std::string(65536, 'g'), ""},
    };
    for (const auto& f : faelle) {
        auto r = delta_anwenden(f.basis, f.delta);
        if (f.fehler.empty()) {
            ASSERT_TRUE(r.ok()) << r.fehler;
            EXPECT_EQ(*r, f.ergebnis);
        } else {
            EXPECT_EQ(r.fehler, f.fehler);
        }
    }
}

TEST_F(GitSpeicher, PackEintraegeMitDeltasUndFehlern) {
    Objektspeicher sp(objekte_ordner());
    const std::string basis = "Basistext fuer Deltas\n";
    ObjektId b_id = objekt_id_berechnen("blob", basis);
    PackBau pb;
    uint64_t b_off = pb.voll(3, basis, &b_id);
    // An offset delta whose result is "Basistext".
    std::string d1 = delta(basis.size(), 9, "\x90\x09");
    ObjektId d1_id = objekt_id_berechnen("blob", "Basistext");
    uint64_t d1_off = pb.ofs_delta(b_off, d1, &d1_id);
    uint64_t selbst = pb.pack.size();
    pb.pack += PackBau::kopf(6, 1) + std::string(1, '\0') + zlib_packen("x"); // distance 0: itself
    uint64_t typ5 = pb.pack.size();
    pb.pack += PackBau::kopf(5, 1) + zlib_packen("x");
    uint64_t zu_weit = pb.pack.size();
    pb.pack += PackBau::kopf(6, 1) + std::string("\x7f\x7f", 2) + zlib_packen("x");
    auto pd = pb.datei();
    auto r1 = pack_objekt_lesen(sp, pd, d1_off, 0);
    ASSERT_TRUE(r1.ok()) << r1.fehler;
    EXPECT_EQ(r1->typ, 3);
    EXPECT_EQ(r1->daten, "Basistext");
    struct Fall {
        uint64_t offset;
        std::string fehler;
    };
    const Fall faelle[] = {
        {selbst, "pack: kaputt"},
        {typ5, "pack: unbekannter Typ"},
        {zu_weit, "pack: ofs"},
        {pb.pack.size() + 5, "pack: kaputt"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(pack_objekt_lesen(sp, pd, f.offset, 0).fehler, f.fehler) << f.offset;
    EXPECT_EQ(pack_index_suchen(pd, d1_id), d1_off);
    EXPECT_EQ(pack_index_suchen(pd, id_von("ffffffffffffffffffffffffffffffffffffffff")), std::nullopt);
}

TEST_F(GitSpeicher, OffsetDeltaKetteBis10000Ebenen) {
    Objektspeicher sp(objekte_ordner());
    const std::string basis = "kette";
    PackBau pb;
    uint64_t off = pb.voll(3, basis);
    const std::string kopie = delta(5, 5, "\x90\x05");
    std::vector<uint64_t> offsets{off};
    for (int i = 0; i < 10001; ++i) {
        off = pb.ofs_delta(off, kopie);
        offsets.push_back(off);
    }
    auto pd = pb.datei();
    auto tief = pack_objekt_lesen(sp, pd, offsets[10000], 0);
    ASSERT_TRUE(tief.ok()) << tief.fehler;
    EXPECT_EQ(tief->daten, "kette");
    EXPECT_EQ(pack_objekt_lesen(sp, pd, offsets[10001], 0).fehler, "pack: kaputt");
}

TEST_F(GitSpeicher, PacksImObjektordner) {
    Objektspeicher sp(objekte_ordner());
    fs::create_directories(objekte_ordner() / "pack");
    // The base of a reference delta exists only as a loose object.
    ObjektId lose_id = *objekt_schreiben(sp, "blob", "lose Basis\n");
    PackBau erster;
    ObjektId ref_id = objekt_id_berechnen("blob", "lose");
    erster.ref_delta(lose_id, delta(11, 4, "\x90\x04"), &ref_id);
    ObjektId doppelt = objekt_id_berechnen("blob", "doppelt");
    erster.voll(3, "doppelt", &doppelt);
    PackBau zweiter;
    zweiter.voll(3, "anders", &doppelt); // the same name with other content: the first pack answers
    ObjektId nur_v1 = objekt_id_berechnen("blob", "v1");
    PackBau dritter;
    dritter.voll(3, "v1", &nur_v1);
    datei_setzen(objekte_ordner() / "pack" / "pack-a.idx", erster.index());
    datei_setzen(objekte_ordner() / "pack" / "pack-a.pack", erster.pack);
    datei_setzen(objekte_ordner() / "pack" / "pack-b.idx", zweiter.index());
    datei_setzen(objekte_ordner() / "pack" / "pack-b.pack", zweiter.pack);
    std::string v1 = dritter.index();
    v1[7] = 1; // version 1 indexes are skipped
    datei_setzen(objekte_ordner() / "pack" / "pack-c.idx", v1);
    datei_setzen(objekte_ordner() / "pack" / "pack-c.pack", dritter.pack);
    datei_setzen(objekte_ordner() / "pack" / "pack-d.idx", std::string(1031, 'x'));
    // The first store already loaded its (empty) pack list and keeps it; a new store sees the packs.
    EXPECT_FALSE(objekt_vorhanden(sp, ref_id));
    Objektspeicher frisch(objekte_ordner());
    auto& sp2 = frisch;
    auto o = objekt_lesen(sp2, ref_id);
    ASSERT_TRUE(o.ok()) << o.fehler;
    EXPECT_EQ(o->daten, "lose");
    EXPECT_EQ(o->art, "blob");
    auto d = objekt_lesen(sp2, doppelt);
    ASSERT_TRUE(d.ok());
    // The listing order of the folder decides; both packs are valid, so one of the two answers whole.
    EXPECT_TRUE(d->daten == "doppelt" || d->daten == "anders");
    EXPECT_EQ(objekt_lesen(sp2, nur_v1).fehler, "fatal: Objekt " + id_hex(nur_v1) + " fehlt");
    EXPECT_TRUE(objekt_vorhanden(sp2, ref_id));
    EXPECT_EQ(kurz_id_aufloesen(sp2, id_hex(ref_id).substr(0, 8)), ref_id);
}

// A pack written by the real git, with deltas, read object by object: every object must hash to its name.
TEST_F(GitSpeicher, PackDerEchtenGitLesen) {
    echt_ok({"init", "-q"});
    std::string text;
    for (int i = 0; i < 200; ++i)
        text += "Zeile " + std::to_string(i) + " mit etwas Text, damit Deltas entstehen\n";
    for (int c = 0; c < 6; ++c) {
        text.insert(text.size() / 2, "Aenderung " + std::to_string(c) + "\n");
        schreiben("datei.txt", text);
        schreiben("ordner/b" + std::to_string(c % 2) + ".txt", text.substr(c * 10));
        echt_ok({"add", "-A"});
        echt_ok({"commit", "-q", "-m", "c" + std::to_string(c)});
    }
    echt_ok({"tag", "-a", "v1", "-m", "tag"});
    echt_ok({"gc", "-q", "--aggressive"});
    auto r = oeffnen();
    size_t objekte_gesamt = 0, deltas = 0;
    for (const auto& pack : r.sp().packs()) {
        for (const auto& id : pack_ids(pack)) {
            auto o = objekt_lesen(r.sp(), id);
            ASSERT_TRUE(o.ok()) << o.fehler;
            EXPECT_EQ(objekt_id_berechnen(o->art, o->daten), id) << id_hex(id);
            ++objekte_gesamt;
        }
    }
    fs::path idx;
    for (const auto& e : fs::directory_iterator(r.git_ordner / "objects" / "pack"))
        if (e.path().extension() == ".idx")
            idx = e.path();
    std::string verify = echt_ok({"verify-pack", "-v", idx.string()});
    for (size_t p = verify.find("chain length"); p != std::string::npos;
         p = verify.find("chain length", p + 1))
        ++deltas;
    EXPECT_GT(deltas, 0u) << "the pack should hold deltas";
    std::string zaehlung = echt_ok({"count-objects", "-v"});
    auto p = zaehlung.find("in-pack: ");
    ASSERT_NE(p, std::string::npos);
    EXPECT_EQ(objekte_gesamt, std::stoul(zaehlung.substr(p + 9)));
    EXPECT_GE(objekte_gesamt, 20u);
}

TEST_F(GitSpeicher, AbgeschnittenesPackGibtFehlertexte) {
    echt_ok({"init", "-q"});
    for (int i = 0; i < 5; ++i) {
        schreiben("f" + std::to_string(i), std::string(3000, static_cast<char>('a' + i)) + std::to_string(i));
        echt_ok({"add", "-A"});
        echt_ok({"commit", "-q", "-m", std::to_string(i)});
    }
    echt_ok({"gc", "-q"});
    fs::path pack_ordner = repo_ordner / ".git" / "objects" / "pack";
    fs::path pack;
    for (const auto& e : fs::directory_iterator(pack_ordner))
        if (e.path().extension() == ".pack")
            pack = e.path();
    std::string inhalt = datei_inhalt(pack);
    datei_setzen(pack, inhalt.substr(0, inhalt.size() / 3));
    auto r = oeffnen();
    size_t fehler = 0;
    std::string kaputte_id;
    for (const auto& p : r.sp().packs())
        for (const auto& id : pack_ids(p)) {
            auto o = objekt_lesen(r.sp(), id);
            if (!o.ok()) {
                ++fehler;
                kaputte_id = id_hex(id);
                EXPECT_TRUE(o.fehler == "pack: kaputt" || o.fehler.rfind("zlib: ", 0) == 0 ||
                            o.fehler.rfind("delta: ", 0) == 0)
                    << o.fehler;
            }
        }
    EXPECT_GT(fehler, 0u);
    // The built-in show reports the damage as a fatal error with the reader's text.
    auto show = eigen("git show " + kaputte_id);
    EXPECT_EQ(show.code, 128);
    EXPECT_EQ(show.err, objekt_lesen(r.sp(), *id_aus_hex(kaputte_id)).fehler + "\n");
}

// --- trees and commits ---
TEST(GitBaum, ReihenfolgeUndLesen) {
    ObjektId x = id_von("0123456789012345678901234567890123456789");
    std::string daten =
        baum_serialisieren({{"a.txt", MODUS_DATEI, x}, {"a", MODUS_BAUM, x}, {"a-b", MODUS_DATEI, x}});
    auto e = baum_lesen(daten);
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].name, "a-b");
    EXPECT_EQ(e[1].name, "a.txt");
    EXPECT_EQ(e[2].name, "a");
    EXPECT_EQ(daten.substr(0, 11), std::string("100644 a-b\0", 11));
    // A mode written with a leading zero still reads as a folder; a broken tail ends the list.
    std::string fremd = "040000 d" + std::string(1, '\0') + std::string(20, 'x') + "100644 kaputt";
    auto f = baum_lesen(fremd);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].modus, MODUS_BAUM);
    EXPECT_EQ(baum_serialisieren(f).substr(0, 6), "40000 ");
    auto kaputt = baum_lesen("xyz n" + std::string(1, '\0') + std::string(20, 'i'));
    ASSERT_EQ(kaputt.size(), 1u);
    EXPECT_EQ(kaputt[0].modus, 0u) << "not octal gives mode 0";
}

TEST(GitCommit, ZerlegenUndPersonen) {
    auto c =
        commit_zerlegen("tree 1111111111111111111111111111111111111111\ntree "
                        "2222222222222222222222222222222222222222\r\nparent kaputt\nauthor A <a> 1 +0000\n");
    EXPECT_EQ(id_hex(c.baum), "2222222222222222222222222222222222222222");
    EXPECT_TRUE(c.eltern.empty());
    EXPECT_EQ(c.nachricht, "");
    EXPECT_EQ(c.autor, "A <a> 1 +0000");
    c.nachricht = "Erste Zeile\nzweite Zeile\n\nRest\n";
    EXPECT_EQ(commit_betreff(c), "Erste Zeile zweite Zeile");
    c.nachricht = "\nnach Leerzeile";
    EXPECT_EQ(commit_betreff(c), "");
    struct Fall {
        std::string text, name, mail;
        int64_t zeit;
        std::string zone;
    };
    const Fall faelle[] = {
        {"Test Nutzer <nutzer> 1700000000 +0100", "Test Nutzer", "nutzer", 1700000000, "+0100"},
        {"Nutzer", "Nutzer", "", 0, "+0000"},
        {"X <x> -5 -0530", "X", "x", -5, "-0530"},
        {"X <x> kaputt", "X", "x", 0, "+0000"},
    };
    for (const auto& f : faelle) {
        auto p = person_zerlegen(f.text);
        EXPECT_EQ(p.name, f.name);
        EXPECT_EQ(p.mail, f.mail);
        EXPECT_EQ(p.zeit, f.zeit);
        EXPECT_EQ(p.zone, f.zone);
    }
}

TEST(GitCommit, DatumText) {
    struct Fall {
        int64_t s;
        const char* zone;
        const char* text;
    };
    const Fall faelle[] = {
        {0, "+0000", "Thu Jan 1 00:00:00 1970 +0000"},
        {1700000000, "+0100", "Tue Nov 14 23:13:20 2023 +0100"},
        {1700000000, "-0530", "Tue Nov 14 16:43:20 2023 -0530"},
        {1700000000, "+01:00", "Tue Nov 14 22:13:20 2023 +01:00"},
        {-1, "+0000", "Wed Dec 31 23:59:59 1969 +0000"},
        {951782400, "+0000", "Tue Feb 29 00:00:00 2000 +0000"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(datum_formatieren(f.s, f.zone), f.text);
}

TEST_F(GitSpeicher, BaumSchreibenAbflachenUndTags) {
    Objektspeicher sp(objekte_ordner());
    ObjektId blob = *objekt_schreiben(sp, "blob", "inhalt\n");
    ObjektId modul = id_von("abcdefabcdefabcdefabcdefabcdefabcdefabcd");
    auto baum = baum_schreiben(
        sp, {{"x/y/z", MODUS_DATEI, blob}, {"x/w", MODUS_AUSF, blob}, {"sub", MODUS_GITLINK, modul}});
    ASSERT_TRUE(baum.ok());
    auto wurzel_eintraege = baum_lesen(objekt_lesen(sp, *baum)->daten);
    ASSERT_EQ(wurzel_eintraege.size(), 2u);
    auto karte = baum_abflachen(sp, *baum);
    ASSERT_TRUE(karte.ok());
    DateiKarte erwartet = {
        {"sub", {MODUS_GITLINK, modul}}, {"x/w", {MODUS_AUSF, blob}}, {"x/y/z", {MODUS_DATEI, blob}}};
    EXPECT_EQ(*karte, erwartet);
    EXPECT_EQ(baum_abflachen(sp, blob).fehler, id_hex(blob) + " ist kein Baum");
    // A commit behind 19 tags is reached; behind 20 it is not.
    CommitDaten c;
    c.baum = *baum;
    c.autor = c.committer = "A <a> 1 +0000";
    c.nachricht = "m\n";
    ObjektId commit = *objekt_schreiben(sp, "commit", commit_serialisieren(c));
    ObjektId ziel = commit;
    std::vector<ObjektId> tags;
    for (int i = 0; i < 20; ++i) {
        ziel = *objekt_schreiben(sp, "tag", "object " + id_hex(ziel) + "\ntype commit\ntag t\n\nx\n");
        tags.push_back(ziel);
    }
    EXPECT_EQ(zu_commit_schaelen(sp, tags[18]), commit);
    EXPECT_EQ(zu_commit_schaelen(sp, tags[19]), std::nullopt);
    ObjektId baum_tag = *objekt_schreiben(sp, "tag", "object " + id_hex(*baum) + "\n");
    EXPECT_EQ(zu_commit_schaelen(sp, baum_tag), std::nullopt);
    EXPECT_EQ(commit_dateien(sp, baum_tag).fehler, "fatal: kein Commit");
    EXPECT_EQ(commit_lesen(sp, blob).fehler, "fatal: " + id_hex(blob) + " ist kein Commit");
}

// --- index ---
TEST_F(GitSpeicher, IndexLesenSchreibenUndFehler) {
    echt_ok({"init", "-q"});
    schreiben("a.txt", "a\n");
    schreiben("dir/b.txt", "bb\n");
    echt_ok({"add", "-A"});
    auto r = oeffnen();
    auto ix = index::index_lesen(r);
    ASSERT_TRUE(ix.ok()) << ix.fehler;
    ASSERT_EQ(ix->size(), 2u);
    EXPECT_EQ((*ix)[1].pfad, "dir/b.txt");
    EXPECT_EQ((*ix)[1].groesse, 3u);
    std::string vorher = echt_ok({"ls-files", "--stage"});
    // Written back by us, the real git reads the same entries.
    auto liste = *ix;
    ASSERT_FALSE(index::index_schreiben(r, liste));
    EXPECT_EQ(echt_ok({"ls-files", "--stage"}), vorher);
    EXPECT_EQ(echt_ok({"status", "--porcelain"}), "A  a.txt\nA  dir/b.txt\n");

    fs::path datei = r.git_ordner / "index";
    std::string gut = datei_inhalt(datei);
    struct Fall {
        std::string daten, fehler;
    };
    std::string falsche_summe = gut;
    falsche_summe[20] ^= 1;
    std::string v4 = gut;
    v4[7] = 4;
    const Fall faelle[] = {
        {gut.substr(0, 31), "fatal: index file corrupt"},
        {"XIRC" + gut.substr(4), "fatal: index file corrupt"},
        {falsche_summe, "fatal: index file corrupt (Pruefsumme)"},
        {v4, "fatal: index Version 4 wird nicht unterstuetzt"},
    };
    for (const auto& f : faelle) {
        datei_setzen(datei, f.daten);
        EXPECT_EQ(index::index_lesen(r).fehler, f.fehler);
    }
    // The built-in commands print the reader's text.
    auto st = eigen("git status");
    EXPECT_EQ(st.code, 128);
    EXPECT_EQ(st.err, "fatal: index Version 4 wird nicht unterstuetzt\n");
    fs::remove(datei);
    EXPECT_TRUE(index::index_lesen(r)->empty());
}

// Builds index bytes around hand-made entries and seals them with the trailer.
std::string index_bytes(uint32_t version, const std::vector<std::string>& eintraege) {
    std::string s = "DIRC" + be32s(version) + be32s(static_cast<uint32_t>(eintraege.size()));
    for (const auto& e : eintraege)
        s += e;
    auto h = sha1(s);
    return s + std::string(reinterpret_cast<const char*>(h.data()), 20);
}

TEST_F(GitSpeicher, IndexFormatGrenzfaelle) {
    // Entry lengths: 62 + path + 1..8 NUL bytes, a multiple of 8.
    index::IndexEintrag e1;
    e1.pfad = "a";
    index::IndexEintrag e2;
    e2.pfad = "ab";
    std::vector<index::IndexEintrag> l1{e1}, l2{e2};
    EXPECT_EQ(index::index_serialisieren(l1).size(), 12u + 64 + 20);
    EXPECT_EQ(index::index_serialisieren(l2).size(), 12u + 72 + 20);
    // Duplicates: the first of equal (path, stage) survives; stages stay apart and ordered.
    index::IndexEintrag x1, x2, s3, s1;
    x1.pfad = x2.pfad = s3.pfad = s1.pfad = "k";
    x1.groesse = 1;
    x2.groesse = 2;
    s3.stufe = 3;
    s1.stufe = 1;
    std::vector<index::IndexEintrag> dup{s3, x1, x2, s1};
    auto gelesen = index::index_zerlegen(index::index_serialisieren(dup));
    ASSERT_TRUE(gelesen.ok());
    ASSERT_EQ(gelesen->size(), 3u);
    EXPECT_EQ((*gelesen)[0].groesse, 1u);
    EXPECT_EQ((*gelesen)[1].stufe, 1);
    EXPECT_EQ((*gelesen)[2].stufe, 3);
    // A 5000-byte path is found by its NUL byte and written with 4095 in the flags.
    index::IndexEintrag lang;
    lang.pfad = std::string(5000, 'p');
    std::vector<index::IndexEintrag> ll{lang};
    std::string bytes = index::index_serialisieren(ll);
    EXPECT_EQ(static_cast<unsigned char>(bytes[12 + 60]) & 0x0f, 0x0f);
    EXPECT_EQ(static_cast<unsigned char>(bytes[12 + 61]), 0xff);
    EXPECT_EQ(index::index_zerlegen(bytes)->at(0).pfad.size(), 5000u);
    // Version 3 with bit 14: a 64-byte fixed part; the same bit in version 2 is ignored.
    std::string fest(60, '\0');
    std::string v3 = fest + "\x40\x01" + "xx" + "q" + std::string(5, '\0');
    auto r3 = index::index_zerlegen(index_bytes(3, {v3}));
    ASSERT_TRUE(r3.ok()) << r3.fehler;
    EXPECT_EQ(r3->at(0).pfad, "q");
    auto r2 = index::index_zerlegen(index_bytes(2, {fest + "\x40\x01" + "q" + std::string(1, '\0')}));
    ASSERT_TRUE(r2.ok()) << r2.fehler;
    EXPECT_EQ(r2->at(0).pfad, "q");
    // A name that runs into the trailer, and a count larger than the file.
    EXPECT_EQ(index::index_zerlegen(index_bytes(2, {fest + "\x00\x05" + "ohne"})).fehler,
              "index: Name ohne Ende");
    std::string zuviel = index_bytes(2, {});
    zuviel[11] = 9;
    auto h = sha1(std::string_view(zuviel).substr(0, zuviel.size() - 20));
    zuviel.replace(zuviel.size() - 20, 20, reinterpret_cast<const char*>(h.data()), 20);
    EXPECT_FALSE(index::index_zerlegen(zuviel).ok());
}

} // namespace
} // namespace eigen_git::test
