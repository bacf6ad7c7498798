#pragma once
// The node variant of the account folders: the ssh access, the accounts root and the read limit.
#include "frist/frist.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace frist_knoten {

// The error text of an accounts root the node commands refuse, or none.
std::optional<std::string> wurzel_pruefen(std::string wurzel);

class NodeKontenOrdner : public frist::KontenOrdner {
  public:
    werkzeuge::node::NodeUmgebung zugang;
    std::string wurzel;
    uint64_t grenze = frist::GRENZE_BYTES;

    std::variant<frist::Dateiliste, std::string> dateiliste(const std::string& konto) override;
    std::variant<std::string, std::string> datei_lesen(const std::string& konto, const std::string& chat,
                                                       const std::string& pfad) override;
    std::variant<std::optional<frist::Pruefsummen>, std::string>
    pruefsummen(const std::string& konto, const std::string& chat) override;
    std::optional<std::string> datei_loeschen(const std::string& konto, const std::string& chat,
                                              const std::string& pfad) override;
    void aufraeumen(const std::string& konto, const std::string& chat) override;

  private:
    std::string chats_ordner(const std::string& konto) const;
};

// Runs the command on the node; its standard output, or the error text beginning with `name`.
std::variant<std::string, std::string> befehl_ausfuehren(const NodeKontenOrdner& o, const std::string& name,
                                                         const std::string& befehl, uint64_t sekunden);

} // namespace frist_knoten
