-- Checksum (SHA-256 over the manifest) with which the app confirmed a fetched
-- run. Runs fetched before this table have none and are fetched again.
CREATE TABLE IF NOT EXISTS lauf_holung_summe (
    konto_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    summe TEXT NOT NULL,
    at TEXT NOT NULL,
    PRIMARY KEY (konto_id, chat_id)
);
