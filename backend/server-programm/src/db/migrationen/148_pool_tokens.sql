-- Token kinds for weighting pool usage: cache reads and writes, estimated extra
-- thinking tokens and the thinking level of the call.
ALTER TABLE buchungen ADD COLUMN tokens_cache INTEGER;
ALTER TABLE buchungen ADD COLUMN tokens_cache_neu INTEGER;
ALTER TABLE buchungen ADD COLUMN tokens_denk_extra INTEGER;
ALTER TABLE buchungen ADD COLUMN denk TEXT;

-- Tokens an answer wrote into the prompt cache.
ALTER TABLE nachrichten ADD COLUMN tokens_cache_neu INTEGER;

-- Token mix of a capacity measurement (JSON, 16 numbers) and the hours since
-- the previous measurement of the same subscription.
ALTER TABLE abo_messung ADD COLUMN vektor TEXT;
ALTER TABLE abo_messung ADD COLUMN stunden REAL;

-- History of the estimated token weights with their quality.
CREATE TABLE IF NOT EXISTS pool_gewichte_verlauf (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    anlass TEXT NOT NULL,
    quelle TEXT NOT NULL,
    w TEXT NOT NULL,
    r5 REAL NOT NULL,
    r7 REAL NOT NULL,
    n INTEGER NOT NULL,
    r2 REAL NOT NULL,
    rmse_pp REAL NOT NULL,
    rmse_start_pp REAL NOT NULL,
    kappa REAL NOT NULL
);

-- Units per 1 % usage, per subscription and window.
CREATE TABLE IF NOT EXISTS pool_kalibrierung (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    abo_id TEXT NOT NULL,
    fenster TEXT NOT NULL,
    einheiten_je_prozent REAL,
    r2 REAL,
    abweichung_pp REAL,
    n INTEGER
);

CREATE INDEX IF NOT EXISTS idx_pool_kalibrierung_abo ON pool_kalibrierung(abo_id, fenster, id);

-- Continuous check of the estimate against the usage the provider reports.
CREATE TABLE IF NOT EXISTS pool_pruefung (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    abo_id TEXT NOT NULL,
    fenster TEXT NOT NULL,
    echt_pp REAL NOT NULL,
    schaetzung_pp REAL NOT NULL,
    abweichung_pp REAL NOT NULL,
    stunden REAL NOT NULL DEFAULT 0,
    aktiv INTEGER NOT NULL DEFAULT 0
);

CREATE INDEX IF NOT EXISTS idx_pool_pruefung_abo ON pool_pruefung(abo_id, fenster, id);
