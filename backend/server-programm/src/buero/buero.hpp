#pragma once
// The office view of agents. So far only the agent of a chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace buero {

struct ChatAgent {
    std::string id;
    std::string art; // "manager" or "helfer"
    std::string auftrag;
    std::optional<std::string> ordner; // the project's folder
    std::optional<std::string> projekt_id;
    std::string konto_id;
    std::vector<std::string> helfer; // names of its helpers, sorted
};

// The agent whose chat this is; nothing when the chat has none. Database errors propagate.
std::optional<ChatAgent> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id);

// The readable text of an office file (docx, xlsx, xlsm, pptx, xls, ods, csv, pdf), or an error
// text. The office reader is not part of this server yet: every file answers the error text.
struct DateiText {
    std::string text;
    std::optional<std::string> fehler;
};
DateiText datei_als_text(std::string_view name, std::string_view inhalt);

// ---------------------------------------------------------------- documents of a report
// One numbered source of a report as the document builders show it.
struct ExportQuelle {
    int64_t nr = 0;
    std::string titel;
    std::string url;
};

// A4 PDF (Helvetica, WinAnsi): the title, the Markdown lines and, when there are any, the sources.
std::string pdf_aus_text(const std::string& titel, const std::string& text,
                         const std::vector<ExportQuelle>& quellen);

} // namespace buero

namespace buero::exportieren {

// A complete HTML page of the report: citations link to their source, sources as an ordered list.
// A source address becomes a link only when it is http or https.
std::string html_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// A .docx package of exactly three parts (content types, relations, document), A4.
std::string docx_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// Whether the address starts with "http://" or "https://" (letter case ignored).
bool web_adresse(std::string_view url);

} // namespace buero::exportieren
