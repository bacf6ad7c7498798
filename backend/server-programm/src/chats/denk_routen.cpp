// The routes of the time-limited release of the thinking level "max". Releases live only in the
// process-wide release table, so they end with the process.
#include "chats/chats.hpp"
#include "chats/denkstufe.hpp"
#include "chats/lauf.hpp"
#include "zugang/zugang.hpp"

namespace chats {

namespace {
constexpr int64_t FREIGABE_DAUER_S = 600;
}

http::Antwort denk_max_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto freigabe = max_freigabe_lesen(wer.konto.id, lib::jetzt_ms());
    return http::Antwort::json({{"restzeit_s", freigabe.da ? freigabe.ms_uebrig / 1000 : 0},
                                {"dauer_s", FREIGABE_DAUER_S},
                                {"mitglied", wer.konto.rolle == "mitglied"},
                                {"frueher", freigabe.da}});
}

http::Antwort denk_max_freigeben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    max_freigabe_setzen(wer.konto.id, lib::jetzt_ms());
    return http::Antwort::json({{"restzeit_s", FREIGABE_DAUER_S}});
}

} // namespace chats
