-- Invoices drafted by the model: template and price list per account, rules
-- learned from corrections, and the drafts. Prices are in cent.

CREATE TABLE rechnung_vorlage (
    konto_id TEXT PRIMARY KEY REFERENCES konten(id) ON DELETE CASCADE,
    kopf TEXT NOT NULL DEFAULT '{}',
    pflichtfelder TEXT NOT NULL DEFAULT '[]',
    seriennummer_muster TEXT NOT NULL DEFAULT '',
    beispiel INTEGER NOT NULL DEFAULT 0,
    geaendert_at TEXT NOT NULL
);

CREATE TABLE rechnung_preise (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    artikel TEXT NOT NULL,
    preis_cent INTEGER NOT NULL,
    einheit TEXT NOT NULL DEFAULT 'Stück',
    seriennummer INTEGER NOT NULL DEFAULT 0,
    UNIQUE(konto_id, artikel)
);

-- feld: preis, einheit, artikel, kunde or anschrift; schluessel names the
-- article or customer the rule is about.
CREATE TABLE rechnung_regeln (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    text TEXT NOT NULL,
    feld TEXT NOT NULL,
    schluessel TEXT NOT NULL DEFAULT '',
    wert TEXT NOT NULL DEFAULT '',
    rechnung_id TEXT,
    aus_korrektur_at TEXT NOT NULL
);

CREATE INDEX rechnung_regeln_konto ON rechnung_regeln(konto_id, feld, schluessel);

CREATE TABLE rechnungen (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    auftrag TEXT NOT NULL DEFAULT '',
    daten TEXT NOT NULL,
    anbieter TEXT,
    modell TEXT,
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

CREATE INDEX rechnungen_konto ON rechnungen(konto_id, geaendert_at);
