// The one-time steps that move stored paths of the old server layout to the node layout.
#include "db/db.hpp"
#include "db/node_konten.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

constexpr const char* K = "0123abcd-ABCD-4e5f-8a9b-0123456789ab";
const std::vector<std::string_view> PROJEKTE = {"web", "app"};

TEST(NodeKonten, PfadeUmschreiben) {
    test::UmgebungSetzen konten("ZELTA_NODE_KONTEN", nullptr);
    test::UmgebungSetzen entwickler("ZELTA_NODE_ENTWICKLUNG", "dev/");
    const std::string k = K;
    struct Fall {
        std::string alt;
        std::optional<std::string> neu;
    };
    for (const auto& [alt, neu] :
         std::vector<Fall>{{"/srv/arbeit", "/srv/users/dev/workspace"},
                           {"/srv/arbeit/", "/srv/users/dev/workspace"},
                           {"/srv/arbeit/shared/x", "/srv/users/dev/workspace/shared/x"},
                           {"/srv/arbeit/" + k, "/srv/users/" + k},
                           {"/srv/arbeit/" + k + "/chats/1", "/srv/users/" + k + "/live/chats/1"},
                           {"/srv/arbeit/" + k + "/vm", "/srv/users/" + k + "/live/vm"},
                           {"/srv/arbeit/" + k + "/projekt/a", "/srv/users/" + k + "/workspace/projekt/a"},
                           {"/srv/arbeitXY/a", std::nullopt},
                           {"/srv/kvt/web/", "/srv/users/dev/workspace/web"},
                           {"/srv/kvt/web/src/", "/srv/users/dev/workspace/web/src"},
                           {"/srv/kvt/Web/src", std::nullopt},
                           {"/srv/kvt/andere", std::nullopt}})
        EXPECT_EQ(node_konten::pfad_umschreiben(alt, PROJEKTE), neu) << alt;
    EXPECT_EQ(node_konten::auftrag_umschreiben("Arbeite in /srv/kvt/app. Nicht in /srv/kvt/alt.", PROJEKTE),
              "Arbeite in /srv/users/dev/workspace/app. Nicht in /srv/kvt/alt.");
    EXPECT_EQ(node_konten::auftrag_umschreiben("Nur /srv/kvt/alt und /srv/arbeit/x.", PROJEKTE),
              std::nullopt);
    test::UmgebungSetzen anders("ZELTA_NODE_KONTEN", "/data/konten/");
    EXPECT_EQ(node_konten::pfad_umschreiben("/srv/arbeit/" + k, PROJEKTE), "/data/konten/" + k);
    // The projects of this build's own list: none, so no project path moves.
    EXPECT_EQ(node_konten::pfad_umschreiben("/srv/kvt/web"), std::nullopt);
}

class NodeKontenDb : public test::DatenbankTest {};

TEST_F(NodeKontenDb, EinmalUndNurWasAltIst) {
    test::UmgebungSetzen konten("ZELTA_NODE_KONTEN", nullptr);
    test::UmgebungSetzen entwickler("ZELTA_NODE_ENTWICKLUNG", "dev");
    std::string k = K;
    // db::oeffnen ran both steps on the fresh file already; take their markers back to run them again.
    exec("DELETE FROM schema_stand WHERE name LIKE 'prog_%'");
    exec("DELETE FROM einstellungen WHERE schluessel='engine_arbeitsordner'");
    test::konto_anlegen(*datenbank->sperren(), {.id = "a"});
    exec("INSERT INTO einstellungen(schluessel, wert) VALUES "
         "('arbeitsraum.konto.a', '{\"pfade\":[{\"pfad\":\"/srv/arbeit/" +
         k +
         "/p\",\"name\":\"P\"},"
         "{\"pfad\":\"/srv/users/" +
         k +
         "/workspace/p\"},{\"pfad\":\"/srv/kvt/zelta-os/\"},7]}'), "
         "('arbeitsraum.konto.b', '{\"pfade\":[{\"pfad\":\"/srv/users/x\"},{\"pfad\":\"/srv/users/x\"}]}'), "
         "('ein.pfad', '/srv/arbeit/shared'), ('anderes', '/srv/arbeitXY')");
    exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'P', "
         "'/srv/arbeit/x', "
         "'t'), ('p2', 'a', 'Q', 'schon/neu', 't')");

    auto sperre = datenbank->sperren();
    auto& v = sperre.verbindung();
    auto zahl = node_konten::arbeitsorte_umziehen(v);
    EXPECT_EQ(zahl, (std::array<int64_t, 4>{2, 0, 1, 0}));
    // The duplicate that the rewrite made goes; the list without any rewrite stays as it was.
    EXPECT_EQ(nlohmann::json::parse(v.execAndGet("SELECT wert FROM einstellungen WHERE schluessel="
                                                 "'arbeitsraum.konto.a'")
                                        .getString()),
              nlohmann::json::parse(R"({"pfade":[{"name":"P","pfad":"/srv/users/)" + k +
                                    R"(/workspace/p"},{"pfad":"/srv/kvt/zelta-os/"},7]})"));
    EXPECT_EQ(
        v.execAndGet("SELECT wert FROM einstellungen WHERE schluessel='arbeitsraum.konto.b'").getString(),
        R"({"pfade":[{"pfad":"/srv/users/x"},{"pfad":"/srv/users/x"}]})");
    EXPECT_EQ(v.execAndGet("SELECT wert FROM einstellungen WHERE schluessel='ein.pfad'").getString(),
              "/srv/users/dev/workspace/shared");
    EXPECT_EQ(v.execAndGet("SELECT wert FROM einstellungen WHERE schluessel='anderes'").getString(),
              "/srv/arbeitXY");
    EXPECT_EQ(v.execAndGet("SELECT ordner FROM projekte WHERE id='p1'").getString(),
              "/srv/users/dev/workspace/x");
    EXPECT_EQ(
        v.execAndGet("SELECT count(*) FROM einstellungen WHERE schluessel='engine_arbeitsordner'").getInt(),
        1);

    // The second step takes the product's own project off the workspace lists.
    EXPECT_EQ(node_konten::os_auf_pc_umstellen(v), 1);
    EXPECT_EQ(nlohmann::json::parse(v.execAndGet("SELECT wert FROM einstellungen WHERE schluessel="
                                                 "'arbeitsraum.konto.a'")
                                        .getString())["pfade"]
                  .size(),
              2u);
    // Once done, never again.
    v.exec("UPDATE projekte SET ordner='/srv/arbeit/y' WHERE id='p2'");
    EXPECT_EQ(node_konten::arbeitsorte_umziehen(v), (std::array<int64_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(node_konten::os_auf_pc_umstellen(v), 0);
    EXPECT_EQ(v.execAndGet("SELECT ordner FROM projekte WHERE id='p2'").getString(), "/srv/arbeit/y");
}

} // namespace
