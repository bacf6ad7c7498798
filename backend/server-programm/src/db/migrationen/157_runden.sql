-- One row per model round of an answer: per model call of the tool loop, per
-- step of a command-line run, and one for the source check. The rows of an
-- answer add up to its token columns. quelle is api, befehlszeile or pruefer;
-- ergebnis is text, werkzeug, fehler, grenze or abgebrochen.
CREATE TABLE IF NOT EXISTS modell_runden (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    nachricht_id TEXT NOT NULL REFERENCES nachrichten(id) ON DELETE CASCADE,
    chat_id TEXT NOT NULL,
    konto_id TEXT NOT NULL,
    projekt_id TEXT,
    rollenlauf_id TEXT,
    runde INTEGER NOT NULL,
    schritt INTEGER NOT NULL DEFAULT 0,
    quelle TEXT NOT NULL,
    anbieter TEXT,
    modell TEXT,
    abo_id TEXT,
    ort TEXT,
    tokens_ein INTEGER NOT NULL DEFAULT 0,
    tokens_cache INTEGER NOT NULL DEFAULT 0,
    tokens_cache_neu INTEGER NOT NULL DEFAULT 0,
    tokens_aus INTEGER NOT NULL DEFAULT 0,
    kontext INTEGER,
    start_at TEXT NOT NULL,
    dauer_ms INTEGER,
    werkzeuge INTEGER NOT NULL DEFAULT 0,
    ergebnis TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_modell_runden_nachricht ON modell_runden(nachricht_id, runde, schritt);
CREATE INDEX IF NOT EXISTS idx_modell_runden_konto ON modell_runden(konto_id, start_at);

-- Round and step in which a tool call was requested; NULL for older calls.
ALTER TABLE werkzeug_aufrufe ADD COLUMN runde INTEGER;
ALTER TABLE werkzeug_aufrufe ADD COLUMN schritt INTEGER;
