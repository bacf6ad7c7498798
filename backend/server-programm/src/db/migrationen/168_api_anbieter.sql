-- Switch per provider whether it may be used through the API; a provider
-- without a row is allowed.
CREATE TABLE IF NOT EXISTS api_anbieter (
    anbieter TEXT PRIMARY KEY,
    freigegeben INTEGER NOT NULL DEFAULT 1 CHECK (freigegeben IN (0, 1)),
    geaendert_at TEXT NOT NULL
);
