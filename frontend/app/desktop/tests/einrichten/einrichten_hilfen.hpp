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

inline basis::ProzessErgebnis ausfuehren(std::string programm, std::vector<std::string> argumente,
                                         std::string eingabe = {}) {
    basis::ProzessAuftrag a;
    a.programm = std::move(programm);
    a.argumente = std::move(argumente);
    a.umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "TMPDIR"});
    a.eingabe = eingabe.empty() ? basis::Eingabe::leer : basis::Eingabe::text;
    a.eingabe_text = eingabe;
    a.zeitlimit = std::chrono::seconds(60);
    return basis::prozess_ausfuehren(a);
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
    EXPECT_EQ(r.exit_code, 0) << r.fehlerausgabe;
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
    EXPECT_EQ(r.exit_code, 0) << r.fehlerausgabe;
    r = ausfuehren("openssl", {"pkey", "-in", s.privat.string(), "-pubout", "-outform", "DER"});
    EXPECT_EQ(r.exit_code, 0) << r.fehlerausgabe;
    s.oeffentlich_hex = basis::hex(std::string_view(r.ausgabe).substr(r.ausgabe.size() - 32));
    return s;
}

// The signature over the text, as 128 hex digits.
inline std::string signieren(const Schluessel& s, const std::string& text) {
    TempOrdner t;
    schreiben(t.pfad() / "nachricht", text);
    auto r = ausfuehren("openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", s.privat.string(), "-in",
                                    (t.pfad() / "nachricht").string()});
    EXPECT_EQ(r.exit_code, 0) << r.fehlerausgabe;
    return basis::hex(r.ausgabe);
}

} // namespace testhilfe
