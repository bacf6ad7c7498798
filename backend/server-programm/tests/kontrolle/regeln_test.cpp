// The shell rules the built-in shell holds each command against: which stored rules are handed in
// for a run, and how one pattern meets a command's expanded words.
#include "kontrolle/kontrolle.hpp"
#include "test_daten.hpp"

#include <gtest/gtest.h>

namespace {

class ShellVerbote : public test::DatenbankTest {};

TEST_F(ShellVerbote, NurVerboteDerShellMitArgumentFuerDenLauf) {
    auto db = datenbank->sperren();
    test::konto_anlegen(db, {.id = "k"});
    test::konto_anlegen(db, {.id = "j"});
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell(rm *)");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "*(curl *)");
    kontrolle::regel_anlegen(db, "k", "chat", "c1", "verbieten", "shell(git push *)");
    kontrolle::regel_anlegen(db, "k", "chat", "c2", "verbieten", "shell(mv *)");
    kontrolle::regel_anlegen(db, "k", "projekt", "p1", "verbieten", "shell(chmod *)");
    // Not for the inside of the shell: other kinds, other tools, the whole tool, a broken pattern,
    // another account.
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "fragen", "shell(ls *)");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "erlauben", "shell(cat *)");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "schreiben(**)");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell(rm *");
    kontrolle::regel_anlegen(db, "j", "konto", std::nullopt, "verbieten", "shell(cp *)");
    EXPECT_EQ(kontrolle::shell_verbote(db, "k", std::string("p1"), std::string("c1")),
              (std::vector<std::string>{"shell(rm *)", "*(curl *)", "shell(git push *)", "shell(chmod *)"}));
    EXPECT_EQ(kontrolle::shell_verbote(db, "k", std::nullopt, std::nullopt),
              (std::vector<std::string>{"shell(rm *)", "*(curl *)"}));
}

TEST(ShellVerbotFinden, AufDieAusgefuehrtenWoerter) {
    const std::vector<std::string> muster = {"shell(rm *)", "*(curl *)", "shell(git push*)"};
    struct Fall {
        std::vector<std::string> woerter;
        std::optional<std::string> regel;
    };
    const Fall faelle[] = {
        {{"rm", "-rf", "x"}, "shell(rm *)"},
        {{"/usr/bin/rm", "x"}, "shell(rm *)"},
        {{"./bin/curl", "http://a"}, "*(curl *)"},
        {{"git", "push", "--force"}, "shell(git push*)"},
        {{"rm"}, std::nullopt}, // the pattern asks for a blank after the word
        {{"rmdir", "x"}, std::nullopt},
        {{"echo", "rm", "x"}, std::nullopt},
        {{"ls", "/usr/bin/rm x"}, std::nullopt},
        {{"bin/"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(kontrolle::shell_verbot_finden(muster, f.woerter), f.regel)
            << (f.woerter.empty() ? std::string() : f.woerter[0]);
}

} // namespace
