#pragma once
// Inner pieces of the runtime routes, shared by the files of this folder.
#include "laufzeit/laufzeit.hpp"

#include <SQLiteCpp/Column.h>

namespace laufzeit {

// The reason written by every task and emergency stop.
inline constexpr const char* STOPP_GRUND = "Gestoppt (Not-Aus, Aufgaben- oder Bildschirm-Stopp)";

// A text column as JSON, null for NULL.
nlohmann::json text_oder_null(const SQLite::Column& spalte);
// getString() turns NULL into "", but a NULL in a text member of a view is a broken row: throws
// SQLite::Exception.
std::string text_pflicht(const SQLite::Column& spalte);

// Ends the task as failed with the text and now as its end; database errors propagate.
void aufgabe_scheitern(db::Datenbank::Sperre& db, const std::string& aufgabe_id, const std::string& fehler);

bool anbieter_erlaubt(db::Datenbank::Sperre& db, const Dienste& dienste, const Kennung& wer,
                      const std::string& anbieter);
std::optional<std::pair<std::string, std::string>> vorgabe_modell_waehlen(ereignisse::ServerZustand& zustand,
                                                                          db::Datenbank::Sperre& db,
                                                                          const Dienste& dienste,
                                                                          const Kennung& wer);
// A helper's chat hangs under its manager's chat; failures are ignored.
void helfer_chat_unterordnen(db::Datenbank::Sperre& db, const std::string& chat_id,
                             const std::string& manager_id);

http::Antwort agent_anlegen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand);
http::Antwort agent_aendern(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand);
http::Antwort agenten_auflisten(const Dienste& dienste, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand);
http::Antwort agent_loeschen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand);
http::Antwort aufgabe_neu(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort aufgaben_des_agenten(const Dienste& dienste, http::Anfrage& anfrage,
                                   ereignisse::ServerZustand& zustand);
http::Antwort aufgaben_liste(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand);
http::Antwort not_aus_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand);
http::Antwort not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand);
http::Antwort eigener_not_aus_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                                    ereignisse::ServerZustand& zustand);
http::Antwort eigener_not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                                       ereignisse::ServerZustand& zustand);
http::Antwort konto_not_aus_schalten(const Dienste& dienste, http::Anfrage& anfrage,
                                     ereignisse::ServerZustand& zustand);
http::Antwort stand_lesen(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// Task views of "SELECT <view columns> FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE <rest>"
// with ?1 bound to the value.
nlohmann::json aufgaben_abfragen(db::Datenbank::Sperre& db, const std::string& rest, const std::string& wert);
http::Antwort aufgabe_antworten(const Dienste& dienste, http::Anfrage& anfrage,
                                ereignisse::ServerZustand& zustand);
http::Antwort projekt_neu(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort projekte_holen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand);
http::Antwort git_stand(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort git_holen(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort pruefung_liefern(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand);
http::Antwort edit_log_lesen(const Dienste& dienste, http::Anfrage& anfrage,
                             ereignisse::ServerZustand& zustand);
http::Antwort projekt_loeschen(const Dienste& dienste, http::Anfrage& anfrage,
                               ereignisse::ServerZustand& zustand);
http::Antwort stand_seite_erstellen(const Dienste& dienste, http::Anfrage& anfrage,
                                    ereignisse::ServerZustand& zustand);
http::Antwort git_schieben(const Dienste& dienste, http::Anfrage& anfrage,
                           ereignisse::ServerZustand& zustand);
http::Antwort aufgabe_stopp(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand);

} // namespace laufzeit
