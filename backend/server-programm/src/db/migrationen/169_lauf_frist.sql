-- Retention of a run (one run = one chat): its last activity, the fetch by the
-- desktop app and the deletion of its work data on the server. The chat text
-- itself always stays.
CREATE TABLE IF NOT EXISTS lauf_holung (
    konto_id TEXT NOT NULL,
    chat_id TEXT NOT NULL,
    ende_at TEXT NOT NULL,
    geholt_at TEXT,
    geholt_geraet TEXT,
    geloescht_at TEXT,
    PRIMARY KEY (konto_id, chat_id)
);

CREATE INDEX IF NOT EXISTS idx_lauf_holung_offen ON lauf_holung(konto_id) WHERE geloescht_at IS NULL;

-- Retention defaults: days for accounts with and without the desktop app, size
-- from which a file counts as big (MiB), size limit per web account (GiB), and
-- frist_loeschen 0 = only count and report, 1 = delete.
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('frist_app_tage', '3');
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('frist_web_tage', '30');
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('web_grosse_datei_mb', '100');
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('web_konto_grenze_gb', '50');
INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES ('frist_loeschen', '0');
