-- Undo store of the project preview: the state of each file before the last
-- discard, one generation per project. inhalt NULL: the file did not exist.
-- Rows are found by (projekt_id, konto_id); the table needs no index.
CREATE TABLE IF NOT EXISTS vorschau_rueck (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    projekt_id TEXT NOT NULL,
    konto_id TEXT NOT NULL,
    pfad TEXT NOT NULL,
    voll TEXT NOT NULL,
    inhalt BLOB,
    ts TEXT NOT NULL
);
