// The engine start of the app: the library way prepares the models folder and the guard, the service
// way uses a service that already answers while the KI is off, and the reasons when there is none.
#include "wirt_umgebung.hpp"

#include "engine_api/start.hpp"
#include "sockel.hpp"

namespace {

using namespace wirt_test;
namespace ea = desktop::engine_api;
using desktop_test::Sockel;

TEST_F(Wirt, StartAufDemBibliothekswegLegtModellordnerAnUndStartetDieWache) {
    std::filesystem::remove_all(modelle);
    EXPECT_FALSE(get("/v1/status").koerper.contains("wache"));
    EXPECT_EQ(ea::engine_starten(), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(modelle));
    EXPECT_TRUE(get("/v1/status").koerper.contains("wache")) << "the start started the guard";
}

class Dienstweg : public Wirt {
  protected:
    void SetUp() override {
        Wirt::SetUp();
        setenv("ZELTA_KI_KERN", "dienst", 1);
        unsetenv("ZELTA_KI_APP");
    }
    void TearDown() override {
        unsetenv("ZELTA_ENGINE_ADRESSE");
        unsetenv("ZELTA_KI_APP");
        Wirt::TearDown();
    }
};

TEST_F(Dienstweg, LaufenderDienstGenuegtSonstDerGrund) {
    Sockel offen(true);
    Sockel zu(false);
    setenv("ZELTA_ENGINE_ADRESSE", offen.adresse().c_str(), 1);
    EXPECT_EQ(ea::engine_starten(), std::nullopt) << "an older service that answers is used";
    setenv("ZELTA_ENGINE_ADRESSE", zu.adresse().c_str(), 1);
    EXPECT_EQ(ea::engine_starten(),
              "Die KI der App ist noch nicht eingeschaltet (Datei „aktiv“ im KI-Ordner) "
              "und es laeuft keine alte Instanz.");
    setenv("ZELTA_KI_APP", "an", 1);
    EXPECT_EQ(ea::engine_starten(),
              "KI-Ordner unvollstaendig: " + (ordner / "ki" / "lader" / "api-dienst.cjs").string());
    EXPECT_FALSE(std::filesystem::exists(modelle / ".." / "zustand")) << "nothing of the library way ran";
}

TEST(EngineAntwortet, AdressenUndGrenze) {
    Sockel offen(true);
    Sockel zu(false);
    for (const auto& [adresse, erwartet] :
         std::vector<std::pair<std::string, bool>>{{offen.adresse(), true},
                                                   {zu.adresse(), false},
                                                   {"127.0.0.1", false},
                                                   {"127.0.0.1:0", false},
                                                   {"127.0.0.1:65536", false},
                                                   {"127.0.0.1:x1", false},
                                                   {"localhost:80", false},
                                                   {"[::1]:" + offen.adresse().substr(10), false}}) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ea::antwortet(adresse, std::chrono::milliseconds(300)), erwartet) << adresse;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << adresse;
    }
}

} // namespace
