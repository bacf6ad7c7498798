// The VM script of runs in the VM: as a local process and over the tests' own sshd.
#include <fstream>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using werkzeuge::node::SshErgebnis;
using werkzeuge::node::VmEinstellungen;

namespace {

fs::path skript(const fs::path& ordner, const std::string& name, const std::string& text) {
    test::datei_schreiben(ordner / name, "#!/bin/sh\n" + text);
    fs::permissions(ordner / name, fs::perms::owner_all);
    return ordner / name;
}

const std::vector<std::string> ARGUMENTE = {"a b", "it's"};

TEST(VmLauf, LokalOhneShell) {
    test::TempOrdner t;
    // Without an address the script runs on this machine.
    VmEinstellungen vm;
    // The default script is not on this machine.
    auto fehlt = werkzeuge::node::vm_ausfuehren(std::nullopt, vm, ARGUMENTE, 5);
    ASSERT_EQ(fehlt.index(), 1u);
    EXPECT_TRUE(std::get<1>(fehlt).starts_with("VM-Skript nicht startbar (/usr/local/bin/kvt-vm): "))
        << std::get<1>(fehlt);

    vm.skript = skript(t.pfad(), "kvt-vm", "for a; do printf '%s\\n' \"$a\"; done; cat; exit 255\n").string();
    auto r = werkzeuge::node::vm_ausfuehren(std::string("ein"), vm, ARGUMENTE, 5);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "a b\nit's\nein");
    EXPECT_EQ(std::get<0>(r).code, 255);

    vm.skript = skript(t.pfad(), "still", "sleep 30\n").string();
    const auto start = std::chrono::steady_clock::now();
    auto still = werkzeuge::node::vm_ausfuehren(std::nullopt, vm, {}, 2);
    ASSERT_EQ(still.index(), 1u);
    EXPECT_EQ(std::get<1>(still), "Zeitlimit 2 s überschritten, Befehl in der VM beendet.");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(VmLauf, UeberSshJedesArgumentFuerSich) {
    test::TempOrdner t;
    test::Sshd sshd{t.pfad()};
    ASSERT_NO_FATAL_FAILURE(sshd.starten());
    const auto zugang = sshd.zugang("/");
    VmEinstellungen vm{zugang.nutzer,
                       skript(t.pfad(), "kvt-vm", "for a; do printf '%s\\n' \"$a\"; done\n").string(),
                       zugang.adresse, zugang.schluessel_pfad};
    auto r = werkzeuge::node::vm_ausfuehren(std::nullopt, vm, ARGUMENTE, 20);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "a b\nit's\n");
    EXPECT_EQ(std::get<0>(r).code, 0);

    // The default path goes to the VM as one quoted word before the quoted arguments.
    vm.skript = "/usr/local/bin/kvt-vm";
    auto fehlt = werkzeuge::node::vm_ausfuehren(std::nullopt, vm, ARGUMENTE, 20);
    ASSERT_EQ(fehlt.index(), 0u);
    EXPECT_EQ(std::get<0>(fehlt).code, 127);
    EXPECT_NE(test::datei_lesen(sshd.fernzeilen())
                  .find(werkzeuge::shell_zitieren("'/usr/local/bin/kvt-vm' 'a b' 'it'\\''s'")),
              std::string::npos)
        << test::datei_lesen(sshd.fernzeilen());

    // Not reachable: the runner's text inside the VM's own.
    vm.nutzer = "-x";
    auto weg = werkzeuge::node::vm_ausfuehren(std::nullopt, vm, {}, 5);
    ASSERT_EQ(weg.index(), 1u);
    EXPECT_EQ(std::get<1>(weg), "VM nicht erreichbar: ungültige Node-Adresse");
}

} // namespace
