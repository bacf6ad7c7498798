-- Program tokens may expire; NULL keeps them valid without end.
ALTER TABLE programm_tokens ADD COLUMN laeuft_ab_at TEXT;

-- Status of the desktop app per account, written on every bridge connection so
-- that command-line processes can read it.
CREATE TABLE IF NOT EXISTS geraete_status (
    konto_id TEXT PRIMARY KEY REFERENCES konten(id) ON DELETE CASCADE,
    verbunden INTEGER NOT NULL DEFAULT 0,
    name TEXT NOT NULL DEFAULT '',
    version TEXT NOT NULL DEFAULT '',
    plattform TEXT NOT NULL DEFAULT '',
    seit TEXT,
    zuletzt_at TEXT,
    getrennt_at TEXT
);
