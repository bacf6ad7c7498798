// The shell rules the built-in shell holds each command against: which stored rules are handed in
// for a run, and how one pattern meets a command's expanded words.
#include "kontrolle/kontrolle.hpp"
#include "test_daten.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

namespace {

using nlohmann::json;

// One call held against one pattern: how widely the pattern reaches (`erlauben` only the folded
// path of a path tool and the whole shell text), and whether it matches.
struct MusterFall {
    std::string muster, werkzeug;
    json args;
    bool passt;
    kontrolle::Abgleich abgleich = kontrolle::Abgleich::weit;
};

TEST(MusterPasst, Grenzfaelle) {
    using kontrolle::Abgleich;
    const json git_status = {{"befehl", "git status"}};
    const MusterFall faelle[] = {
        {"shell", "shell", git_status, true},
        {"shell()", "shell", git_status, true},
        {"*", "websuche", {{"frage", "x"}}, true},
        {"shell", "lesen", {{"pfad", "a"}}, false},
        // Names are lowercased and take their aliases at every parse.
        {"Bash(git *)", "shell", git_status, true},
        {"BEFEHL(git *)", "shell", git_status, true},
        {"PowerShell(git *)", "shell", git_status, true},
        {"Read(.env)", "lesen", {{"pfad", ".env"}}, true},
        {"shell(git *)", "shell", {{"befehl", "GIT PUSH"}}, true},
        {"shell(git *)", "shell", {{"befehl", " git status"}}, true},
        {"shell(git *)", "shell", {{"befehl", "git log\n--oneline"}}, true},
        {"shell(git *)", "shell", {{"befehl", "gitk"}}, false},
        {"shell(git *)", "shell", {{"befehl", "git"}}, false},
        {"shell(rm -rf *)", "shell", {{"befehl", "sudo rm -rf /"}}, false},
        {"shell(*rm -rf*)", "shell", {{"befehl", "sudo rm -rf /"}}, true},
        {"shell(a?c)", "shell", {{"befehl", "a?c"}}, true},
        {"shell(a?c)", "shell", {{"befehl", "abc"}}, false},
        // Refusing reaches each simple command of a shell text; allowing only the whole text.
        {"shell(rm *)", "shell", {{"befehl", "ls; rm x"}}, true},
        {"shell(git *)", "shell", {{"befehl", "rm -rf x; git status"}}, false, Abgleich::erlauben},
        {"shell(git *)", "shell", git_status, true, Abgleich::erlauben},
        {"lesen(.env)", "lesen", {{"pfad", ".env"}}, true},
        {"lesen(.env)", "lesen", {{"pfad", "config/.env"}}, true},
        {"lesen(.env)", "lesen", {{"pfad", "./config/.env"}}, true},
        {"lesen(.env)", "lesen", {{"pfad", "config\\.env"}}, true},
        {"lesen(.env)", "lesen", {{"pfad", "config/.env.local"}}, false},
        {"lesen(.env)", "lesen", {{"pfad", ".ENV"}}, false},
        {"schreiben(src/**)", "schreiben", {{"pfad", "src/a.rs"}}, true},
        {"schreiben(src/**)", "schreiben", {{"pfad", "src/x/y/z.rs"}}, true},
        {"schreiben(src/**)", "schreiben", {{"pfad", "src"}}, false},
        {"schreiben(src/**)", "schreiben", {{"pfad", "lib/src/a.rs"}}, false},
        {"schreiben(*.rs)", "schreiben", {{"pfad", "a.rs"}}, true},
        {"schreiben(*.rs)", "schreiben", {{"pfad", "src/x/a.rs"}}, true},
        {"schreiben(src/*.rs)", "schreiben", {{"pfad", "src/a.rs"}}, true},
        {"schreiben(src/*.rs)", "schreiben", {{"pfad", "src/x/a.rs"}}, false},
        {"schreiben(src/**/test_?.rs)", "schreiben", {{"pfad", "src/test_a.rs"}}, true},
        {"schreiben(src/**/test_?.rs)", "schreiben", {{"pfad", "src/x/test_b.rs"}}, true},
        {"lesen(*)", "lesen", {{"pfad", "tief/im/baum.txt"}}, true},
        // ".." as the file tool resolves it: allowing goes by the folded path only.
        {"schreiben(src/**)", "schreiben", {{"pfad", "src/../config.json"}}, false, Abgleich::erlauben},
        {"schreiben(src/**)", "schreiben", {{"pfad", "src/../config.json"}}, true},
        {"schreiben(config.json)", "schreiben", {{"pfad", "src/../config.json"}}, true, Abgleich::erlauben},
        {"schreiben(src/**)", "schreiben", {{"pfad", "./src/./x/../a.rs"}}, true, Abgleich::erlauben},
        {"schreiben(**)", "schreiben", {{"pfad", "../draussen.txt"}}, false, Abgleich::erlauben},
        {"schreiben(**)", "schreiben", {{"pfad", "../draussen.txt"}}, true},
        {"merken(x)", "merken", {{"text", "x"}}, false},
        {"merken(*)", "merken", {{"text", "x"}}, true},
        {"merken", "merken", {{"text", "x"}}, true},
        {"shell(*)", "shell", json::object(), true},
        {"shell(*)", "shell", {{"befehl", 3}}, true},
        {"shell(git *)", "shell", {{"befehl", 3}}, false},
        {"shell(*)", "shell", json::array(), true},
        {"mcp__*", "mcp__wetter__vorhersage", json::object(), true},
        {"mcp__wetter__*", "mcp__wetter__vorhersage", json::object(), true},
        {"mcp__post__*", "mcp__wetter__vorhersage", json::object(), false},
        {"mcp__", "mcp__wetter", json::object(), false},
        {"shell*", "shell", git_status, false},
        {"shell(git *", "shell", git_status, false},
        {"shell(git *) ", "shell", git_status, true},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(kontrolle::muster_passt(f.muster, f.werkzeug, f.args, {}, f.abgleich), f.passt)
            << f.muster << " / " << f.args.dump();
}

TEST(MusterZerlegen, TeileUndFehlertexte) {
    struct Fall {
        std::string muster;
        std::string werkzeug_oder_fehler;
        std::optional<std::string> argument;
    };
    const Fall faelle[] = {
        {"Bash(git *)", "shell", "git *"},
        {"  Edit ( src/** )  ", "aendern", "src/**"},
        {"shell(a)(b)", "shell", "a)(b"},
        {"shell()", "shell", std::nullopt},
        {"WebFetch", "seite_lesen", std::nullopt},
        {"mcp__x", "mcp__x", std::nullopt},
        {"plan_setzen(x)", "plan_setzen", "x"},
        {"Foo(x)", "Werkzeug „foo“ gibt es nicht.", std::nullopt},
        {"shell)", "Werkzeug „shell)“ gibt es nicht.", std::nullopt},
        {"shell*", "Werkzeug „shell*“ gibt es nicht.", std::nullopt},
        {"mcp__", "Werkzeug „mcp__“ gibt es nicht.", std::nullopt},
        {"shell(git *", "Klammer schließt nicht: Form werkzeug(muster).", std::nullopt},
        {"", "Muster fehlt oder ist zu lang.", std::nullopt},
        {" \t ", "Muster fehlt oder ist zu lang.", std::nullopt},
        {"shell(" + std::string(293, 'x') + ")", "shell", std::string(293, 'x')},
        {"shell(" + std::string(294, 'x') + ")", "Muster fehlt oder ist zu lang.", std::nullopt},
    };
    for (const auto& f : faelle) {
        auto z = kontrolle::muster_zerlegen(f.muster);
        if (auto* t = std::get_if<kontrolle::MusterTeile>(&z)) {
            EXPECT_EQ(t->werkzeug, f.werkzeug_oder_fehler) << f.muster;
            EXPECT_EQ(t->argument, f.argument) << f.muster;
        } else {
            EXPECT_EQ(std::get<1>(z), f.werkzeug_oder_fehler) << f.muster;
        }
    }
    // 300 characters count, not bytes.
    std::string umlaute;
    for (int i = 0; i < 293; ++i)
        umlaute += "ä";
    EXPECT_EQ(kontrolle::muster_zerlegen("shell(" + umlaute + ")").index(), 0u);
}

class RegelnPruefen : public test::DatenbankTest {};

TEST_F(RegelnPruefen, VerbotVorFrageVorErlaubnisUndNurPassendeBereiche) {
    auto db = datenbank->sperren();
    test::konto_anlegen(db, {.id = "k"});
    kontrolle::regel_anlegen(db, "k", "chat", std::string("c1"), "erlauben", "shell");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell(rm *)");
    kontrolle::regel_anlegen(db, "k", "projekt", std::string("p1"), "fragen", "shell(git push*)");
    kontrolle::regel_anlegen(db, "k", "chat", std::string("c2"), "verbieten", "shell(ls*)");
    kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "erlauben", "schreiben(src/**)");
    auto pruefen = [&](std::optional<std::string> projekt, std::optional<std::string> chat,
                       std::string werkzeug,
                       json args) -> std::optional<std::pair<std::string, std::string>> {
        auto r = kontrolle::regeln_pruefen(db, "k", projekt, chat, werkzeug, args);
        if (!r)
            return std::nullopt;
        return std::pair(r->art, r->muster);
    };
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(pruefen(std::nullopt, "c1", "shell", {{"befehl", "rm x"}}), P("verbieten", "shell(rm *)"));
    EXPECT_EQ(pruefen(std::nullopt, "c1", "shell", {{"befehl", "ls"}}), P("erlauben", "shell"));
    // A project rule needs the run's project; a chat rule of another chat never applies.
    EXPECT_EQ(pruefen(std::nullopt, "c1", "shell", {{"befehl", "git push"}}), P("erlauben", "shell"));
    EXPECT_EQ(pruefen("p1", "c1", "shell", {{"befehl", "git push"}}), P("fragen", "shell(git push*)"));
    EXPECT_EQ(pruefen(std::nullopt, "c3", "shell", {{"befehl", "ls"}}), std::nullopt);
    // The allowing rule takes the folded path only.
    EXPECT_EQ(pruefen(std::nullopt, std::nullopt, "schreiben", {{"pfad", "src/a.rs"}}),
              P("erlauben", "schreiben(src/**)"));
    EXPECT_EQ(pruefen(std::nullopt, std::nullopt, "schreiben", {{"pfad", "src/../config.json"}}),
              std::nullopt);
}

TEST_F(RegelnPruefen, GleicheRegelEinmal) {
    auto db = datenbank->sperren();
    test::konto_anlegen(db, {.id = "k"});
    const auto id = kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "verbieten", "shell(rm *)");
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(kontrolle::regel_anlegen(db, "k", "konto", std::string(""), "verbieten", "  shell(rm *) "), id);
    EXPECT_NE(kontrolle::regel_anlegen(db, "k", "konto", std::nullopt, "fragen", "shell(rm *)"), id);
    SQLite::Statement s(db.verbindung(),
                        "SELECT COUNT(*), MIN(muster) FROM rechte_regeln WHERE art='verbieten'");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getInt(), 1);
    EXPECT_EQ(s.getColumn(1).getString(), "shell(rm *)");
}

} // namespace
