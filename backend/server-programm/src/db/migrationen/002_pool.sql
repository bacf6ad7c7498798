-- Provider accounts (subscriptions and API keys), the bookings ledger and
-- the weekly bonus marks. Money is in millionths of a US dollar.

CREATE TABLE abos (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    anbieter TEXT NOT NULL CHECK (anbieter IN ('claude', 'openai', 'xai', 'gemini', 'openrouter', 'engine')),
    art TEXT NOT NULL CHECK (art IN ('abo', 'api')),
    bezeichnung TEXT NOT NULL,
    plan TEXT,
    zugang TEXT,
    im_pool INTEGER NOT NULL DEFAULT 0 CHECK (im_pool IN (0, 1)),
    aktiv INTEGER NOT NULL DEFAULT 1 CHECK (aktiv IN (0, 1)),
    auslastung_5h REAL,
    auslastung_7d REAL,
    auslastung_at TEXT,
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL,
    UNIQUE (konto_id, bezeichnung)
);

-- The pool looks up usable subscriptions per provider.
CREATE INDEX idx_abos_pool ON abos(anbieter, im_pool, aktiv);

-- Every movement is one row: positive amounts are credits, negative ones use.
CREATE TABLE buchungen (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    art TEXT NOT NULL CHECK (art IN ('eigen', 'pool', 'fremd', 'bonus', 'korrektur')),
    betrag_mikro INTEGER NOT NULL,
    wert_mikro INTEGER NOT NULL,
    abo_id TEXT REFERENCES abos(id) ON DELETE SET NULL,
    nutzer_id TEXT REFERENCES konten(id) ON DELETE SET NULL,
    vorgang TEXT,
    anbieter TEXT,
    modell TEXT,
    tokens_ein INTEGER,
    tokens_aus INTEGER,
    text TEXT
);

CREATE INDEX idx_buchungen_vorgang ON buchungen(vorgang);
CREATE INDEX idx_buchungen_konto ON buchungen(konto_id, ts);

-- A bonus is given at most once per subscription and week.
CREATE TABLE bonus_vergeben (
    abo_id TEXT NOT NULL REFERENCES abos(id) ON DELETE CASCADE,
    woche TEXT NOT NULL,
    PRIMARY KEY (abo_id, woche)
);
