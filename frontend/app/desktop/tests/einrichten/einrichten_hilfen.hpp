#pragma once
// Helpers of the installation and update tests: files, zip archives made by Python's zipfile, and
// Ed25519 keys and signatures made by the openssl command line.
#include "basis/basis.hpp"
#include "hilfen.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace testhilfe {

namespace fs = std::filesystem;

inline void schreiben(const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << inhalt;
}

using desktop_test::lesen;
using TempOrdner = test::TempOrdner;

// Runs a tool of the system (python3, openssl, desktop-file-validate) with only PATH and HOME set.
inline test::Ergebnis ausfuehren(const std::string& programm, const std::vector<std::string>& argumente) {
    return desktop_test::ausfuehren(programm, argumente, {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"});
}

// The program file zelta-os without its debug sections (a fraction of the size), made once per test
// program: the copy the tests install, uninstall and update.
inline const fs::path& echtes_programm() {
    static TempOrdner ordner;
    static const fs::path pfad = [] {
        fs::path p = ordner.pfad() / "zelta-os";
        auto r = ausfuehren("strip", {"-o", p.string(), ZELTA_OS_PROGRAMM});
        EXPECT_EQ(r.code, 0) << r.fehler;
        return p;
    }();
    return pfad;
}

// A zip archive of (name, content) entries; a name ending in "/" is a folder entry.
inline std::string zip_bauen(const std::vector<std::pair<std::string, std::string>>& eintraege) {
    TempOrdner t;
    std::string skript = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    int i = 0;
    for (const auto& [name, inhalt] : eintraege) {
        schreiben(t.pfad() / std::to_string(i), inhalt);
        skript += "z.writestr(zipfile.ZipInfo(" + std::string("'") + name + "'), open(sys.argv[2] + '/" +
                  std::to_string(i) + "', 'rb').read(), zipfile.ZIP_DEFLATED)\n";
        ++i;
    }
    skript += "z.close()\n";
    schreiben(t.pfad() / "bau.py", skript);
    auto r = ausfuehren("/usr/bin/python3",
                        {(t.pfad() / "bau.py").string(), (t.pfad() / "a.zip").string(), t.pfad().string()});
    EXPECT_EQ(r.code, 0) << r.fehler;
    return lesen(t.pfad() / "a.zip");
}

// An Ed25519 key pair made by openssl: the private key file and the public key as 64 hex digits.
struct Schluessel {
    fs::path privat;
    std::string oeffentlich_hex;
};

inline Schluessel schluessel_erzeugen(const fs::path& ordner) {
    Schluessel s{ordner / "schluessel.pem", {}};
    auto r = ausfuehren("openssl", {"genpkey", "-algorithm", "ed25519", "-out", s.privat.string()});
    EXPECT_EQ(r.code, 0) << r.fehler;
    r = ausfuehren("openssl", {"pkey", "-in", s.privat.string(), "-pubout", "-outform", "DER"});
    EXPECT_EQ(r.code, 0) << r.fehler;
    s.oeffentlich_hex = basis::hex(std::string_view(r.aus).substr(r.aus.size() - 32));
    return s;
}

// The signature over the text, as 128 hex digits.
inline std::string signieren(const Schluessel& s, const std::string& text) {
    TempOrdner t;
    schreiben(t.pfad() / "nachricht", text);
    auto r = ausfuehren("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", s.privat.string(), "-in",
                                    (t.pfad() / "nachricht").string()});
    EXPECT_EQ(r.code, 0) << r.fehler;
    return basis::hex(r.aus);
}

} // namespace testhilfe
