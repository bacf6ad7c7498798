-- Further normalised sign-in names, so one account can be reached under
-- several names.
CREATE TABLE konto_alias (
    alias_norm TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    erstellt_at TEXT NOT NULL
);
