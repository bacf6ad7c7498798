-- Rights per file or folder of the work folder (path relative to it, valid
-- for everything below): lesen, schreiben, or gesperrt for agents.
CREATE TABLE datei_rechte (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    pfad TEXT NOT NULL,
    recht TEXT NOT NULL CHECK (recht IN ('lesen', 'schreiben', 'gesperrt')),
    geaendert_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, pfad)
);

-- Folder on the PC of a project stored locally; NULL = only on the server.
ALTER TABLE projekte ADD COLUMN lokal_pfad TEXT;
