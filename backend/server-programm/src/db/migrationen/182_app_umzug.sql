-- Move of desktop-app chats from the cloud server into the local server. The
-- moved chat stays on the cloud side, read-only, with the time of the move.
ALTER TABLE chats ADD COLUMN umgezogen_at TEXT;

-- Cloud side of the move: counts only.
CREATE TABLE IF NOT EXISTS umzug_stand (
    konto_id TEXT PRIMARY KEY,
    zahlen TEXT NOT NULL DEFAULT '{}',
    zeilen INTEGER NOT NULL DEFAULT 0,
    gestartet_at TEXT,
    fertig_at TEXT
);

-- Local side of the move: which cloud rows (key per table) are already taken
-- over, so that a second run changes nothing.
CREATE TABLE IF NOT EXISTS umzug_schluessel (
    konto_id TEXT NOT NULL,
    tabelle TEXT NOT NULL,
    schluessel TEXT NOT NULL,
    PRIMARY KEY (konto_id, tabelle, schluessel)
);

-- Project sync between devices: base data and folder tree (path, size, hash)
-- per device, never file contents.
CREATE TABLE IF NOT EXISTS projekt_abgleich (
    konto_id TEXT NOT NULL,
    geraet TEXT NOT NULL,
    projekt_id TEXT NOT NULL,
    grunddaten TEXT NOT NULL DEFAULT '{}',
    baum TEXT NOT NULL DEFAULT '[]',
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, geraet, projekt_id)
);
