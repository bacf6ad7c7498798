#pragma once
// The built-in git: shared types, hashes and the entry that takes git command lines.
#include "basis/basis.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eigen_git {

// 20 raw bytes of a SHA-1 object id.
struct ObjektId {
    std::array<uint8_t, 20> b{};
    auto operator<=>(const ObjektId&) const = default;
    bool operator==(const ObjektId&) const = default;
    bool ist_null() const;
};

struct ObjektIdHash {
    size_t operator()(const ObjektId& id) const noexcept;
};

// Outcome of one built-in git command.
struct GitAusgabe {
    std::string aus;
    std::string err;
    int32_t code = 0;
};

// A value or an error text. Storage failures are plain texts that the commands print.
template <class T> struct Erg {
    std::optional<T> w;
    std::string fehler;
    bool ok() const { return w.has_value(); }
    T& operator*() { return *w; }
    const T& operator*() const { return *w; }
    T* operator->() { return &*w; }
    const T* operator->() const { return &*w; }
    static Erg fehl(std::string text) {
        Erg e;
        e.fehler = std::move(text);
        return e;
    }
    Erg() = default;
    Erg(T wert) : w(std::move(wert)) {}
};

// No value: nullopt on success, the error text otherwise.
using Fehlertext = std::optional<std::string>;

// "-c" settings of the command line: (lower-cased key, value) in the given order.
using KonfigPaare = std::vector<std::pair<std::string, std::string>>;

// --- hex and ids ---
std::string id_hex(const ObjektId& id);
std::optional<ObjektId> id_aus_hex(std::string_view text);
using basis::hex_anhaengen;
std::string kurz_id(const ObjektId& id);
bool ist_hex40(std::string_view text);

// --- hashes ---
// Incremental SHA-1 (object ids, index trailer).
class Sha1 {
  public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void feed(const void* daten, size_t n);
    void feed(std::string_view s) { feed(s.data(), s.size()); }
    std::array<uint8_t, 20> abschliessen();

  private:
    void* ctx_;
};
std::array<uint8_t, 20> sha1(std::string_view daten);
using basis::sha256_hex;

struct ManifestPosten {
    std::string kennung;
    uint64_t groesse = 0;
    std::string sha256;
};
// SHA-256 over "kennung\tgroesse\tsha256\n" of the items in stable kennung order.
std::string manifest_pruefsumme(std::vector<ManifestPosten> posten);

// --- outcomes ---
GitAusgabe fehler_ausgabe(int32_t code, std::string text);
GitAusgabe fehler_text_ausgabe(int32_t code, std::string_view text);
std::string pfade_zeilen(const std::vector<std::string>& pfade);
std::string paare_zeilen(const std::vector<std::pair<std::string, std::string>>& paare);

// --- small text helpers shared by the modules ---
// ASCII white space only, as git's own files have it.
using basis::trimmen;
// Replaces invalid UTF-8 sequences with U+FFFD.
std::string utf8_reparieren(std::string_view s);
// Whole file; nullopt when it cannot be read (absent, a folder, no access).
std::optional<std::string> datei_lesen(const std::filesystem::path& p);
// Writes a file whole (created or truncated); the operating system's text on failure.
Fehlertext datei_schreiben(const std::filesystem::path& p, std::string_view daten);
// Path as "/"-separated text.
std::string pfad_text(const std::filesystem::path& p);

// --- entry of command lines ---
// Splits a command line into words the way a plain shell would, refusing shell syntax.
std::optional<std::vector<std::string>> befehlszeile_zerlegen(std::string_view zeile);

// Global options and the command word; nullopt = declined (left to a real git).
std::optional<GitAusgabe> git_befehl_starten(const std::vector<std::string>& woerter,
                                             const std::filesystem::path& ordner);

// A full command line; nullopt = declined (the shell runs it).
std::optional<GitAusgabe> git_zeile_ausfuehren(std::string_view zeile, const std::filesystem::path& ordner);

// The path of a real git on PATH, if any.
std::optional<std::filesystem::path> echtes_git_finden();

// The shell's git command: the built-in git, else a real git (hooks and helpers off, time limit),
// else the not-built-in message.
GitAusgabe git_befehl(const std::vector<std::string>& woerter, const std::filesystem::path& ordner);

// The index of the command word: the global options before it ("-C" and "-c" with their value,
// "-P", "--no-pager", "--no-optional-locks") are skipped.
size_t git_optionen_ende(const std::vector<std::string>& woerter);

// The child run of a real git: the protecting options, an allowlisted environment with prompts off,
// input closed, output kept up to 16 MiB, the time limit. Callers may narrow it before they run it.
basis::ProzessAuftrag echtes_git_auftrag(const std::filesystem::path& git,
                                         const std::vector<std::string>& woerter,
                                         const std::filesystem::path& ordner, int sekunden = 120);
// Runs a prepared order of a real git: its output, its exit code, or 128 with the reason.
GitAusgabe echtes_git_lauf(const basis::ProzessAuftrag& auftrag, int sekunden);

// Whether git runs a program named by this configuration key (as git lists it: section and name in
// lower case): filters, signing, ssh, editor, prompts, credential helpers, diff and merge drivers,
// includes, upload and receive programs, and transports allowed other than "never".
bool programm_schluessel(std::string_view schluessel, std::string_view wert);
// Whether the key leads git's connections elsewhere: address rewrites (url.*.insteadOf,
// url.*.pushInsteadOf), proxies, resolved addresses (http.curloptResolve) and every setting for one
// address (http.<address>.*), which would win over the switches of the command line.
bool umleitung_schluessel(std::string_view schluessel);

// The child run of a real git on a folder that agents or other accounts can write: the order of
// echtes_git_auftrag without the machine's and the user's configuration, after a look at the
// configuration git would read there (the repository's files with their includes, and the "-c"
// options of the words). A key that runs a program, or a configuration git itself can't read,
// refuses the run: the text says why, and nothing of the repository's configuration ran. With
// `verbindung_fest` (a fetch or push held to a checked address) the repository's configuration may
// neither rewrite addresses nor set proxies, resolved addresses or other settings for one address.
Erg<basis::ProzessAuftrag> fremdes_git_auftrag(const std::filesystem::path& git,
                                               const std::vector<std::string>& woerter,
                                               const std::filesystem::path& ordner, int sekunden = 120,
                                               bool verbindung_fest = false);
// Runs it like echtes_git_ausfuehren; a refusal is exit 128 with its text on standard error.
GitAusgabe fremdes_git_ausfuehren(const std::filesystem::path& git, const std::vector<std::string>& woerter,
                                  const std::filesystem::path& ordner, int sekunden = 120);

// Runs a real git with hooks, fsmonitor and external helpers switched off and a time limit.
GitAusgabe echtes_git_ausfuehren(const std::filesystem::path& git, const std::vector<std::string>& woerter,
                                 const std::filesystem::path& ordner, int sekunden = 120);

} // namespace eigen_git
