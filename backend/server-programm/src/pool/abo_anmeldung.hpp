#pragma once
// Provider sign-in of subscriptions. So far only where a subscription's credentials folder lies.
#include <filesystem>
#include <string>

namespace ereignisse {
class ServerZustand;
}

namespace abo_anmeldung {

// <work folder>/abo-zugang/<subscription id> (without a work folder: zelta-arbeit in the system's
// temporary folder). The folder is not created here.
std::filesystem::path zugang_ordner(const ereignisse::ServerZustand& zustand, const std::string& abo_id);

} // namespace abo_anmeldung
