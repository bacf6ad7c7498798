#pragma once
// The context of a run in chat "c" of account "k", as the tool step tests use it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"

namespace test {

// A run on the server answering `nachricht` in chat "c" of account "k", in the account's folder
// below `arbeit` (created here), with tools carried out without asking and not stopped.
inline agent::LaufKontext schritt_kontext(ereignisse::ServerZustand& zustand,
                                          const std::filesystem::path& arbeit,
                                          const std::string& nachricht = "n") {
    agent::LaufKontext k;
    k.zustand = zustand;
    k.nachricht_id = nachricht;
    k.konto_id = "k";
    k.chat_id = "c";
    k.ordner = arbeit / "k";
    std::filesystem::create_directories(k.ordner);
    k.werkzeug_modus = "automatisch";
    k.ort = "server";
    k.gestoppt = std::make_shared<std::atomic<bool>>(false);
    return k;
}

} // namespace test
