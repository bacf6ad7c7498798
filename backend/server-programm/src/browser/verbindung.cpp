// The extension's two WebSocket links: the app-local one to the desktop app's own server and the PC
// link of an account, their checks before the upgrade, and the run of an accepted link.
#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/links.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace browser_ext {

namespace {

using json = nlohmann::json;

constexpr const char* FALSCHER_TOKEN =
    "Die Erweiterung hat einen falschen Token (alte Installation). Bitte neu installieren.";

std::string abfrage_token(const http::Anfrage& anfrage) {
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage))
        if (name == "token")
            return wert;
    return {};
}

http::Antwort verboten() {
    http::Antwort a;
    a.status = 403;
    a.koerper = "verboten";
    return a;
}

http::Antwort aufwerten(std::shared_ptr<http::WsPartner> partner) {
    http::Antwort a;
    a.status = 101;
    a.websocket = std::move(partner);
    return a;
}

// A link that is closed with a code instead of being registered.
class Abweisung : public http::WsPartner {
  public:
    Abweisung(uint16_t code, std::string grund) : code_(code), grund_(std::move(grund)) {}
    void offen(std::shared_ptr<http::WsAusgang> ausgang) override { ausgang->schliessen(code_, grund_); }
    void text(std::string) override {}
    void ende() override {}

  private:
    uint16_t code_;
    std::string grund_;
};

// What both kinds of link share: the message loop; the kind decides registry and pong.
class Link : public http::WsPartner {
  public:
    explicit Link(ereignisse::ServerZustand zustand) : zustand_(std::move(zustand)) {}

    void text(std::string nachricht) override {
        if (!ausgang_)
            return;
        json m = json::parse(nachricht, nullptr, false);
        if (m.is_discarded() || !m.is_object())
            return;
        auto typ = m.find("typ");
        const std::string art = typ != m.end() && typ->is_string() ? typ->get<std::string>() : "";
        if (art == "ping") {
            if (!ausgang_->senden(pong()))
                ausgang_->schliessen();
            return;
        }
        if (art == "hallo")
            return hallo(m);
        if (auto id = m.find("id"); id != m.end() && id->is_string()) {
            const std::string schluessel = id->get<std::string>();
            antwort(schluessel, std::move(m));
        }
    }

    // A visible tab as a base64 PNG fits; a larger message ends the link.
    size_t nachricht_max() const override { return 32u * 1024 * 1024; }

  protected:
    virtual std::string pong() = 0;
    virtual void hallo(const json& m) = 0;
    virtual void antwort(const std::string& id, json m) = 0;

    ereignisse::ServerZustand zustand_;
    std::shared_ptr<http::WsAusgang> ausgang_;
    uint64_t nummer_ = 0;
};

class AppLink : public Link {
  public:
    using Link::Link;
    void offen(std::shared_ptr<http::WsAusgang> ausgang) override {
        ausgang_ = ausgang;
        nummer_ = lokal_anmelden(ausgang);
        try {
            auto db = zustand_.db();
            db::einstellung_setzen(db.verbindung(), "erweiterung_gesehen", lib::jetzt_text());
        } catch (const std::exception&) {
        }
        ausgang_->senden(json{{"geraet", rechnername()}, {"typ", "willkommen"}, {"weg", "app"}}.dump());
    }
    void ende() override {
        if (ausgang_)
            lokal_abmelden(nummer_);
    }

  private:
    std::string pong() override { return R"({"typ":"pong"})"; }
    void hallo(const json& m) override { lokal_hallo(nummer_, m); }
    void antwort(const std::string& id, json m) override {
        lokal_antwort_zustellen(nummer_, id, std::move(m));
    }
};

class KontoLink : public Link {
  public:
    KontoLink(ereignisse::ServerZustand zustand, std::string konto_id, std::string adresse)
        : Link(std::move(zustand)), konto_id_(std::move(konto_id)), adresse_(std::move(adresse)) {}
    void offen(std::shared_ptr<http::WsAusgang> ausgang) override {
        ausgang_ = ausgang;
        nummer_ = pc_anmelden(konto_id_, adresse_, ausgang);
        ereignisse::senden(zustand_, konto_id_, {{"art", "erweiterung"}, {"verbunden", true}});
        json w = stand();
        w["typ"] = "willkommen";
        w["weg"] = "konto";
        ausgang_->senden(w.dump());
    }
    void ende() override {
        if (ausgang_ && pc_abmelden(konto_id_, nummer_))
            ereignisse::senden(zustand_, konto_id_, {{"art", "erweiterung"}, {"verbunden", false}});
    }

  private:
    json stand() {
        try {
            auto db = zustand_.db();
            return konto_stand(db, konto_id_);
        } catch (const std::exception&) {
            return {{"geraete", json::array()}, {"konto", ""}};
        }
    }
    std::string pong() override {
        json p = stand(); // the database lock is gone before the registry's is taken
        p["typ"] = "pong";
        p["geraet"] = pc_geraet(konto_id_, nummer_);
        return p.dump();
    }
    void hallo(const json& m) override { pc_hallo(konto_id_, nummer_, m); }
    void antwort(const std::string& id, json m) override {
        pc_antwort_zustellen(konto_id_, nummer_, id, std::move(m));
    }

    std::string konto_id_, adresse_;
};

http::Antwort erweiterung_ws(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string token = abfrage_token(anfrage);
    const std::string o = herkunft(anfrage);
    if ((!o.starts_with("chrome-extension://") && !o.starts_with("moz-extension://")) ||
        zustand.konfig().art != "lokal")
        return verboten();
    if (!lokal_erlaubt())
        return aufwerten(std::make_shared<Abweisung>(4403, "fremdes_geraet"));
    if (!gleich(erweiterung_token(zustand), token)) {
        lokal_fehler_setzen(FALSCHER_TOKEN);
        return aufwerten(std::make_shared<Abweisung>(4401, "token"));
    }
    return aufwerten(std::make_shared<AppLink>(zustand));
}

http::Antwort pc_erweiterung_ws(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string token = abfrage_token(anfrage);
    if (herkunft(anfrage) != "chrome-extension://" + std::string(ERWEITERUNG_ID))
        return verboten();
    std::optional<std::string> konto_id;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT p.konto_id FROM programm_tokens p JOIN konten k ON k.id = p.konto_id "
                         "WHERE p.token_hash=?1 AND p.bereich=?2 AND p.widerrufen_at IS NULL AND "
                         "k.gesperrt_at IS NULL");
        s.bind(1, basis::sha256_hex(token));
        s.bind(2, std::string(PC_BEREICH));
        if (s.executeStep())
            konto_id = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    if (!konto_id)
        return aufwerten(std::make_shared<Abweisung>(4401, "token"));
    return aufwerten(std::make_shared<KontoLink>(zustand, *konto_id, anmeldung::client_ip(anfrage)));
}

} // namespace

bool gleich(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char d = 0;
    for (size_t i = 0; i < a.size(); ++i)
        d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

std::string herkunft(const http::Anfrage& anfrage) {
    const std::string* o = anfrage.kopf("origin");
    if (!o)
        return {};
    for (unsigned char c : *o)
        if (c != '\t' && (c < 32 || c > 126))
            return {};
    return *o;
}

http::Antwort app_link(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return erweiterung_ws(anfrage, zustand);
}

http::Antwort pc_link(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return pc_erweiterung_ws(anfrage, zustand);
}

} // namespace browser_ext
