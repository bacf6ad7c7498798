// The names of a PC file listing's entries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "laeufe/laeufe.hpp"

namespace {

using nlohmann::json;

TEST(PcDateien, EintragName) {
    struct Fall {
        json eintrag;
        std::optional<std::string> name;
    };
    const Fall faelle[] = {
        {{{"pfad", "a/b/c/"}, {"ordner", true}}, "c/"},
        {{{"pfad", "a/b/c.txt"}, {"ordner", false}}, "c.txt"},
        {{{"pfad", "/"}}, ""},
        {{{"pfad", "/"}, {"ordner", true}}, "/"},
        {{{"pfad", "bericht.pdf"}}, "bericht.pdf"},
        {{{"pfad", "C:\\Daten\\a.txt"}}, "C:\\Daten\\a.txt"},
        {{{"pfad", "a//b///"}}, "b"},
        {{{"pfad", "x/y"}, {"ordner", "true"}}, "y"},
        {{{"pfad", "x/y"}, {"ordner", 1}}, "y"},
        {{{"ordner", true}}, std::nullopt},
        {{{"pfad", 3}}, std::nullopt},
        {{{"pfad", nullptr}}, std::nullopt},
        {json::array({"a/b"}), std::nullopt},
        {json("a/b"), std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(lauf_pc::eintrag_name(f.eintrag), f.name) << f.eintrag.dump();
}

} // namespace
