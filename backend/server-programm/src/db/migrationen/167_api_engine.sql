-- Which models of an account's local engine may be offered through the API,
-- and on which graphics cards (JSON).
CREATE TABLE IF NOT EXISTS api_modelle (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    modell TEXT NOT NULL,
    freigegeben INTEGER NOT NULL DEFAULT 1,
    karten TEXT,
    PRIMARY KEY (konto_id, modell)
);

-- Per key: allowed models (JSON list; NULL = all released) and a daily token
-- limit (NULL = none).
ALTER TABLE api_schluessel ADD COLUMN modelle TEXT;
ALTER TABLE api_schluessel ADD COLUMN tageslimit_tokens INTEGER;
