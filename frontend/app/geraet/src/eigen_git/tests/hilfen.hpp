#pragma once
// Test fixture: a temporary folder, a clean environment for both gits, and small file helpers.
#include "eigen_git/befehle.hpp"

#include <gtest/gtest.h>

namespace eigen_git::test {

class GitTest : public ::testing::Test {
  protected:
    std::filesystem::path wurzel;
    std::filesystem::path repo_ordner;

    void SetUp() override;
    void TearDown() override;

    // The built-in git on a command line ("git ..."); fails the test when the line is declined.
    GitAusgabe eigen(const std::string& zeile, const std::filesystem::path& ordner = {});
    // The built-in dispatcher; nullopt when declined.
    std::optional<GitAusgabe> eigen_roh(const std::vector<std::string>& woerter,
                                        const std::filesystem::path& ordner = {});
    // Debian's real git as the peer.
    GitAusgabe echt(const std::vector<std::string>& args, const std::filesystem::path& ordner = {});
    // Real git that must succeed; gives its standard output.
    std::string echt_ok(const std::vector<std::string>& args, const std::filesystem::path& ordner = {});

    void schreiben(const std::string& rel, std::string_view inhalt);
    std::string lesen(const std::string& rel);
    bool da(const std::string& rel);
    repo::Repo oeffnen();
};

std::string datei_inhalt(const std::filesystem::path& p);
void datei_setzen(const std::filesystem::path& p, std::string_view inhalt);
// A loose object file with exactly these (uncompressed) bytes.
void lose_roh_schreiben(const std::filesystem::path& objekte, const ObjektId& id, std::string_view roh);

} // namespace eigen_git::test
