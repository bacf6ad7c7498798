#pragma once
// Which stored pieces of runs fetched between home-network nodes an account's retention pass
// deletes, and why. A pure function of its inputs: no database, no files.
#include <cstdint>
#include <string>
#include <vector>

namespace frist {

struct Stueck {
    std::string name; // "werkzeug" holds the tool-call data
    uint64_t groesse = 0;
};

struct GeholterLauf {
    std::string chat_id;
    std::vector<Stueck> stuecke;
    int64_t bezug = 0;   // seconds since 1970: end of the run, not before the retention start
    bool geholt = false; // fetched onto the device with its checksum record
    bool laeuft = false; // an answer of the chat is still running
};

struct Regeln {
    int64_t app_tage = 3;
    int64_t web_tage = 30;
    int64_t gross_mb = 100;
    int64_t konto_gb = 50;
};

struct Loeschung {
    std::string chat_id;
    std::string name;
    uint64_t groesse = 0;
    int grund = 0; // 0 fetched, 1 app days over, 2 large item, 3 account total
    bool operator==(const Loeschung&) const = default;
};

std::vector<Loeschung> loeschplan_erstellen(bool hat_app, const std::vector<GeholterLauf>& laeufe,
                                            int64_t jetzt, const Regeln& regeln);

} // namespace frist
