// The request measurement file: what one answer sends to its model, written as JSON for
// measuring. Nothing in the system reads these files.
#include "chats/chats.hpp"
#include "chats/lauf.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace chats {

namespace {

using nlohmann::json;

std::filesystem::path mess_ordner() {
    const char* home = std::getenv("HOME");
    std::filesystem::path basis = home && lib::utf8_gueltig(home) ? std::filesystem::path(home) : ".";
    return basis / "mess";
}

// Writes the file through a fresh neighbour (mode 0600) that replaces the old one in one step.
void datei_ersetzen(const std::filesystem::path& ziel, const std::string& inhalt) {
    std::string vorlaeufig = ziel.string() + ".neu-" + lib::zufall_kennung(6);
    int fd = ::open(vorlaeufig.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    size_t geschrieben = 0;
    bool gut = true;
    while (geschrieben < inhalt.size()) {
        ssize_t n = ::write(fd, inhalt.data() + geschrieben, inhalt.size() - geschrieben);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            gut = false;
            break;
        }
        geschrieben += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        gut = false;
    if (!gut || std::rename(vorlaeufig.c_str(), ziel.c_str()) != 0)
        ::unlink(vorlaeufig.c_str());
}

} // namespace

json teile_als_json(const std::vector<std::pair<std::string, std::string>>& teile) {
    json liste = json::array();
    for (const auto& [name, text] : teile)
        liste.push_back(json::array({name, text}));
    return liste;
}

bool anfrage_messdatei_an(db::Datenbank::Sperre& db) {
    return db::einstellung_lesen(db.verbindung(), "mess.anfrage").value_or("") == "an";
}

void anfrage_messdatei_schreiben(db::Datenbank& datenbank, const std::string& nachricht_id,
                                 const std::vector<std::pair<std::string, std::string>>& teile,
                                 const modelle::ModellAnfrage& anfrage,
                                 const std::vector<modelle::WerkzeugDefinition>& alle_werkzeuge) {
    bool an = false;
    try {
        auto db = datenbank.sperren();
        an = anfrage_messdatei_an(db);
    } catch (const std::exception&) {
        return;
    }
    anfrage_messdatei_schreiben(an, nachricht_id, teile, anfrage, alle_werkzeuge);
}

void anfrage_messdatei_schreiben(bool an, const std::string& nachricht_id,
                                 const std::vector<std::pair<std::string, std::string>>& teile,
                                 const modelle::ModellAnfrage& anfrage,
                                 const std::vector<modelle::WerkzeugDefinition>& alle_werkzeuge) {
    if (!an)
        return;
    try {
        auto ordner = mess_ordner();
        std::error_code fehler;
        std::filesystem::create_directories(ordner, fehler);

        json koerper = modelle::anthropic::anfrage_bauen(anfrage);
        json verlauf = json::array();
        if (auto it = koerper.find("messages"); it != koerper.end() && it->is_array())
            verlauf = std::move(*it);

        // json keeps its members in name order, which is the order the file promises.
        json datei = {{"modell", anfrage.modell},
                      {"system", anfrage.system},
                      {"teile", teile_als_json(teile)},
                      {"verlauf", std::move(verlauf)},
                      {"werkzeuge", modelle::anthropic::werkzeug_liste(anfrage.werkzeuge)},
                      {"werkzeuge_alle", modelle::anthropic::werkzeug_liste(alle_werkzeuge)},
                      {"werkzeuge_ganz", alle_werkzeuge.size()}};
        datei_ersetzen(ordner / ("anfrage-" + nachricht_id + ".json"),
                       datei.dump(-1, ' ', false, json::error_handler_t::replace));
    } catch (const std::exception&) {
        // A measuring aid: nothing of it may disturb the answer.
    }
}

} // namespace chats
