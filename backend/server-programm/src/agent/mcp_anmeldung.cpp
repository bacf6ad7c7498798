// The registration of a run at the per-run MCP endpoint: the key under which a command-line model
// program reaches the run's tools, and its removal when the run ends.
#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace agent {

McpAnmeldung mcp_anmelden(const LaufKontext& kontext, const modelle::ModellAnfrage& anfrage) {
    auto lauf = std::make_shared<McpLauf>();
    lauf->kontext = kontext;
    lauf->werkzeuge = std::make_shared<const std::vector<modelle::WerkzeugDefinition>>(anfrage.werkzeuge);
    lauf->tokens = std::make_shared<std::atomic<int64_t>>(anfrage_tokens_schaetzen(anfrage));
    if (ist_haiku(anfrage.modell))
        lauf->haiku_modell = anfrage.modell;
    McpAnmeldung anmeldung;
    anmeldung.schluessel = lib::zufall_kennung(16);
    anmeldung.register_ = kontext.zustand.mcp_laeufe;
    std::shared_ptr<McpLauf> vorher;
    {
        std::lock_guard sperre(anmeldung.register_->mutex);
        auto& eintrag = anmeldung.register_->wert[anmeldung.schluessel];
        vorher = std::exchange(eintrag, std::move(lauf));
    }
    return anmeldung;
}

void mcp_anmeldung_entfernen(McpAnmeldung& anmeldung) {
    if (!anmeldung.register_)
        return;
    {
        std::lock_guard sperre(anmeldung.register_->mutex);
        auto& karte = anmeldung.register_->wert;
        if (auto it = karte.find(anmeldung.schluessel); it != karte.end())
            karte.erase(it);
    }
    anmeldung.register_.reset();
    anmeldung.schluessel.clear();
}

McpAnmeldung::~McpAnmeldung() {
    mcp_anmeldung_entfernen(*this);
}

} // namespace agent
