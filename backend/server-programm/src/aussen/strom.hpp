#pragma once
// Inside the model-compatible routes: the model call, the Anthropic pass-through and the event
// stream between a producer and the answer body.
#include "aussen/aussen.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace kompat {

using EreignisWeiter = std::function<void(const modelle::ModellEreignis&)>;

// The id of a tool call in the Anthropic answer: the model's own, or a fresh "toolu_" id when the
// model gave none (the model client marks such calls with an id of its own, "aufruf_…").
std::string werkzeug_kennung(const std::string& id);

// One general model call: emergency stop, access choice, the call (its events also to `weiter`),
// the booking after success. A stop ends the call and books nothing.
std::variant<KompatAntwort, KompatFehler>
modell_aufrufen(const modelle::ModellAnfrage& anfrage, ereignisse::ServerZustand& zustand,
                const std::string& konto_id, const std::string& anbieter, const EreignisWeiter& weiter,
                std::stop_token stopp);

// The claude road: the body to the provider's Messages API with the installation's access.
std::variant<http::Antwort, KompatFehler> anthropic_weiterleiten(const std::string& konto_id,
                                                                 const std::string& pfad,
                                                                 ereignisse::ServerZustand& zustand,
                                                                 const http::Kopfzeilen& kopf,
                                                                 const nlohmann::json& koerper, bool buchen);

// The answer of a streamed /v1/messages request of another provider: status 200 at once, the
// writer runs the model call after the head has gone out.
http::Antwort strom_antwort(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& anbieter, modelle::ModellAnfrage anfrage);

// The chunk channel between a producer and the answer body. It holds a bounded number of chunks, so
// a slow reader slows the producer instead of filling memory; when the reader is gone the stop
// source fires and further chunks are dropped.
class StromKanal {
  public:
    static constexpr size_t PLAETZE = 256;
    // Waits while the channel is full; false once the reader is gone.
    bool senden(std::string stueck);
    // No further chunks.
    void schliessen();
    std::stop_token stopp() const { return stopp_.get_token(); }
    bool leser_weg();

    // Reader side (through the body object).
    http::Strom::Stand naechstes(std::string& teil);
    void wecken(std::function<void()> wecker);
    void leser_beenden();

  private:
    std::mutex mutex_;
    std::condition_variable platz_;
    std::deque<std::string> stuecke_;
    bool zu_ = false;
    bool weg_ = false;
    std::function<void()> wecker_;
    std::stop_source stopp_;
};

// The answer head of an event stream over the channel's reading end.
http::Antwort ereignis_antwort(std::shared_ptr<StromKanal> kanal);

} // namespace kompat
