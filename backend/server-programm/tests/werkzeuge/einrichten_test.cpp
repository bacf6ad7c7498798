// Installation answers as tool texts, and the git identity set with the real git in a fresh home.
#include <gtest/gtest.h>

#include "git_identitaet.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;

TEST(Einrichten, AntwortAlsText) {
    struct Fall {
        json antwort;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {{{"name", "git"},
          {"neu", true},
          {"programm", "/w/git/cmd/git"},
          {"git_identitaet", {"user.name=Anna", "user.email=anna@zelta-os.local"}}},
         "git eingerichtet (Prüfsumme geprüft): /w/git/cmd/git. Ab jetzt in jedem Befehl dieses PCs im PATH. "
         "Git-Identität gesetzt: user.name=Anna, user.email=anna@zelta-os.local."},
        {{{"name", "git"}, {"neu", false}, {"programm", "/w/git/cmd/git"}, {"git_identitaet", json::array()}},
         "git ist schon eingerichtet: /w/git/cmd/git (im PATH)."},
        // Non-texts are left out of the note; a note with nothing left stays.
        {{{"name", "node"}, {"neu", "ja"}, {"programm", 5}, {"git_identitaet", {1, false}}},
         "node ist schon eingerichtet:  (im PATH). Git-Identität gesetzt: ."},
        {json::array({"git"}), "? ist schon eingerichtet:  (im PATH)."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(werkzeuge::einrichten_melden(f.antwort), f.text) << f.antwort.dump();
}

TEST(Einrichten, GitIdentitaetNurWoSieFehlt) {
    test::TempOrdner home;
    test::UmgebungSetzen h("HOME", home.pfad().c_str());
    test::UmgebungSetzen x("XDG_CONFIG_HOME", nullptr);
    const std::filesystem::path git = "/usr/bin/git";

    // Only ASCII letters, digits, ".", "-" and "_" of the account make the mail's local part.
    auto gesetzt = geraet::git_identitaet_setzen(git, "  Anna Beispiel  ", "anna.b@firma.de");
    EXPECT_EQ(gesetzt, (std::vector<std::string>{"user.name=Anna Beispiel",
                                                 "user.email=anna.bfirma.de@zelta-os.local"}));
    EXPECT_NE(test::datei_lesen(home.pfad() / ".gitconfig").find("Anna Beispiel"), std::string::npos);
    // Asked again, both are there and nothing is set.
    EXPECT_TRUE(geraet::git_identitaet_setzen(git, "Bert", "bert").empty());

    test::TempOrdner zweit;
    test::UmgebungSetzen h2("HOME", zweit.pfad().c_str());
    gesetzt = geraet::git_identitaet_setzen(git, " \t", "Ünïcödé!");
    EXPECT_EQ(gesetzt, (std::vector<std::string>{"user.name=ncd", "user.email=ncd@zelta-os.local"}));

    test::TempOrdner dritt;
    test::UmgebungSetzen h3("HOME", dritt.pfad().c_str());
    // The name is cut after 80 characters (a two-byte one among them), the local part after 64.
    std::string lang_name(79, 'a');
    lang_name.append("äbcd");
    gesetzt = geraet::git_identitaet_setzen(git, lang_name, std::string(70, 'k'));
    std::string name_teil(79, 'a');
    name_teil.append("ä");
    std::string mail_teil(64, 'k');
    mail_teil.append("@zelta-os.local");
    ASSERT_EQ(gesetzt.size(), 2u);
    EXPECT_EQ(gesetzt[0], "user.name=" + name_teil);
    EXPECT_EQ(gesetzt[1], "user.email=" + mail_teil);
    // A git that cannot start sets nothing and reports nothing.
    EXPECT_TRUE(geraet::git_identitaet_setzen(dritt.pfad() / "kein-git", "A", "a").empty());
}
