-- Accounts and everything needed to sign in: sessions, devices, codes,
-- invitations, rights, the mail outbox, settings and the audit log.

CREATE TABLE konten (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    email_norm TEXT NOT NULL UNIQUE,
    anzeigename TEXT NOT NULL,
    passwort_hash TEXT NOT NULL,
    rolle TEXT NOT NULL DEFAULT 'mitglied' CHECK (rolle IN ('staff', 'mitglied', 'support')),
    hauptnutzer INTEGER NOT NULL DEFAULT 0 CHECK (hauptnutzer IN (0, 1)),
    totp_geheimnis TEXT,
    totp_neu TEXT,
    email_bestaetigt_at TEXT,
    sprache TEXT NOT NULL DEFAULT 'de' CHECK (sprache IN ('de', 'en')),
    thema TEXT NOT NULL DEFAULT 'system' CHECK (thema IN ('system', 'hell', 'dunkel')),
    gesperrt_at TEXT,
    gesperrt_grund TEXT,
    herkunft TEXT NOT NULL DEFAULT 'neu' CHECK (herkunft IN ('neu', 'uebernommen')),
    erstellt_at TEXT NOT NULL,
    geaendert_at TEXT NOT NULL
);

-- There is exactly one owner; a second row with hauptnutzer = 1 is refused.
CREATE UNIQUE INDEX idx_konten_ein_hauptnutzer ON konten(hauptnutzer) WHERE hauptnutzer = 1;

-- Two-factor backup codes, only as hashes.
CREATE TABLE ersatz_codes (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    code_hash TEXT NOT NULL,
    benutzt_at TEXT,
    PRIMARY KEY (konto_id, code_hash)
);

-- Rights as (right, target) pairs; target '' means general.
CREATE TABLE konto_rechte (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    recht TEXT NOT NULL,
    ziel TEXT NOT NULL DEFAULT '',
    erteilt_von TEXT REFERENCES konten(id) ON DELETE SET NULL,
    erteilt_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, recht, ziel)
);

CREATE TABLE geraete (
    id TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    kennung TEXT NOT NULL,
    name TEXT NOT NULL,
    plattform TEXT,
    art TEXT NOT NULL CHECK (art IN ('web', 'app', 'mobile')),
    letzte_ip TEXT,
    erstellt_at TEXT NOT NULL,
    zuletzt_at TEXT NOT NULL,
    UNIQUE (konto_id, kennung)
);

-- The session token itself is never stored, only its SHA-256.
CREATE TABLE sitzungen (
    id TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL UNIQUE,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    geraet_id TEXT NOT NULL REFERENCES geraete(id) ON DELETE CASCADE,
    erstellt_at TEXT NOT NULL,
    ablauf_at TEXT NOT NULL,
    zuletzt_at TEXT NOT NULL
);

CREATE INDEX idx_sitzungen_konto ON sitzungen(konto_id);

-- Sign-ins that passed the password and wait for the two-factor code.
CREATE TABLE anmelde_vorgaenge (
    token_hash TEXT PRIMARY KEY,
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    geraet_json TEXT NOT NULL,
    versuche INTEGER NOT NULL DEFAULT 0,
    ablauf_at TEXT NOT NULL
);

-- One row per failed attempt; the rate limit counts rows per key and time.
CREATE TABLE fehlversuche (
    schluessel TEXT NOT NULL,
    ts TEXT NOT NULL
);

CREATE INDEX idx_fehlversuche ON fehlversuche(schluessel, ts);

-- One pending code per account and purpose; a new code replaces the old one.
CREATE TABLE email_codes (
    konto_id TEXT NOT NULL REFERENCES konten(id) ON DELETE CASCADE,
    zweck TEXT NOT NULL CHECK (zweck IN ('bestaetigen', 'passwort')),
    code_hash TEXT NOT NULL,
    ablauf_at TEXT NOT NULL,
    PRIMARY KEY (konto_id, zweck)
);

CREATE TABLE postausgang (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    an TEXT NOT NULL,
    betreff TEXT NOT NULL,
    text TEXT NOT NULL,
    erstellt_at TEXT NOT NULL,
    gesendet_at TEXT
);

-- Invitations outlive the accounts that made or redeemed them.
CREATE TABLE einladungen (
    id TEXT PRIMARY KEY,
    code_hash TEXT NOT NULL UNIQUE,
    email TEXT,
    erstellt_von TEXT REFERENCES konten(id) ON DELETE SET NULL,
    erstellt_at TEXT NOT NULL,
    ablauf_at TEXT NOT NULL,
    eingeloest_at TEXT,
    eingeloest_von TEXT REFERENCES konten(id) ON DELETE SET NULL
);

CREATE TABLE einstellungen (
    schluessel TEXT PRIMARY KEY,
    wert TEXT NOT NULL
);

-- Audit log: no foreign keys, so entries stay when accounts go.
CREATE TABLE protokoll (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    ts TEXT NOT NULL,
    konto_id TEXT,
    wer TEXT,
    aktion TEXT NOT NULL,
    ziel TEXT,
    ip TEXT
);
