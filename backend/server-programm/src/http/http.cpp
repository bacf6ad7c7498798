// The listener on Boost.Beast: accepting, reading requests, handing them to the router (inline or on
// the worker pool) and writing answers and streamed bodies.
#include "http/http.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- listener

namespace {

class Verbindung;

// The streams of one I/O thread that have something new to write, kept with the thread's context.
// An event for an account with thousands of open streams wakes them all at once: the sender then
// posts once per thread, not once per stream, and each thread pumps its own streams one after
// another.
class Weckliste : public asio::execution_context::service {
  public:
    static inline asio::execution_context::id id;
    explicit Weckliste(asio::execution_context& kontext)
        : service(kontext), io_(static_cast<asio::io_context&>(kontext)) {}
    // From any thread.
    void eintragen(std::shared_ptr<Verbindung> verbindung);

  private:
    void abarbeiten();
    // Before the context goes: connections still listed close while their sockets can.
    void shutdown() override {
        std::vector<std::shared_ptr<Verbindung>> weg;
        {
            std::lock_guard sperre(mutex_);
            weg.swap(faellig_);
        }
        dran_.clear();
        dran_naechste_ = 0;
    }

    asio::io_context& io_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<Verbindung>> faellig_; // under mutex_
    bool gepostet_ = false;                            // under mutex_
    std::vector<std::shared_ptr<Verbindung>> dran_;    // the I/O thread's own, pumped in turns
    size_t dran_naechste_ = 0;                         // the next one of dran_ to pump
    static constexpr size_t JE_RUNDE = 64;
};

} // namespace

struct Lauscher::Innen {
    // Each I/O thread runs its own context (the first one also accepts): a connection stays on one
    // thread, so its handlers need no strand, and the threads do not queue for one shared
    // scheduler lock on every completion.
    asio::io_context io{1};
    std::vector<std::unique_ptr<asio::io_context>> weitere_io;
    std::atomic<size_t> naechster_io{0};
    tcp::acceptor acceptor{io};
    const Router* router = nullptr;
    ereignisse::ServerZustand* zustand = nullptr;
    // Open connections and their bound; beyond it a connection gets 503 and is closed.
    std::atomic<size_t> verbindungen{0};
    size_t verbindungen_max = 0;
    // The pause after a failed accept (out of file descriptors): the next try waits instead of
    // spinning on the same error.
    asio::steady_timer annahme_pause{io};
    std::chrono::milliseconds pause_dauer{0};
    // Requests read and connections ended so far, and the quiet check that gives freed memory back
    // to the system. Connections count too: thousands of streams that end free their memory long
    // after their requests were read.
    std::atomic<uint64_t> anfragen{0};
    std::atomic<uint64_t> beendet{0};
    asio::steady_timer ruhe_takt{io};
    uint64_t anfragen_beim_takt = 0;
    uint64_t anfragen_beim_zurueckgeben = UINT64_MAX;
};

namespace {

// How long a new connection may take to send its first request head. A client that connects and
// stays silent holds a file descriptor; it gets much less time than a keep-alive between requests.
constexpr std::chrono::seconds ERSTE_ANFRAGE_FRIST{10};
constexpr std::chrono::seconds LEERLAUF_FRIST{120};
// A stream whose reader has taken no bytes for this long is cut: its queue would only grow.
constexpr std::chrono::seconds SCHREIB_FRIST{60};
// Pieces ready at once go out together, up to this size per chunk.
constexpr size_t STROM_STUECK = 64 * 1024;
// What is read away of a body after its 413: many times the 2 MiB most routes take, which a local
// network carries in well under the time; a client that sends more is cut off.
constexpr std::chrono::seconds AUSLEEREN_FRIST{5};
constexpr size_t AUSLEEREN_MAX = 64u * 1024 * 1024;

// ---------------------------------------------------------------- WebSocket links
//
// One link after the upgrade: a read loop hands text frames to the partner one at a time, queued
// texts go out one frame after the other on the connection's strand, and a timer pings. No thread
// waits for the link; senders only push into the queue.
class WsSitzung : public WsAusgang, public std::enable_shared_from_this<WsSitzung> {
  public:
    WsSitzung(beast::tcp_stream strom, std::shared_ptr<WsPartner> partner, std::shared_ptr<void> halter)
        : ws_(std::move(strom)), partner_(std::move(partner)), halter_(std::move(halter)),
          takt_(ws_.get_executor()), ausgang_max_(partner_->ausgang_max()) {}

    void starten(bhttp::request<bhttp::string_body> anfrage) {
        ws_.read_message_max(partner_->nachricht_max());
        auto zeiten = websocket::stream_base::timeout::suggested(beast::role_type::server);
        zeiten.idle_timeout = websocket::stream_base::none(); // the link has no idle limit
        zeiten.keep_alive_pings = false;                      // our own timer pings
        ws_.set_option(zeiten);
        auto selbst = shared_from_this();
        ws_.async_accept(anfrage, [selbst](beast::error_code fehler) {
            if (fehler)
                return selbst->beenden();
            selbst->partner_->offen(selbst);
            selbst->lesen();
            selbst->ticken();
            selbst->pumpen();
        });
    }

    bool senden(std::string text) override {
        {
            std::lock_guard sperre(mutex_);
            if (zu_ || text.size() > ausgang_max_ - std::min(ausgang_max_, gepuffert_))
                return false;
            gepuffert_ += text.size();
            schlange_.push_back(std::move(text));
        }
        asio::post(ws_.get_executor(), [selbst = shared_from_this()] { selbst->pumpen(); });
        return true;
    }

    void schliessen() override { schliessen(websocket::close_reason{}); }
    void schliessen(uint16_t code, std::string grund) override {
        websocket::close_reason r(code);
        r.reason = std::move(grund);
        schliessen(std::move(r));
    }

  private:
    void schliessen(websocket::close_reason grund) {
        {
            std::lock_guard sperre(mutex_);
            if (zu_)
                return;
            schliessen_ = true;
            grund_ = std::move(grund);
        }
        asio::post(ws_.get_executor(), [selbst = shared_from_this()] { selbst->pumpen(); });
    }

    void lesen() {
        ws_.async_read(eingang_, [selbst = shared_from_this()](beast::error_code fehler, size_t) {
            if (fehler)
                return selbst->beenden();
            if (selbst->ws_.got_text()) {
                std::string text = beast::buffers_to_string(selbst->eingang_.data());
                selbst->eingang_.consume(selbst->eingang_.size());
                selbst->partner_->text(std::move(text));
            } else {
                selbst->eingang_.consume(selbst->eingang_.size());
            }
            selbst->lesen();
        });
    }

    void ticken() {
        if (ende_)
            return;
        ws_.async_ping({}, [selbst = shared_from_this()](beast::error_code fehler) {
            if (fehler)
                return selbst->beenden();
            selbst->partner_->takt();
        });
        takt_.expires_after(partner_->ping_takt());
        takt_.async_wait([selbst = shared_from_this()](beast::error_code fehler) {
            if (!fehler)
                selbst->ticken();
        });
    }

    void pumpen() {
        if (schreibt_ || ende_ || !ws_.is_open())
            return;
        bool zumachen = false;
        {
            std::lock_guard sperre(mutex_);
            if (!schlange_.empty()) {
                draht_ = std::move(schlange_.front());
                schlange_.pop_front();
                gepuffert_ -= draht_.size();
            } else if (schliessen_) {
                zumachen = true;
                zu_ = true;
            } else {
                return;
            }
        }
        schreibt_ = true;
        if (zumachen) {
            // grund_ is no longer written once zu_ is set.
            ws_.async_close(grund_, [selbst = shared_from_this()](beast::error_code) { selbst->beenden(); });
            return;
        }
        ws_.text(true);
        ws_.async_write(asio::buffer(draht_),
                        [selbst = shared_from_this()](beast::error_code fehler, size_t) {
                            selbst->schreibt_ = false;
                            if (fehler)
                                return selbst->beenden();
                            selbst->pumpen();
                        });
    }

    void beenden() {
        if (ende_)
            return;
        ende_ = true;
        {
            std::lock_guard sperre(mutex_);
            zu_ = true;
            schlange_.clear();
            gepuffert_ = 0;
        }
        takt_.cancel();
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(ws_).socket().close(ec);
        partner_->ende();
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<WsPartner> partner_;
    std::shared_ptr<void> halter_; // the connection it came from, counted while the link lasts
    asio::steady_timer takt_;
    beast::flat_buffer eingang_;
    std::string draht_;
    std::mutex mutex_;
    std::deque<std::string> schlange_; // under mutex_
    size_t gepuffert_ = 0;             // under mutex_: bytes in schlange_
    size_t ausgang_max_;
    bool zu_ = false;               // under mutex_: nothing more is queued
    bool schliessen_ = false;       // under mutex_
    websocket::close_reason grund_; // under mutex_ until zu_; no code: a bare close frame
    bool schreibt_ = false;         // strand only
    bool ende_ = false;             // strand only
};

class Verbindung : public std::enable_shared_from_this<Verbindung> {
    friend class Weckliste; // pumps the streams it was woken for
  public:
    Verbindung(tcp::socket socket, Lauscher::Innen& innen)
        : strom_(std::move(socket)), innen_(innen),
          weckliste_(
              asio::use_service<Weckliste>(asio::query(strom_.get_executor(), asio::execution::context))) {
        ++innen_.verbindungen;
    }
    ~Verbindung() {
        datei_weg();
        --innen_.verbindungen;
        innen_.beendet.fetch_add(1, std::memory_order_relaxed);
    }

    void starten() {
        asio::dispatch(strom_.get_executor(), [self = shared_from_this()] { self->kopf_lesen(); });
    }

  private:
    void kopf_lesen() {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        // The route's own limit applies once the head says which route it is; until then the
        // library's default (1 MiB) must not end the connection without an answer.
        parser_->body_limit(boost::none);
        strom_.expires_after(erste_ ? ERSTE_ANFRAGE_FRIST : LEERLAUF_FRIST);
        bhttp::async_read_header(
            strom_, puffer_, *parser_,
            [self = shared_from_this()](beast::error_code fehler, size_t) { self->kopf_gelesen(fehler); });
    }

    void kopf_gelesen(beast::error_code fehler) {
        if (fehler)
            return schliessen();
        erste_ = false;
        const auto& kopf = parser_->get();
        std::string_view ziel(kopf.target().data(), kopf.target().size());
        std::string_view pfad = ziel.substr(0, ziel.find('?'));
        std::string_view host;
        if (auto h = kopf.find(bhttp::field::host); h != kopf.end())
            host = std::string_view(h->value().data(), h->value().size());
        optionen_ = innen_.router->optionen_fuer(
            std::string_view(kopf.method_string().data(), kopf.method_string().size()), pfad, host);
        if (auto laenge = parser_->content_length(); laenge && *laenge > optionen_.koerper_grenze)
            return optionen_.zu_gross_weiterreichen ? ohne_koerper_weiter() : zu_gross();
        parser_->body_limit(optionen_.koerper_grenze);
        if (optionen_.koerper_als_datei)
            return in_datei_lesen();
        bhttp::async_read(strom_, puffer_, *parser_,
                          [self = shared_from_this()](beast::error_code f, size_t) { self->gelesen(f); });
    }

    // The body goes piece by piece into a temporary file; memory holds only the read buffer.
    void in_datei_lesen() {
        datei_parser_.emplace(std::move(*parser_));
        parser_.reset();
        datei_parser_->body_limit(optionen_.koerper_grenze);
        datei_pfad_ = std::filesystem::temp_directory_path() / ("zelta-koerper-" + lib::zufall_kennung(12));
        beast::error_code ec;
        datei_parser_->get().body().open(datei_pfad_.c_str(), beast::file_mode::write_new, ec);
        if (ec) {
            datei_pfad_.clear();
            auto antwort =
                ausnahme_antwort(std::make_exception_ptr(lib::Fehler(500, "intern", ec.message())));
            schliessen_nach_ = true;
            return schreiben(std::move(antwort), false);
        }
        bhttp::async_read(strom_, puffer_, *datei_parser_,
                          [self = shared_from_this()](beast::error_code f, size_t) {
                              self->datei_parser_->get().body().close();
                              if (f) {
                                  self->datei_weg();
                                  if (f == bhttp::error::body_limit)
                                      return self->zu_gross();
                                  return self->schliessen();
                              }
                              self->gelesen(f);
                          });
    }

    void datei_weg() {
        if (datei_pfad_.empty())
            return;
        std::error_code ec;
        std::filesystem::remove(datei_pfad_, ec);
        datei_pfad_.clear();
    }

    // 413 with the JSON error; then the rest of the body is read and dropped before the connection
    // closes. A client that sends its whole body before it reads (most upload code does) would
    // otherwise meet a reset, which throws away the answer waiting in its receive buffer.
    void zu_gross() {
        auto antwort = optionen_.zu_gross_text ? Antwort::text(413, optionen_.zu_gross_text)
                                               : ausnahme_antwort(std::make_exception_ptr(lib::Fehler(
                                                     413, "anfrage_ungueltig", "Anfrage zu groß.")));
        schliessen_nach_ = true;
        ausleeren_nach_ = true;
        schreiben(std::move(antwort), false);
    }

    // After the answer: the sending side is closed, so the client sees where the answer ends, and
    // what it still sends is read away, within a bounded time and amount (a client that goes on
    // sending beyond them is cut off as before).
    void ausleeren() {
        beast::error_code ec;
        strom_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec)
            return schliessen();
        ausgeleert_ = puffer_.size();
        puffer_.clear();
        ausleer_puffer_ = std::make_unique<std::array<char, 64 * 1024>>();
        strom_.expires_after(AUSLEEREN_FRIST);
        ausleeren_weiter();
    }

    void ausleeren_weiter() {
        if (ausgeleert_ >= AUSLEEREN_MAX)
            return schliessen();
        strom_.async_read_some(asio::buffer(*ausleer_puffer_),
                               [self = shared_from_this()](beast::error_code fehler, size_t n) {
                                   self->ausgeleert_ += n;
                                   if (fehler)
                                       return self->schliessen();
                                   self->ausleeren_weiter();
                               });
    }

    // The head goes to the route without the body it announced; what the client still sends is
    // read away after the answer, as after a 413.
    void ohne_koerper_weiter() {
        innen_.anfragen.fetch_add(1, std::memory_order_relaxed);
        auto anfrage = std::make_shared<Anfrage>();
        anfrage_fuellen(*anfrage, parser_->get());
        anfrage->koerper_zu_gross = true;
        anfrage_halten_ = false;
        ausleeren_nach_ = true;
        verteilen(std::move(anfrage));
    }

    void gelesen(beast::error_code fehler) {
        if (fehler == bhttp::error::body_limit && optionen_.zu_gross_weiterreichen && !datei_parser_)
            return ohne_koerper_weiter();
        if (fehler == bhttp::error::body_limit)
            return zu_gross();
        if (fehler)
            return schliessen();
        innen_.anfragen.fetch_add(1, std::memory_order_relaxed);
        auto anfrage = std::make_shared<Anfrage>();
        if (datei_parser_) {
            anfrage_fuellen(*anfrage, datei_parser_->get());
            anfrage->koerper_datei = std::exchange(datei_pfad_, {});
            datei_parser_.reset();
        } else {
            anfrage_fuellen(*anfrage, parser_->get());
            anfrage->koerper = std::move(parser_->get().body());
            // The head of an upgrade request is kept for the WebSocket handshake.
            if (websocket::is_upgrade(parser_->get()))
                upgrade_ = parser_->release();
        }
        verteilen(std::move(anfrage));
    }

    void verteilen(std::shared_ptr<Anfrage> anfrage) {
        bool halten = anfrage_halten_;
        bool kopf_nur = anfrage->methode == "HEAD";
        strom_.expires_never();
        if (optionen_.blockierend) {
            lib::im_hintergrund([self = shared_from_this(), anfrage, halten, kopf_nur]() mutable {
                Antwort antwort = self->innen_.router->bearbeiten(*anfrage, *self->innen_.zustand);
                koerper_datei_entfernen(*anfrage);
                auto danach = std::move(antwort.danach);
                asio::post(self->strom_.get_executor(),
                           [self, antwort = std::move(antwort), halten, kopf_nur]() mutable {
                               self->schliessen_nach_ = !halten;
                               self->schreiben(std::move(antwort), kopf_nur);
                           });
                // What follows may run as long as the answer: it keeps neither the connection nor
                // the request.
                self.reset();
                anfrage.reset();
                if (danach)
                    danach();
            });
            return;
        }
        Antwort antwort = innen_.router->bearbeiten(*anfrage, *innen_.zustand);
        koerper_datei_entfernen(*anfrage);
        if (antwort.danach)
            lib::im_hintergrund(std::move(antwort.danach));
        schliessen_nach_ = !halten;
        schreiben(std::move(antwort), kopf_nur);
    }

    static void koerper_datei_entfernen(Anfrage& anfrage) {
        if (anfrage.koerper_datei.empty())
            return;
        std::error_code ec;
        std::filesystem::remove(anfrage.koerper_datei, ec);
    }

    template <typename Nachricht> void anfrage_fuellen(Anfrage& anfrage_ref, Nachricht& roh) {
        auto* anfrage = &anfrage_ref;
        anfrage->methode = std::string(roh.method_string());
        std::string_view ziel(roh.target().data(), roh.target().size());
        size_t frage = ziel.find('?');
        anfrage->pfad = std::string(ziel.substr(0, frage));
        if (anfrage->pfad.empty())
            anfrage->pfad = "/";
        if (frage != std::string_view::npos)
            anfrage->abfrage = std::string(ziel.substr(frage + 1));
        for (const auto& feld : roh) {
            std::string name(feld.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            anfrage->kopfzeilen.emplace_back(std::move(name), std::string(feld.value()));
        }
        beast::error_code ec;
        auto ende = strom_.socket().remote_endpoint(ec);
        if (!ec)
            anfrage->peer =
                ende.address().is_v6() && ende.address().to_v6().is_v4_mapped()
                    ? asio::ip::make_address_v4(asio::ip::v4_mapped, ende.address().to_v6()).to_string()
                    : ende.address().to_string();
        if (auto hier = strom_.socket().local_endpoint(ec); !ec)
            anfrage->port = hier.port();
        anfrage_halten_ = roh.keep_alive();
    }

    // ---------------------------------------------------------------- streamed bodies
    //
    // The head goes out with chunked encoding; then the stream is pumped on this connection's
    // strand: whatever pieces are ready go out as one chunk, and when none is ready the stream
    // wakes the connection (a post, no thread waits). A pending read notices a client that left;
    // a timer writes the keep-alive comment and cuts a reader that takes no data for a minute.

    void strom_senden(Antwort antwort) {
        auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
        res->version(11);
        res->result(static_cast<bhttp::status>(antwort.status));
        for (auto& [name, wert] : antwort.kopfzeilen)
            res->insert(name, wert);
        res->chunked(true);
        res->keep_alive(false);
        auto serialisierer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
        strom_.expires_never();
        strom_quelle_ = std::move(antwort.strom);
        bhttp::async_write_header(
            strom_, *serialisierer,
            [self = shared_from_this(), res, serialisierer](beast::error_code fehler, size_t) {
                if (fehler)
                    return self->strom_schliessen();
                self->strom_beginnen();
            });
    }

    void strom_beginnen() {
        strom_letzte_ = std::chrono::steady_clock::now();
        takt_ = std::max(strom_quelle_->takt(), std::chrono::milliseconds(1));
        strom_takt_.emplace(strom_.get_executor());
        takt_stellen();
        lesen_beobachten();
        pumpen();
    }

    void pumpen() {
        if (strom_zu_ || strom_schreibt_)
            return;
        std::string& teil = teil_;
        while (!strom_ende_ && ausgang_.size() < STROM_STUECK) {
            auto stand = strom_quelle_->naechstes(teil);
            if (stand == Strom::Stand::warten)
                break;
            if (stand == Strom::Stand::ende) {
                strom_ende_ = true;
                break;
            }
            ausgang_ += teil;
            teil.clear();
        }
        if (!ausgang_.empty())
            return stueck_schreiben();
        if (strom_ende_)
            return strom_beenden();
        strom_quelle_->wecken([schwach = weak_from_this()] {
            if (auto self = schwach.lock()) {
                Weckliste& liste = self->weckliste_;
                liste.eintragen(std::move(self));
            }
        });
    }

    void stueck_schreiben() {
        std::swap(draht_, ausgang_);
        ausgang_.clear();
        strom_schreibt_ = true;
        schreib_beginn_ = std::chrono::steady_clock::now();
        asio::async_write(strom_, bhttp::make_chunk(asio::buffer(draht_)),
                          [self = shared_from_this()](beast::error_code fehler, size_t) {
                              self->strom_schreibt_ = false;
                              if (fehler)
                                  return self->strom_schliessen();
                              self->strom_letzte_ = std::chrono::steady_clock::now();
                              self->pumpen();
                          });
    }

    void strom_beenden() {
        if (strom_quelle_->abbruch())
            return strom_schliessen();
        strom_schreibt_ = true;
        asio::async_write(
            strom_, bhttp::make_chunk_last(),
            [self = shared_from_this()](beast::error_code, size_t) { self->strom_schliessen(); });
    }

    void takt_stellen() {
        strom_takt_->expires_at(strom_letzte_ + takt_);
        strom_takt_->async_wait([self = shared_from_this()](beast::error_code fehler) {
            if (!fehler && !self->strom_zu_)
                self->takt_faellig();
        });
    }

    void takt_faellig() {
        auto jetzt = std::chrono::steady_clock::now();
        if (strom_schreibt_) {
            if (jetzt - schreib_beginn_ >= SCHREIB_FRIST)
                return strom_schliessen();
            strom_takt_->expires_at(jetzt +
                                    std::min<std::chrono::steady_clock::duration>(takt_, SCHREIB_FRIST));
            strom_takt_->async_wait([self = shared_from_this()](beast::error_code fehler) {
                if (!fehler && !self->strom_zu_)
                    self->takt_faellig();
            });
            return;
        }
        if (jetzt - strom_letzte_ >= takt_) {
            // The stream is asked first: one that has ended meanwhile (an expired session) ends now
            // instead of getting another comment.
            pumpen();
            if (strom_zu_)
                return;
            if (!strom_schreibt_) {
                ausgang_ = ":\n\n";
                stueck_schreiben();
            }
            strom_letzte_ = jetzt;
        }
        takt_stellen();
    }

    void lesen_beobachten() {
        strom_.async_read_some(asio::buffer(lese_rest_),
                               [self = shared_from_this()](beast::error_code fehler, size_t) {
                                   if (fehler)
                                       return self->strom_schliessen();
                                   self->lesen_beobachten();
                               });
    }

    void strom_schliessen() {
        if (strom_zu_)
            return;
        strom_zu_ = true;
        if (strom_takt_)
            strom_takt_->cancel();
        // Gives up the stream's subscription now, not when the last handler has run.
        strom_quelle_.reset();
        schliessen();
    }

    void schreiben(Antwort antwort, bool kopf_nur) {
        if (antwort.websocket) {
            if (upgrade_)
                return websocket_beginnen(std::move(antwort.websocket));
            antwort = Antwort::text(400, "Kein WebSocket-Upgrade.");
            schliessen_nach_ = true;
        }
        upgrade_.reset();
        if (antwort.fertig) {
            auto fertig = std::move(antwort.fertig);
            if (!schliessen_nach_) {
                strom_.expires_after(LEERLAUF_FRIST);
                asio::async_write(
                    strom_,
                    asio::buffer(fertig->draht.data(), kopf_nur ? fertig->kopf_laenge : fertig->draht.size()),
                    [self = shared_from_this(), fertig](beast::error_code fehler, size_t) {
                        if (fehler)
                            return self->schliessen();
                        self->kopf_lesen();
                    });
                return;
            }
            antwort.status = fertig->status;
            antwort.kopfzeilen = fertig->kopfzeilen;
            antwort.koerper = fertig->koerper;
        }
        if (antwort.strom && !kopf_nur)
            return strom_senden(std::move(antwort));
        if (antwort.datei)
            return datei_senden(std::move(antwort), kopf_nur);
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(11);
        res->result(static_cast<bhttp::status>(antwort.status));
        for (auto& [name, wert] : antwort.kopfzeilen)
            res->insert(name, wert);
        res->body() = std::move(antwort.koerper);
        res->prepare_payload();
        if (kopf_nur) {
            auto laenge = res->body().size();
            res->body().clear();
            res->content_length(laenge);
        }
        res->keep_alive(!schliessen_nach_);
        strom_.expires_after(LEERLAUF_FRIST);
        bhttp::async_write(strom_, *res, [self = shared_from_this(), res](beast::error_code fehler, size_t) {
            if (!fehler && self->ausleeren_nach_)
                return self->ausleeren();
            if (fehler || self->schliessen_nach_)
                return self->schliessen();
            self->kopf_lesen();
        });
    }

    // ---------------------------------------------------------------- file bodies
    //
    // The head carries the length; then the file goes out in pieces. Up to DATEI_STUECKE pieces are
    // read ahead on the worker pool (pread at their own offsets, so they may finish in any order);
    // the oldest goes on the wire as soon as it is there and the previous write is done, and its
    // buffer is read into again for the next offset.

    static constexpr size_t DATEI_STUECK = 1024 * 1024;
    static constexpr size_t DATEI_STUECKE = 3;

    struct DateiStueck {
        std::vector<char> puffer;
        size_t laenge = 0; // what is asked of this piece
        bool fertig = false;
        bool fehler = false;
    };

    void datei_senden(Antwort antwort, bool kopf_nur) {
        auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
        res->version(11);
        res->result(static_cast<bhttp::status>(antwort.status));
        for (auto& [name, wert] : antwort.kopfzeilen)
            res->insert(name, wert);
        res->content_length(antwort.datei->laenge);
        res->keep_alive(!schliessen_nach_);
        datei_ = std::move(antwort.datei);
        datei_pos_ = datei_->anfang;
        datei_rest_ = kopf_nur ? 0 : datei_->laenge;
        datei_zu_ = false;
        auto serialisierer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
        strom_.expires_after(SCHREIB_FRIST);
        bhttp::async_write_header(
            strom_, *serialisierer,
            [self = shared_from_this(), res, serialisierer](beast::error_code fehler, size_t) {
                if (fehler)
                    return self->datei_abbrechen();
                for (size_t i = 0; i < DATEI_STUECKE && self->datei_rest_ > 0; ++i)
                    self->datei_lesen(std::make_shared<DateiStueck>());
                self->datei_pumpen();
            });
    }

    void datei_lesen(std::shared_ptr<DateiStueck> stueck) {
        stueck->laenge = static_cast<size_t>(std::min<uint64_t>(DATEI_STUECK, datei_rest_));
        stueck->fertig = false;
        stueck->puffer.resize(stueck->laenge);
        const uint64_t pos = datei_pos_;
        datei_pos_ += stueck->laenge;
        datei_rest_ -= stueck->laenge;
        datei_stuecke_.push_back(stueck);
        lib::im_hintergrund([self = shared_from_this(), stueck, pos, datei = datei_] {
            size_t gelesen = 0;
            while (gelesen < stueck->laenge) {
                ssize_t n = ::pread(datei->fd, stueck->puffer.data() + gelesen, stueck->laenge - gelesen,
                                    static_cast<off_t>(pos + gelesen));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                gelesen += static_cast<size_t>(n);
            }
            // A file that shrank under the answer cannot fill the length the head promised.
            stueck->fehler = gelesen < stueck->laenge;
            asio::post(self->strom_.get_executor(), [self, stueck] {
                stueck->fertig = true;
                self->datei_pumpen();
            });
        });
    }

    void datei_pumpen() {
        if (datei_zu_ || datei_schreibt_)
            return;
        if (datei_stuecke_.empty()) {
            if (datei_rest_ == 0)
                return datei_fertig();
            return;
        }
        auto stueck = datei_stuecke_.front();
        if (!stueck->fertig)
            return;
        if (stueck->fehler)
            return datei_abbrechen();
        datei_schreibt_ = true;
        strom_.expires_after(SCHREIB_FRIST);
        asio::async_write(strom_, asio::buffer(stueck->puffer.data(), stueck->laenge),
                          [self = shared_from_this()](beast::error_code fehler, size_t) {
                              self->datei_schreibt_ = false;
                              if (fehler)
                                  return self->datei_abbrechen();
                              auto frei = std::move(self->datei_stuecke_.front());
                              self->datei_stuecke_.pop_front();
                              if (self->datei_rest_ > 0)
                                  self->datei_lesen(std::move(frei));
                              self->datei_pumpen();
                          });
    }

    void datei_fertig() {
        datei_.reset();
        if (schliessen_nach_)
            return schliessen();
        kopf_lesen();
    }

    void datei_abbrechen() {
        datei_zu_ = true;
        datei_stuecke_.clear();
        datei_.reset();
        schliessen();
    }

    void schliessen() {
        beast::error_code ec;
        strom_.socket().shutdown(tcp::socket::shutdown_send, ec);
        strom_.socket().close(ec);
    }

    void websocket_beginnen(std::shared_ptr<WsPartner> partner);

    beast::tcp_stream strom_;
    std::optional<bhttp::request<bhttp::string_body>> upgrade_;
    beast::flat_buffer puffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    std::optional<bhttp::request_parser<bhttp::file_body>> datei_parser_;
    std::filesystem::path datei_pfad_; // the body file while it is being read
    bool anfrage_halten_ = false;
    RoutenOptionen optionen_;
    Lauscher::Innen& innen_;
    Weckliste& weckliste_; // of this connection's thread
    bool schliessen_nach_ = false;
    bool ausleeren_nach_ = false; // the body is read away after the answer, before the close
    size_t ausgeleert_ = 0;
    std::unique_ptr<std::array<char, 64 * 1024>> ausleer_puffer_;
    bool erste_ = true; // no request head read yet

    // A streamed body, pumped on the strand.
    std::shared_ptr<Strom> strom_quelle_;
    std::string teil_;    // the piece being taken, kept so that its buffer is reused
    std::string ausgang_; // pieces gathered for the next chunk
    std::string draht_;   // the chunk being written
    std::optional<asio::steady_timer> strom_takt_;
    std::chrono::steady_clock::duration takt_{};
    std::chrono::steady_clock::time_point strom_letzte_;
    std::chrono::steady_clock::time_point schreib_beginn_;
    std::array<char, 256> lese_rest_{};

    bool strom_schreibt_ = false;
    bool strom_ende_ = false;
    bool strom_zu_ = false;

    // A file body, pumped on the connection's thread.
    std::shared_ptr<DateiTeil> datei_;
    uint64_t datei_pos_ = 0;  // the next offset to read
    uint64_t datei_rest_ = 0; // bytes not yet asked of the pool
    std::deque<std::shared_ptr<DateiStueck>> datei_stuecke_;
    bool datei_schreibt_ = false;
    bool datei_zu_ = false;
};

void Weckliste::eintragen(std::shared_ptr<Verbindung> verbindung) {
    bool posten = false;
    {
        std::lock_guard sperre(mutex_);
        faellig_.push_back(std::move(verbindung));
        posten = !gepostet_;
        gepostet_ = true;
    }
    if (posten)
        asio::post(io_, [this] { abarbeiten(); });
}

void Weckliste::abarbeiten() {
    if (dran_naechste_ == dran_.size()) {
        dran_.clear();
        dran_naechste_ = 0;
        std::lock_guard sperre(mutex_);
        // Streams woken while the last ones were pumped; the turns end only when none are left,
        // in the same hold that lets the next wake-up post again.
        std::swap(faellig_, dran_);
        if (dran_.empty()) {
            gepostet_ = false;
            return;
        }
    }
    // A few streams per turn: the thread's other connections (a request that sent the event, a
    // quick /api/info) are served between them instead of after hundreds of writes.
    size_t bis = std::min(dran_.size(), dran_naechste_ + JE_RUNDE);
    while (dran_naechste_ < bis)
        std::exchange(dran_[dran_naechste_++], nullptr)->pumpen();
    asio::post(io_, [this] { abarbeiten(); });
}

void Verbindung::websocket_beginnen(std::shared_ptr<WsPartner> partner) {
    strom_.expires_never();
    auto anfrage = std::move(*upgrade_);
    upgrade_.reset();
    auto sitzung = std::make_shared<WsSitzung>(std::move(strom_), std::move(partner), shared_from_this());
    sitzung->starten(std::move(anfrage));
}

// The answer beyond the bound of open connections.
const std::string& belegt_antwort() {
    static const std::string text = [] {
        std::string koerper =
            ausnahme_antwort(
                std::make_exception_ptr(lib::Fehler(503, "ueberlastet",
                                                    "Der Server hat gerade zu viele offene Verbindungen. "
                                                    "Bitte gleich noch einmal versuchen.")))
                .koerper;
        return "HTTP/1.1 503 Service Unavailable\r\ncontent-type: application/json\r\ncontent-length: " +
               std::to_string(koerper.size()) + "\r\nretry-after: 1\r\nconnection: close\r\n\r\n" + koerper;
    }();
    return text;
}

// Answers 503 and closes, without waiting: the few bytes fit the new socket's send buffer. What
// the client has sent already is read away first, so the close does not reset the connection
// before the client has read the answer.
void abweisen(tcp::socket socket) {
    beast::error_code ec;
    socket.non_blocking(true, ec);
    asio::write(socket, asio::buffer(belegt_antwort()), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    char rest[4096];
    for (int i = 0; i < 16 && !ec; ++i)
        socket.read_some(asio::buffer(rest), ec);
    socket.close(ec);
}

// Every few seconds: when no request came and no connection ended since the last look, the memory
// that the allocator keeps of earlier work (large answers, the arenas of threads that served a
// burst, thousands of ended streams) goes back to the system, once per quiet stretch.
constexpr std::chrono::seconds RUHE_TAKT{5};

void ruhe_pruefen(Lauscher::Innen& innen) {
    innen.ruhe_takt.expires_after(RUHE_TAKT);
    innen.ruhe_takt.async_wait([&innen](beast::error_code fehler) {
        if (fehler)
            return;
        uint64_t n =
            innen.anfragen.load(std::memory_order_relaxed) + innen.beendet.load(std::memory_order_relaxed);
        if (n == innen.anfragen_beim_takt && n != innen.anfragen_beim_zurueckgeben) {
            // On the worker pool: walking a large heap would hold up this thread's connections.
            lib::im_hintergrund([] { ::malloc_trim(0); });
            innen.anfragen_beim_zurueckgeben = n;
        }
        innen.anfragen_beim_takt = n;
        ruhe_pruefen(innen);
    });
}

void annehmen(Lauscher::Innen& innen) {
    size_t n = innen.naechster_io.fetch_add(1, std::memory_order_relaxed) % (innen.weitere_io.size() + 1);
    asio::io_context& ziel = n == 0 ? innen.io : *innen.weitere_io[n - 1];
    innen.acceptor.async_accept(ziel.get_executor(), [&innen](beast::error_code fehler, tcp::socket socket) {
        if (fehler == asio::error::operation_aborted)
            return;
        if (fehler) {
            // Mostly out of file descriptors: the connection stays in the backlog until one is free.
            // The pause grows from 10 ms to a second, so a lasting shortage costs no CPU.
            innen.pause_dauer = std::clamp(innen.pause_dauer * 2, std::chrono::milliseconds(10),
                                           std::chrono::milliseconds(1000));
            innen.annahme_pause.expires_after(innen.pause_dauer);
            innen.annahme_pause.async_wait([&innen](beast::error_code f) {
                if (!f)
                    annehmen(innen);
            });
            return;
        }
        innen.pause_dauer = std::chrono::milliseconds(0);
        if (innen.verbindungen.load() >= innen.verbindungen_max) {
            abweisen(std::move(socket));
        } else {
            beast::error_code ec;
            socket.set_option(tcp::no_delay(true), ec);
            std::make_shared<Verbindung>(std::move(socket), innen)->starten();
        }
        annehmen(innen);
    });
}

uint64_t dateigrenze() {
    rlimit grenze{};
    uint64_t dateien = 1024;
    if (getrlimit(RLIMIT_NOFILE, &grenze) == 0)
        dateien = grenze.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : grenze.rlim_cur;
    return dateien;
}

// ZELTA_VERBINDUNGEN_MAX, else three quarters of the open-file limit: the rest stays for the
// database, child programs, outbound connections and files.
size_t verbindungen_max_lesen() {
    if (auto wert = lib::umgebung_lesen("ZELTA_VERBINDUNGEN_MAX")) {
        if (auto zahl = lib::dezimal_lesen(*wert); zahl && *zahl > 0)
            return static_cast<size_t>(*zahl);
        std::fprintf(stderr, "ZELTA_VERBINDUNGEN_MAX: keine positive Zahl, die Vorgabe gilt\n");
    }
    uint64_t dateien = dateigrenze();
    return static_cast<size_t>(std::max<uint64_t>(1, dateien - dateien / 4));
}

} // namespace

std::shared_ptr<const FertigeAntwort> fertig_bauen(Antwort antwort) {
    // Built by the same serializer as every other answer, so the bytes are those it would write.
    bhttp::response<bhttp::string_body> res;
    res.version(11);
    res.result(static_cast<bhttp::status>(antwort.status));
    for (const auto& [name, wert] : antwort.kopfzeilen)
        res.insert(name, wert);
    res.body() = antwort.koerper;
    res.prepare_payload();
    res.keep_alive(true);
    auto fertig = std::make_shared<FertigeAntwort>();
    std::ostringstream text;
    text << res;
    fertig->draht = std::move(text).str();
    fertig->kopf_laenge = fertig->draht.size() - antwort.koerper.size();
    fertig->status = antwort.status;
    fertig->kopfzeilen = std::move(antwort.kopfzeilen);
    fertig->koerper = std::move(antwort.koerper);
    return fertig;
}

Lauscher::Lauscher(std::unique_ptr<Innen> innen) : innen_(std::move(innen)) {}
Lauscher::~Lauscher() = default;
Lauscher::Lauscher(Lauscher&&) noexcept = default;

std::variant<Lauscher, std::string> Lauscher::binden(const std::string& adresse) {
    auto innen = std::make_unique<Innen>();
    std::vector<tcp::endpoint> ziele;
    std::string letzter_fehler = "keine Adresse gefunden";
    size_t doppelpunkt = adresse.rfind(':');
    std::string host = doppelpunkt == std::string::npos ? adresse : adresse.substr(0, doppelpunkt);
    std::string port = doppelpunkt == std::string::npos ? "" : adresse.substr(doppelpunkt + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stoul(port) <= 65535;
    if (!ec && port_ok) {
        ziele.emplace_back(ip, static_cast<uint16_t>(std::stoul(port)));
    } else {
        tcp::resolver resolver(innen->io);
        auto ergebnisse = resolver.resolve(host, port, ec);
        if (ec)
            letzter_fehler = ec.message();
        else
            for (const auto& e : ergebnisse)
                ziele.push_back(e.endpoint());
    }
    for (const auto& ziel : ziele) {
        tcp::acceptor acceptor(innen->io);
        acceptor.open(ziel.protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ziel, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            letzter_fehler = ec.message();
            continue;
        }
        innen->acceptor = std::move(acceptor);
        return Lauscher(std::move(innen));
    }
    return letzter_fehler;
}

uint16_t Lauscher::port() const {
    beast::error_code ec;
    return innen_->acceptor.local_endpoint(ec).port();
}

void Lauscher::bedienen(const Router& router, ereignisse::ServerZustand& zustand, unsigned threads) {
    innen_->router = &router;
    innen_->zustand = &zustand;
    innen_->verbindungen_max = verbindungen_max_lesen();
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    // Each context holds three descriptors of its own (its poll set, its wake-up and its timer):
    // under a small open-file limit fewer threads leave them to the connections.
    threads = static_cast<unsigned>(std::clamp<uint64_t>(dateigrenze() / 64, 1, threads));
    using Waechter = asio::executor_work_guard<asio::io_context::executor_type>;
    std::vector<Waechter> waechter; // an idle context must not leave its run()
    for (unsigned i = 1; i < threads; ++i) {
        innen_->weitere_io.push_back(std::make_unique<asio::io_context>(1));
        waechter.push_back(asio::make_work_guard(*innen_->weitere_io.back()));
    }
    annehmen(*innen_);
    ruhe_pruefen(*innen_);
    // Work handed to an I/O thread by number (the wake-ups of many streams): thread 0 runs the
    // first context. Handed over from an I/O thread, it waits until that thread has finished the
    // work at hand: a request that published an event writes its answer first, before the woken
    // threads take the cores for the streams.
    lib::io_faeden_anmelden(threads, [innen = innen_.get()](size_t nummer, std::function<void()> arbeit) {
        auto ziel = [innen](size_t n) -> asio::io_context& {
            return n == 0 ? innen->io : *innen->weitere_io[n - 1];
        };
        const size_t eigener = lib::io_faden();
        if (eigener == lib::KEIN_IO_FADEN)
            return asio::post(ziel(nummer), std::move(arbeit));
        static thread_local std::vector<std::pair<size_t, std::function<void()>>> aufgeschoben;
        const bool erste = aufgeschoben.empty();
        aufgeschoben.emplace_back(nummer, std::move(arbeit));
        if (erste)
            asio::post(ziel(eigener), [ziel] {
                auto liste = std::exchange(aufgeschoben, {});
                for (auto& [n, a] : liste)
                    asio::post(ziel(n), std::move(a));
            });
    });
    std::vector<std::thread> weitere;
    for (size_t i = 0; i < innen_->weitere_io.size(); ++i)
        weitere.emplace_back([&io = *innen_->weitere_io[i], i] {
            lib::io_faden_markieren(i + 1);
            io.run();
        });
    lib::io_faden_markieren(0);
    innen_->io.run();
    lib::io_faeden_abmelden();
    lib::io_faden_markieren(lib::KEIN_IO_FADEN);
    // beenden() stops the first context; the others follow it.
    for (auto& io : innen_->weitere_io)
        io->stop();
    for (auto& t : weitere)
        t.join();
}

void Lauscher::beenden() {
    innen_->io.stop();
}

} // namespace http
