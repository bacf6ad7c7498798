#pragma once
// The real server with accounts that each hold a session, and requests as one of them.
#include "test_hilfen.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace test {

class KontenHttpTest : public ServerTest {
  protected:
    std::map<std::string, std::string> tokens; // session token by account id

    // The request as the account; the test fails on another status. Gives the parsed body
    // (discarded when it is no JSON).
    nlohmann::json los(const std::string& konto, const std::string& methode, const std::string& ziel,
                       const nlohmann::json& koerper = nullptr, int status = 200) {
        auto a = anfrage(port, methode, ziel,
                         {.token = tokens[konto], .koerper = koerper.is_null() ? "" : koerper.dump()});
        EXPECT_EQ(a.status, status) << methode << " " << ziel << " " << koerper.dump() << ": " << a.koerper;
        return nlohmann::json::parse(a.koerper, nullptr, false);
    }
};

} // namespace test
